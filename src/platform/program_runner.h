#pragma once
// Running a program to its end and collecting what it printed: the child gets an argument
// vector (never a shell), standard input from the null device or from given bytes, and its
// standard output and error are drained together so it can never stall on a full pipe.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace pelko::platform {

struct RunOptions {
  // Bytes written to the child's standard input, which is then closed; none: the null device.
  std::optional<std::string> input = std::nullopt;
  // The child is killed once this much time has passed; none: it may run as long as it likes.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

struct ProgramResult {
  // Set when the program could not be started; nothing else is then meaningful.
  std::optional<StartFailure> start_failure;
  int exit_code = -1;         // the exit status, or -1 when a signal ended the child
  int signal = 0;             // the signal that ended it, else 0
  bool timed_out = false;     // killed because RunOptions::timeout passed
  std::string output;         // standard output, as bytes
  std::string errors;         // standard error, as bytes

  bool started() const { return !start_failure.has_value(); }
  bool succeeded() const { return started() && !timed_out && signal == 0 && exit_code == 0; }
};

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Runs `program` (looked up on PATH when it holds no slash) with `args` after the program
  // name, and waits for it to end.
  virtual ProgramResult run(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options = {}) = 0;
};

// The real runner. Children inherit the environment and no descriptor beyond 0, 1 and 2.
ProgramRunner& system_program_runner();

}  // namespace pelko::platform
