#include "platform/linux/service_process/child_output.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pelko::platform {
namespace {

constexpr std::size_t kChunk = 4096;
// What is read after the end, at most, from a stream another process may still write to.
constexpr std::size_t kLeftOver = 64 * 1024;
// How long a write to this process's own stream may wait for room before the chunk is dropped.
constexpr int kPassWaitMs = 1000;

// Writes all of `bytes` to `fd`; false when the stream refuses them (closed, or full for too long).
bool write_through(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    pollfd room{fd, POLLOUT, 0};
    if (wrote < 0 && errno == EAGAIN && ::poll(&room, 1, kPassWaitMs) == 1) continue;
    return false;
  }
  return true;
}

}  // namespace

ServiceProcess::Output::Output(int output, int errors, const int (&wake)[2])
    : fds_{output, errors}, wake_{wake[0], wake[1]} {
  thread_ = std::thread([this] { run(); });
}

ServiceProcess::Output::~Output() {
  finish();
  for (int fd : {fds_[0], fds_[1], wake_[0], wake_[1]}) ::close(fd);
}

bool ServiceProcess::Output::announced() const {
  std::lock_guard guard(mutex_);
  return announced_;
}

std::string ServiceProcess::Output::errors() const {
  std::lock_guard guard(mutex_);
  if (!errors_cut_) return errors_;
  const auto line = errors_.find('\n');
  return line == std::string::npos ? std::string() : errors_.substr(line + 1);
}

void ServiceProcess::Output::finish() {
  if (!thread_.joinable()) return;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
}

void ServiceProcess::Output::take(int which, std::string_view chunk) {
  if (passing_[which]) passing_[which] = write_through(which == 0 ? STDOUT_FILENO : STDERR_FILENO, chunk);
  std::lock_guard guard(mutex_);
  if (which == 0) {
    announced_ = announced_ || chunk.find('\n') != std::string_view::npos;
    return;
  }
  errors_ += chunk;
  if (errors_.size() > kErrorTail) {
    errors_.erase(0, errors_.size() - kErrorTail);
    errors_cut_ = true;
  }
}

void ServiceProcess::Output::run() {
  // A stream of ours that nobody reads any more refuses writes instead of ending the program.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  char buffer[kChunk];
  bool open[2] = {true, true};
  // Reads once from stream `which`; false at its end (or a failure).
  const auto read_once = [&](int which) {
    const ssize_t got = ::read(fds_[which], buffer, sizeof buffer);
    if (got > 0) {
      take(which, std::string_view(buffer, static_cast<std::size_t>(got)));
      return true;
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN);
  };
  while (open[0] || open[1]) {
    pollfd watched[3] = {{open[0] ? fds_[0] : -1, POLLIN, 0}, {open[1] ? fds_[1] : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[2].revents != 0) {
      // The child has ended: what it wrote is all there (a process it started may still hold the
      // pipes, so no more than a bound, and no waiting for their end).
      for (int which : {0, 1}) {
        std::size_t left = kLeftOver;
        while (open[which] && left > 0) {
          const ssize_t got = ::read(fds_[which], buffer, sizeof buffer);
          if (got <= 0) break;
          take(which, std::string_view(buffer, static_cast<std::size_t>(got)));
          left -= std::min(left, static_cast<std::size_t>(got));
        }
      }
      return;
    }
    for (int which : {0, 1}) {
      if (open[which] && watched[which].revents != 0) open[which] = read_once(which);
    }
  }
}

}  // namespace pelko::platform
