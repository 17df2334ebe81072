/*
 * Starts no process: each request is logged under a mutex, then answered with the error number
 * last set, which stays in force until fail_with changes it.
 */
#include "platform/fake/process/recording_process_starter.h"

#include <system_error>

namespace pelko::platform::fake {

void RecordingProcessStarter::fail_with(int error_number) {
  const std::lock_guard lock(mutex_);
  error_number_ = error_number;
}

std::optional<StartFailure> RecordingProcessStarter::start(const std::string& program,
                                                           const std::vector<std::string>& args) {
  const std::lock_guard lock(mutex_);
  // Recorded before the error check, so failed attempts also appear in starts().
  starts_.push_back({program, args});
  if (error_number_ == 0) return std::nullopt;
  return StartFailure{error_number_, std::generic_category().message(error_number_)};
}

std::vector<RecordingProcessStarter::Start> RecordingProcessStarter::starts() const {
  const std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace pelko::platform::fake
