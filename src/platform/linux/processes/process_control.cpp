// Ending processes by their program file, as /proc shows it.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "platform/process_control.h"
#include "platform/processes.h"

namespace pelko::platform {
namespace {

// A process that has ended (a zombie included) no longer shows its program file.
bool alive(std::uint32_t pid) { return program_file(pid).has_value(); }

}  // namespace

std::vector<std::uint32_t> processes_running(const std::filesystem::path& executable) {
  std::error_code error;
  // /proc shows the resolved path; compare like with like.
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(executable, error);
  if (error) return {};
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<std::uint32_t> found;
  for (const std::uint32_t pid : list_process_ids()) {
    if (pid == self) continue;
    if (const auto program = program_file(pid); program && *program == wanted) found.push_back(pid);
  }
  return found;
}

void end_processes_running(const std::filesystem::path& executable, std::chrono::milliseconds grace) {
  auto pids = processes_running(executable);
  if (pids.empty()) return;
  for (const auto pid : pids) ::kill(static_cast<pid_t>(pid), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    std::erase_if(pids, [](std::uint32_t pid) { return !alive(pid); });
    if (pids.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only those still running the same program: a pid may have been reused meanwhile.
  for (const auto pid : processes_running(executable)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace pelko::platform
