// A start of a program that runs once per data folder, for the instance tests. It claims the
// instance and prints the outcome, then, when it holds it, follows its steps:
//   platform_instance_holder <name> <data folder> <wait ms> <startup id> [step...]
// Steps: "take" (take launches), "stop" / "resume" (stop or take launches again), "sleep=<ms>",
// "hold" (run until killed). Lines printed: "claimed <pid>", "handed <pid>", "busy <reason>",
// "unavailable <reason>", "taking", "stopped", and "launch <startup id>" for each launch taken.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/program_instance.h"

namespace {

std::mutex output;

void say(const std::string& line) {
  std::lock_guard lock(output);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelko::platform;
  if (argc < 5) return 2;
  const auto claim = claim_program_instance(argv[1], argv[2], HandedLaunch{argv[4]},
                                            std::chrono::milliseconds(std::atoi(argv[3])));
  if (const auto* handed = std::get_if<LaunchHandedOver>(&claim)) {
    say("handed " + std::to_string(handed->pid));
    return 0;
  }
  if (const auto* busy = std::get_if<InstanceBusy>(&claim)) {
    say("busy " + busy->reason);
    return 1;
  }
  if (const auto* unavailable = std::get_if<InstanceUnavailable>(&claim)) {
    say("unavailable " + unavailable->reason);
    return 1;
  }
  const auto instance = std::get<InstanceClaimed>(claim).instance;
  say("claimed " + std::to_string(::getpid()));
  for (int i = 5; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "take") {
      instance->take_launches([](const HandedLaunch& launch) { say("launch " + launch.startup_id); });
      say("taking");
    } else if (step == "stop" || step == "resume") {
      instance->set_taking_launches(step == "resume");
      say(step == "stop" ? "stopped" : "taking");
    } else if (step.starts_with("sleep=")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(step.c_str() + 6)));
    } else if (step == "hold") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  return 0;
}
