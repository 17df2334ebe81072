/*
 * Runs a program to its end and collects its output, its errors and how it ended, with optional
 * input bytes and an optional time limit. run() creates the channels, spawns the child with them
 * as descriptors 0, 1 and 2, and closes its own copies of the child's ends. drain() then moves the
 * bytes of all channels from one poll loop, because serving them one after another could leave the
 * child blocked on a full pipe. Afterwards run() kills a child that ran out of time and collects
 * its status.
 */
#include "platform/program_runner.h"
#include "platform/linux/process/spawn_attributes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace pelko::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1, so a descriptor has one owner and is closed once.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

StartFailure failure(int error) { return {error, std::generic_category().message(error)}; }

// Both ends close-on-exec, so a child another thread starts meanwhile inherits neither.
std::optional<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // The read end comes first and stays with us; the write end goes to the child.
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// Standard input given as bytes goes through a socket pair rather than a pipe: a child that
// ends without reading all of it must not kill us with SIGPIPE, and send() can refuse that.
std::optional<std::pair<Fd, Fd>> make_input_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  ::shutdown(fds[0], SHUT_RD);  // ours only writes
  ::shutdown(fds[1], SHUT_WR);  // the child's only reads
  // As with make_pipe, the first is our end and the second the child's.
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// Reads the present flags first so that adding O_NONBLOCK does not clear the others.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void record_status(int status, ProgramResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

class SystemProgramRunner final : public ProgramRunner {
 public:
  ProgramResult run(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& options) override {
    ProgramResult result;
    auto out = make_pipe();
    auto err = make_pipe();
    std::optional<std::pair<Fd, Fd>> in;
    // No input and empty input differ here: without input the child reads /dev/null, with empty
    // input it gets a channel that drain() closes at once.
    if (options.input) in = make_input_channel();
    if (!out || !err || (options.input && !in)) {
      result.start_failure = failure(errno);
      return result;
    }

    linux_spawn::SpawnAttributes spawn;
    if (in) {
      // The copy that dup2 makes does not carry close-on-exec, so it survives into the child's
      // program although the original would not.
      posix_spawn_file_actions_adddup2(spawn.actions(), in->second.get(), 0);
    } else {
      posix_spawn_file_actions_addopen(spawn.actions(), 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(spawn.actions(), out->second.get(), 1);
    posix_spawn_file_actions_adddup2(spawn.actions(), err->second.get(), 2);
    // Must stay after the dup2 actions: they run in the order added, and this one closes the pipe
    // ends they copy from.
    posix_spawn_file_actions_addclosefrom_np(spawn.actions(), 3);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t child = 0;
    const int error = posix_spawnp(&child, program.c_str(), spawn.actions(), spawn.attributes(), argv.data(), environ);
    // The child's ends are the child's alone now.
    out->second.reset();
    // While we held a write end, reading would not report the end of the output and drain() would
    // keep waiting.
    err->second.reset();
    if (in) in->second.reset();
    if (error != 0) {
      result.start_failure = failure(error);
      return result;
    }

    // time_point::max() stands for no limit; drain() tests for exactly this value.
    const Clock::time_point deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
    drain(out->first, err->first, in ? &in->first : nullptr, options.input ? *options.input : std::string(),
          deadline, result);
    // The child has not been waited for yet, so its pid cannot have been reused, even if it has
    // already ended.
    if (result.timed_out) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    record_status(status, result);
    return result;
  }

 private:
  // Reads both outputs and writes the input until the outputs end or the deadline passes.
  static void drain(Fd& out, Fd& err, Fd* in, const std::string& input,
                    Clock::time_point deadline, ProgramResult& result) {
    set_nonblocking(out.get());
    set_nonblocking(err.get());
    std::size_t written = 0;
    if (in) {
      set_nonblocking(in->get());
      // With nothing to send, closing now gives the child its end of input straight away.
      if (input.empty()) in->reset();
    }
    char buffer[65536];
    // Unsent input does not keep the loop going: once both outputs are closed, the rest is
    // dropped.
    while (out || err) {
      pollfd fds[3];
      nfds_t count = 0;
      auto watch = [&](Fd& fd, short events) {
        if (fd) fds[count++] = {fd.get(), events, 0};
      };
      watch(out, POLLIN);
      watch(err, POLLIN);
      if (in) watch(*in, POLLOUT);
      int wait_ms = -1;
      if (deadline != Clock::time_point::max()) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of counting as a timeout too early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          result.timed_out = true;
          return;
        }
        // The cap keeps the value within an int. Longer limits take several rounds: with 90 s
        // left, poll waits up to 60 s, then up to the remaining 30 s.
        wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
      }
      if (::poll(fds, count, wait_ms) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        // The open descriptors have distinct numbers, and one closed earlier in this pass holds
        // -1, so the comparison cannot pick the wrong one.
        Fd& fd = fds[i].fd == out.get() ? out : fds[i].fd == err.get() ? err : *in;
        if (&fd == in) {
          const ssize_t n = ::send(fd.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL);
          if (n > 0) written += static_cast<std::size_t>(n);
          // A real error such as EPIPE means the child no longer reads; we drop the rest of the
          // input but go on collecting its output. Closing after the last byte gives the child its
          // end of input.
          if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) fd.reset();
          continue;
        }
        // Hang-up without data also leads here, and read then returns 0, which closes our end.
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
          (&fd == &out ? result.output : result.errors).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          fd.reset();
        }
      }
    }
  }
};

}  // namespace

ProgramRunner& system_program_runner() {
  static SystemProgramRunner runner;
  return runner;
}

}  // namespace pelko::platform
