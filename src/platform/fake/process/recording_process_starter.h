#pragma once
// A process starter for tests: records every start and answers with a scripted failure.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace pelko::platform::fake {

class RecordingProcessStarter final : public ProcessStarter {
 public:
  struct Start {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Start&) const = default;
  };

  // Every later start fails with this error number (0: starts succeed).
  void fail_with(int error_number);

  std::optional<StartFailure> start(const std::string& program,
                                    const std::vector<std::string>& args) override;

  std::vector<Start> starts() const;

 private:
  mutable std::mutex mutex_;
  int error_number_ = 0;
  std::vector<Start> starts_;
};

}  // namespace pelko::platform::fake
