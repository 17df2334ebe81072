#include "platform/process.h"
#include "platform/linux/process/spawn_attributes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
    const auto end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  // Once the file has been replaced or deleted under the running program, the system adds
  // " (deleted)" to its name; the program's name is still the one it was started as. A file
  // that really carries such a name is the running program itself.
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string text = path.native();
  if (text.ends_with(kDeleted)) {
    struct stat named {}, running {};
    const bool same_file = ::stat(text.c_str(), &named) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
                           named.st_dev == running.st_dev && named.st_ino == running.st_ino;
    if (!same_file) path = text.substr(0, text.size() - kDeleted.size());
  }
  return path;
}

}  // namespace pelko::platform
