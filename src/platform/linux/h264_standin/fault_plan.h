#pragma once
// Faults a test build of a stand-in runtime can be told to show, so that every failure a
// backend handles can be produced by the runtime itself. The plan is text, set through the
// test build's extra export "PelkoRuntimeFaults"; the product build never sets one.
//   missing=<entry>         the entry is left out of what the runtime hands out
//   fail=<call>:<code>[@n]  the call returns code (only its n-th call after the plan was set)
//   null=<call>             the call succeeds without giving its object
//   empty=<call>            the call succeeds with no data
//   value=<name>:<number>   a number the runtime reports (e.g. maxver=0xb0)
// Items are separated by ';'.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace pelko::platform::standin {

class FaultPlan {
 public:
  // Replaces the plan; throws std::invalid_argument on text it cannot read.
  void set(const std::string& spec);

  bool missing(const std::string& entry) const;
  // The code a failing call returns, counting this call.
  std::optional<std::int32_t> failure(const std::string& call);
  bool null(const std::string& call) const;
  bool empty(const std::string& call) const;
  std::optional<std::int64_t> value(const std::string& name) const;

 private:
  struct Failure {
    std::int32_t code = 0;
    int only_call = 0;  // 0: every call
    int calls = 0;
  };
  mutable std::mutex mutex_;
  std::set<std::string> missing_, null_, empty_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, std::int64_t> values_;
};

// The runtime's one plan.
FaultPlan& fault_plan();

}  // namespace pelko::platform::standin
