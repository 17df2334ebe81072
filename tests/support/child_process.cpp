/*
 * Starts programs with fork and exec and turns their wait status into one number. A ChildProcess
 * keeps its child's pid until the child is reaped and then holds -1, so no signal goes to a number
 * the system may have given away again. wait_exit() polls running(), which does the reaping, and
 * stop() builds on both. run_capture() stands apart: it blocks, reads all output and reaps its own
 * child.
 */
#include "child_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelko::testing {
namespace {

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // putenv keeps the pointer instead of copying, so each entry needs storage that lasts until
  // exec.
  for (const auto& entry : env) putenv(strdup(entry.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied from
  // the parent.
  _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env, int stdout_fd) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A group of its own lets stop() reach the child's descendants through the negative pid.
    setpgid(0, 0);
    if (stdout_fd >= 0) dup2(stdout_fd, STDOUT_FILENO);
    exec_child(argv, extra_env);
  }
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool ChildProcess::send_signal(int number) { return pid_ > 0 && kill(pid_, number) == 0; }

int ChildProcess::wait_exit(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exit code 3 gives 3, and death by SIGKILL gives -9, so neither can be mistaken for the
  // time-out's -1000.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
}

int ChildProcess::stop() {
  if (pid_ <= 0) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
  kill(-pid_, SIGTERM);
  // Covers a child that has not reached setpgid yet and so has no group to signal.
  kill(pid_, SIGTERM);
  if (wait_exit(2000) == -1000) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
}

std::string run_capture(const std::vector<std::string>& argv, int* code, const std::vector<std::string>& extra_env) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    exec_child(argv, extra_env);
  }
  // While the parent holds a write end, read would never report the end of the output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading, because a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace pelko::testing
