#pragma once
// Starting programs, and what the running process was started as.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

// Why a program could not be started: the system's error number and its text.
struct StartFailure {
  int error_number = 0;
  std::string text;
};

// Starts programs from an argument vector, never through a shell, so no argument is ever
// interpreted; nobody waits for the child.
class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;

  // Starts `program` (looked up on PATH when it holds no slash) with `args` after the program
  // name. Returns none once the child runs, else why it could not start.
  virtual std::optional<StartFailure> start(const std::string& program,
                                            const std::vector<std::string>& args) = 0;
};

// The real starter. Children inherit no descriptor beyond standard input, output and error, and
// are reaped in the background when they end, so none lingers as a zombie.
ProcessStarter& system_process_starter();

// The process's command-line arguments, the program name first, as the bytes given.
std::vector<std::string> command_line();

// Full path of the running executable, the name it was started as even after the file was
// replaced or deleted; none when it cannot be read.
std::optional<std::filesystem::path> current_executable();

}  // namespace pelko::platform
