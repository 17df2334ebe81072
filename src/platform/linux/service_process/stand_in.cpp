#include "platform/linux/service_process/stand_in.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>

namespace pelko::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Connections served at once; more wait in the socket's queue.
constexpr std::size_t kMaxConnections = 64;
// After its answer a connection is read to its end, for at most this long and this much, before it
// closes: closed with a request body still unread, the client could get a reset before the answer.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerLimit = 1024 * 1024;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

struct Connection {
  int fd;
  Clock::time_point deadline;
  std::string head;
  bool answered = false;
  std::size_t lingered = 0;
};

}  // namespace

ServiceProcess::StandIn::StandIn(int listener, Answer answer, const int (&wake)[2])
    : listener_(listener), listener_flags_(::fcntl(listener, F_GETFL)), answer_(std::move(answer)),
      wake_{wake[0], wake[1]} {
  // The child's copy shares these flags, so they are given back when the child may serve again.
  if (listener_flags_ >= 0) ::fcntl(listener_, F_SETFL, listener_flags_ | O_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

ServiceProcess::StandIn::~StandIn() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  for (int fd : wake_) ::close(fd);
  if (listener_flags_ >= 0) ::fcntl(listener_, F_SETFL, listener_flags_);
}

void ServiceProcess::StandIn::run() {
  std::list<Connection> connections;
  char buffer[4096];
  // Reads what came on `c`; false when the connection is done with (closed, failed, too long).
  const auto serve = [&](Connection& c) {
    for (;;) {
      const std::size_t room = c.answered ? sizeof buffer : std::min(sizeof buffer, kHeadLimit + 1 - c.head.size());
      const ssize_t got = ::recv(c.fd, buffer, room, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return true;
      if (got <= 0) return false;
      if (c.answered) {
        c.lingered += static_cast<std::size_t>(got);
        if (c.lingered > kLingerLimit) return false;
        continue;
      }
      c.head.append(buffer, static_cast<std::size_t>(got));
      const auto end = c.head.find(kHeadEnd);
      if (end == std::string::npos || end + kHeadEnd.size() > kHeadLimit) {
        if (c.head.size() > kHeadLimit) return false;
        continue;
      }
      c.head.resize(end + kHeadEnd.size());
      std::string reply;
      try {
        reply = answer_(c.head);
      } catch (...) {
        return false;
      }
      // A few hundred bytes: the socket's buffer takes them at once.
      (void)::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::shutdown(c.fd, SHUT_WR);
      c.answered = true;
      c.deadline = Clock::now() + kLingerTime;
    }
  };

  std::vector<pollfd> watched;
  for (;;) {
    const auto now = Clock::now();
    for (auto it = connections.begin(); it != connections.end();) {
      if (now < it->deadline) {
        ++it;
        continue;
      }
      ::close(it->fd);
      it = connections.erase(it);
    }
    watched.assign({{wake_[0], POLLIN, 0}, {connections.size() < kMaxConnections ? listener_ : -1, POLLIN, 0}});
    int wait_ms = -1;
    for (const auto& c : connections) {
      watched.push_back({c.fd, POLLIN, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
    }
    if (::poll(watched.data(), watched.size(), wait_ms) < 0 && errno != EINTR) break;
    if (watched[0].revents != 0) break;
    auto polled = watched.begin() + 2;
    for (auto it = connections.begin(); it != connections.end(); ++polled) {
      if (polled->revents == 0 || serve(*it)) {
        ++it;
        continue;
      }
      ::close(it->fd);
      it = connections.erase(it);
    }
    if (watched[1].revents == 0) continue;
    while (connections.size() < kMaxConnections) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      connections.push_back({.fd = fd, .deadline = Clock::now() + kHeadTime, .head = {}});
      // What came with the connection is read at once.
      if (!serve(connections.back())) {
        ::close(fd);
        connections.pop_back();
      }
    }
  }
  for (const auto& c : connections) ::close(c.fd);
}

}  // namespace pelko::platform
