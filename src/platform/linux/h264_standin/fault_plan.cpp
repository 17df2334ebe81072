/*
 * Parses a text of faults and then answers, for a given name, whether and how a call should
 * misbehave. A new plan is built in locals and moved in under the mutex, so text that throws
 * leaves the old plan in force. The queries share that mutex, and among them only the one for
 * failure codes changes state, because it counts calls.
 */
#include "platform/linux/h264_standin/fault_plan.h"

#include <sstream>
#include <stdexcept>

namespace pelko::platform::standin {
namespace {

std::int64_t number(const std::string& text) {
  std::size_t used = 0;
  // Base 0 lets the prefix choose: "0xb0" is 176, "010" is 8 and "10" is 10. The check of used
  // then refuses trailing text, as in "12x".
  std::int64_t value = std::stoll(text, &used, 0);
  if (used != text.size()) throw std::invalid_argument("bad number in fault plan: " + text);
  return value;
}

}  // namespace

void FaultPlan::set(const std::string& spec) {
  std::set<std::string> missing, null, empty;
  std::map<std::string, Failure> failures;
  std::map<std::string, std::int64_t> values;
  std::stringstream items(spec);
  std::string item;
  while (std::getline(items, item, ';')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("bad fault plan item: " + item);
    std::string kind = item.substr(0, eq), rest = item.substr(eq + 1);
    if (kind == "missing") {
      missing.insert(rest);
    } else if (kind == "null") {
      null.insert(rest);
    } else if (kind == "empty") {
      empty.insert(rest);
    } else if (kind == "fail" || kind == "value") {
      auto colon = rest.find(':');
      if (colon == std::string::npos) throw std::invalid_argument("bad fault plan item: " + item);
      std::string name = rest.substr(0, colon), arg = rest.substr(colon + 1);
      if (kind == "value") {
        values[name] = number(arg);
        continue;
      }
      Failure failure;
      // "fail=open:5@2" gives code 5 on the second call alone. The "@2" is cut off first, since
      // number() would refuse it as trailing text.
      if (auto at = arg.find('@'); at != std::string::npos) {
        failure.only_call = static_cast<int>(number(arg.substr(at + 1)));
        arg = arg.substr(0, at);
      }
      // Parsing in 64 bits allows a code written as unsigned hex: 0x80004005 becomes the 32-bit
      // value -2147467259.
      failure.code = static_cast<std::int32_t>(number(arg));
      // A later item for the same call replaces the earlier one. The call count starts at 0 with
      // each new plan.
      failures[name] = failure;
    } else {
      throw std::invalid_argument("bad fault plan item: " + item);
    }
  }
  std::lock_guard guard(mutex_);
  missing_ = std::move(missing);
  null_ = std::move(null);
  empty_ = std::move(empty);
  failures_ = std::move(failures);
  values_ = std::move(values);
}

bool FaultPlan::missing(const std::string& entry) const {
  std::lock_guard guard(mutex_);
  return missing_.count(entry) != 0;
}

std::optional<std::int32_t> FaultPlan::failure(const std::string& call) {
  std::lock_guard guard(mutex_);
  auto found = failures_.find(call);
  if (found == failures_.end()) return std::nullopt;
  Failure& failure = found->second;
  // Counted before the comparison, so the first call is number 1, and calls that are let through
  // count too. With only_call 2, calls 1 and 3 return nothing.
  ++failure.calls;
  if (failure.only_call != 0 && failure.calls != failure.only_call) return std::nullopt;
  return failure.code;
}

bool FaultPlan::null(const std::string& call) const {
  std::lock_guard guard(mutex_);
  return null_.count(call) != 0;
}

bool FaultPlan::empty(const std::string& call) const {
  std::lock_guard guard(mutex_);
  return empty_.count(call) != 0;
}

std::optional<std::int64_t> FaultPlan::value(const std::string& name) const {
  std::lock_guard guard(mutex_);
  auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

FaultPlan& fault_plan() {
  static FaultPlan plan;
  return plan;
}

}  // namespace pelko::platform::standin
