/*
 * Passes launches played by a test to the registered handler, within one process and under a
 * mutex.
 */
#include "platform/fake/instance/fake_program_instance.h"

namespace pelko::platform::fake {

void FakeProgramInstance::take_launches(LaunchHandler handler) {
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
  taking_ = true;
}

void FakeProgramInstance::set_taking_launches(bool taking) {
  const std::lock_guard lock(mutex_);
  // Without a handler this stays false, so hand_launch() has something to call.
  taking_ = taking && handler_;
}

bool FakeProgramInstance::hand_launch(const HandedLaunch& launch) {
  LaunchHandler handler;
  {
    const std::lock_guard lock(mutex_);
    if (!taking_) return false;
    // Copied so the call runs outside the lock; a handler may then call back into this object
    // without deadlock.
    handler = handler_;
  }
  handler(launch);
  return true;
}

bool FakeProgramInstance::taking_launches() const {
  const std::lock_guard lock(mutex_);
  return taking_;
}

}  // namespace pelko::platform::fake
