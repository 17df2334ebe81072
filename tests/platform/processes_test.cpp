// What the system tells of running processes.
#include "platform/processes.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pelko::platform {
namespace {

using namespace std::chrono_literals;

// Four threads kept on one processor for 0.4 s: together they run about 0.4 s and wait about
// 1.2 s for it, whatever else the machine does (more load only adds waiting).
TEST(ProcessorWait, CountsTheTimeThreadsWaitedForAProcessorNotTheTimeTheyRan) {
  const auto pid = system_processes().current_pid();
  const auto before = processor_wait(pid);
  ASSERT_TRUE(before);
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < 4; ++i)
    spinners.emplace_back([&] {
      cpu_set_t first;
      CPU_ZERO(&first);
      CPU_SET(0, &first);
      sched_setaffinity(0, sizeof first, &first);
      while (!stop) {
      }
    });
  std::this_thread::sleep_for(400ms);
  const auto during = processor_wait(pid);  // before the spinners end and take their counts along
  stop = true;
  for (auto& spinner : spinners) spinner.join();
  ASSERT_TRUE(during);
  EXPECT_GT(*during - *before, 800ms) << "waited " << std::chrono::duration<double>(*during - *before).count() << " s";

  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  EXPECT_FALSE(processor_wait(static_cast<std::uint32_t>(ended)));
}

}  // namespace
}  // namespace pelko::platform
