/*
 * Launches are turned away before the start, not after it, because the new process may ask for the
 * instance before start returns. A returned failure turns them back on.
 */
#include "updater/successor_start.h"

namespace pelko::updater {

std::optional<platform::StartFailure> SuccessorStarter::start(const std::string& program,
                                                              const std::vector<std::string>& args) {
  if (instance_) instance_->set_taking_launches(false);
  auto failure = starter_.start(program, args);
  if (failure && instance_) instance_->set_taking_launches(true);
  return failure;
}

}  // namespace pelko::updater
