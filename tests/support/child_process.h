#pragma once
// A child process owned by a test fixture: started from an argument vector (no shell),
// killed and reaped when the owner goes away.
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelko::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Extra environment entries are "NAME=value" and override the inherited ones.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {},
               int stdout_fd = -1);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }  // -1 once it has ended and was reaped
  bool running();
  // Sends `number` to the child alone, and only while it has not been reaped: never to a process
  // group or, with the pid -1 of an ended child, to every process. False when it was not sent.
  bool send_signal(int number);
  // SIGTERM, then SIGKILL after a grace period; returns the exit status (or -signal).
  int stop();
  // Waits for a normal exit up to timeout_ms; returns the exit code, or nullopt-like -1000 on time-out.
  int wait_exit(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// Runs a program to completion and returns its standard output; exit code in *code.
std::string run_capture(const std::vector<std::string>& argv, int* code = nullptr,
                        const std::vector<std::string>& extra_env = {});

}  // namespace pelko::testing
