// Processes as /proc shows them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <filesystem>

#include "platform/processes.h"

namespace pelko::platform {
namespace {

bool ends_with_exe(const std::string& text) {
  if (text.size() < 4) return false;
  std::string tail = text.substr(text.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

std::string base_name(const std::string& path) {
  auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

class ProcProcesses final : public Processes {
 public:
  std::uint32_t current_pid() override { return static_cast<std::uint32_t>(getpid()); }

  std::optional<std::string> image_path(std::uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    std::string dir = "/proc/" + std::to_string(pid);
    // A Windows program run through a compatibility layer shows its Windows path as its first
    // argument, while its executable is the layer's loader.
    std::ifstream cmdline(dir + "/cmdline", std::ios::binary);
    std::string first;
    if (cmdline && std::getline(cmdline, first, '\0') && ends_with_exe(first)) return first;
    auto program = program_file(pid);
    if (!program) return std::nullopt;
    return program->string();
  }

  std::optional<std::string> module_base_name(std::uint32_t pid) override {
    auto path = image_path(pid);
    if (!path) return std::nullopt;
    std::string name = base_name(*path);
    if (name.empty()) return std::nullopt;
    return name;
  }
};

}  // namespace

std::optional<std::filesystem::path> program_file(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code error;
  std::string target = std::filesystem::read_symlink(link, error).string();
  if (error) return std::nullopt;  // gone, or another user's process
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) {
    struct stat named {}, running {};
    const bool same_file = ::stat(target.c_str(), &named) == 0 && ::stat(link.c_str(), &running) == 0 &&
                           named.st_dev == running.st_dev && named.st_ino == running.st_ino;
    if (!same_file) target.resize(target.size() - kDeleted.size());
  }
  return std::filesystem::path(target);
}

std::optional<std::chrono::nanoseconds> processor_wait(std::uint32_t pid) {
  // Each thread's schedstat: time on a processor, time waiting for one, slices run (ns, ns, n).
  std::error_code error;
  std::optional<std::chrono::nanoseconds> total;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stats(task.path() / "schedstat");
    std::uint64_t running = 0, waiting = 0;
    if (!(stats >> running >> waiting)) continue;  // the thread ended meanwhile
    total = total.value_or(std::chrono::nanoseconds{}) + std::chrono::nanoseconds(waiting);
  }
  return total;
}

std::vector<std::uint32_t> list_process_ids() {
  std::vector<std::uint32_t> ids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Processes& system_processes() {
  // Never destroyed, like the desktop: detached tasks may use it while the process exits.
  static auto& processes = *new ProcProcesses;
  return processes;
}

}  // namespace pelko::platform
