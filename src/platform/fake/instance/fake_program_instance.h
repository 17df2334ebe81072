#pragma once
// The instance for tests, in one process: a test plays the later starts and sees whether the
// running copy takes launches.
#include <mutex>
#include <vector>

#include "platform/program_instance.h"

namespace pelko::platform::fake {

class FakeProgramInstance final : public ProgramInstance {
 public:
  void take_launches(LaunchHandler handler) override;
  void set_taking_launches(bool taking) override;

  // A later start: its launch goes to the handler while the copy takes launches (true); otherwise
  // the start would wait for this copy (false).
  bool hand_launch(const HandedLaunch& launch);
  bool taking_launches() const;

 private:
  mutable std::mutex mutex_;
  LaunchHandler handler_;
  bool taking_ = false;
};

}  // namespace pelko::platform::fake
