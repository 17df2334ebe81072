/*
 * Stream sockets for Linux whose errors come back as values: connections to a Unix-domain socket
 * of the same user, and a TCP listener on 127.0.0.1. StreamSocket and LoopbackListener each own
 * one descriptor, with -1 for none, and a move hands it on. connect_local_socket and
 * LoopbackListener::accept produce the StreamSockets. Reads poll against a deadline, while writes
 * have no time limit. Errno codes become a SocketError through socket_error.
 */
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace pelko::platform {

namespace {

using Clock = std::chrono::steady_clock;

SocketError last_error() { return socket_error(errno); }

IoResult failed(SocketError error) { return {IoStatus::Failed, std::move(error)}; }

// Waits until fd is readable or the deadline passes. None when readable.
std::optional<SocketError> wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    // The cast rounds down, so with less than a millisecond left the wait has already timed out. A
    // limit of zero fails with ETIMEDOUT without a look at the socket.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return socket_error(ETIMEDOUT);
    pollfd entry{fd, POLLIN, 0};
    // Capped at 60 s so that the count fits poll's int; the loop carries on to the real deadline,
    // so a limit of 150 s becomes polls of about 60, 60 and 30 s.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready > 0) return std::nullopt;  // readable, or an error/hang-up the read will report
    if (ready < 0 && errno != EINTR) return last_error();
  }
}

}  // namespace

SocketError socket_error(int code) {
  return {code, std::generic_category().message(code) + " (os error " + std::to_string(code) + ")"};
}

StreamSocket::~StreamSocket() { close(); }

StreamSocket::StreamSocket(StreamSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StreamSocket& StreamSocket::operator=(StreamSocket&& other) noexcept {
  // Without this check a self-move would close the very descriptor it is meant to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void StreamSocket::close() {
  // The field becomes -1 before the call, so a second close() or the destructor does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// A send may take only part of the bytes, so each round drops what was taken and offers the rest.
// After a failure some of the bytes may already have gone out.
IoResult StreamSocket::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return failed(socket_error(EBADF));
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process.
    const ssize_t written = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return failed(last_error());
    }
    if (written == 0) return {IoStatus::Closed, {}};
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

IoResult StreamSocket::read_exact(std::span<std::uint8_t> buffer, std::chrono::milliseconds limit) {
  if (fd_ < 0) return failed(socket_error(EBADF));
  // One deadline for the whole buffer, not for each piece: a peer that trickles bytes cannot
  // stretch the limit.
  const auto deadline = Clock::now() + limit;
  while (!buffer.empty()) {
    if (auto error = wait_readable(fd_, deadline)) return failed(std::move(*error));
    // Readiness can be gone again by the time of the read. MSG_DONTWAIT then gives EAGAIN and a
    // new wait, where a blocking recv could outlast the deadline.
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == EPIPE) return {IoStatus::Closed, {}};
      return failed(last_error());
    }
    if (got == 0) return {IoStatus::Closed, {}};
    buffer = buffer.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

std::variant<std::size_t, SocketError> StreamSocket::read_some(std::span<std::uint8_t> buffer,
                                                               std::chrono::milliseconds limit) {
  if (fd_ < 0) return socket_error(EBADF);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto error = wait_readable(fd_, deadline)) return std::move(*error);
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // The first successful read ends the call, however little it brought; for a non-empty buffer,
    // 0 means that the peer has closed its side.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return last_error();
  }
}

bool is_own_local_socket(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow symbolic links, so a link is refused even when it leads to a socket of
  // this user.
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISSOCK(info.st_mode) && info.st_uid == ::getuid();
}

std::variant<StreamSocket, SocketError> connect_local_socket(const std::filesystem::path& path) {
  if (!is_own_local_socket(path)) return socket_error(EACCES);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating zero must fit as well: with Linux's 108-byte sun_path, a path may have at most
  // 107 bytes.
  if (text.size() >= sizeof(address.sun_path)) return socket_error(ENAMETOOLONG);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  // Owns the descriptor from here on, so each early return below closes it.
  StreamSocket socket(fd);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EINTR) continue;  // the connection goes on; wait for its outcome
    if (errno == EISCONN) break;
    return last_error();
  }
  // The file's owner is checked above; the program that actually listens must be ours too.
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return last_error();
  if (peer.uid != ::getuid()) return socket_error(EACCES);
  return socket;
}

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::variant<LoopbackListener, SocketError> LoopbackListener::bind(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  LoopbackListener listener(fd);
  const int on = 1;
  // Lets the port be bound again while connections of an earlier listener are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return last_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return last_error();
  if (::listen(fd, 16) != 0) return last_error();
  return listener;
}

std::optional<SocketError> LoopbackListener::set_nonblocking() {
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
  return std::nullopt;
}

// Three outcomes: a connection, an error, or neither when a non-blocking listener has nobody
// waiting.
LoopbackListener::Accepted LoopbackListener::accept() {
  for (;;) {
    // accept4 without SOCK_NONBLOCK: the connection is blocking whatever the listener is.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return {StreamSocket(fd), std::nullopt};
    // ECONNABORTED means that a client left before it was accepted; the next one is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {std::nullopt, last_error()};
  }
}

}  // namespace pelko::platform
