#pragma once
// Starting the program that takes this copy's place (the new version after an update) while this
// copy ends: from the start on, this copy takes no more launches, so the successor's own start runs
// instead of handing its launch back to a copy about to end. A successor that cannot start leaves
// this copy taking launches again, since it goes on running.
#include <memory>

#include "platform/process.h"
#include "platform/program_instance.h"

namespace pelko::updater {

class SuccessorStarter final : public platform::ProcessStarter {
 public:
  // `instance`: this copy's hold on the instance; none when it holds none.
  SuccessorStarter(platform::ProcessStarter& starter, std::shared_ptr<platform::ProgramInstance> instance)
      : starter_(starter), instance_(std::move(instance)) {}

  std::optional<platform::StartFailure> start(const std::string& program, const std::vector<std::string>& args) override;

 private:
  platform::ProcessStarter& starter_;
  std::shared_ptr<platform::ProgramInstance> instance_;
};

}  // namespace pelko::updater
