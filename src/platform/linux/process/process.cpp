/*
 * Starts programs without waiting for them, and reports this process's own arguments and
 * executable. A start spawns the child with the shared SpawnAttributes, then hands its pid to a
 * detached thread that collects the exit status. The caller learns whether the start worked, not
 * how the program ended.
 */
#include "platform/process.h"
#include "platform/linux/process/spawn_attributes.h"
#include "platform/processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

extern char** environ;

namespace pelko::platform {

namespace {

// Waits for the child on a thread of its own so its exit status is collected whenever it ends.
void reap_in_background(pid_t child) {
  std::thread([child] {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

class SystemProcessStarter final : public ProcessStarter {
 public:
  std::optional<StartFailure> start(const std::string& program,
                                    const std::vector<std::string>& args) override {
    // The pointers borrow the buffers of `program` and `args`, which outlive the spawn call; the
    // closing null marks the end of the list.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    linux_spawn::SpawnAttributes spawn;
    posix_spawn_file_actions_addclosefrom_np(spawn.actions(), 3);  // none of our descriptors
    pid_t child = 0;
    // glibc reports a failed exec (for instance a program missing from PATH) as the result.
    const int error = posix_spawnp(&child, program.c_str(), spawn.actions(), spawn.attributes(),
                                   argv.data(), environ);
    if (error != 0) return StartFailure{error, std::generic_category().message(error)};
    reap_in_background(child);
    return std::nullopt;
  }
};

}  // namespace

ProcessStarter& system_process_starter() {
  static SystemProcessStarter starter;
  return starter;
}

std::vector<std::string> command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    // Each argument ends with a NUL, so "a\0b\0" gives "a" and "b", and "a\0\0" keeps its empty
    // second argument. Without a final NUL, `end` is npos, substr takes the rest and the loop
    // stops.
    const auto end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::optional<std::filesystem::path> current_executable() {
  return program_file(static_cast<std::uint32_t>(::getpid()));
}

}  // namespace pelko::platform
