#pragma once
// Stream sockets: connections to a local (Unix domain) socket of a program of the same user, a
// listener on the IPv4 loopback interface, and who listens on a loopback port. Every call retries
// when a signal interrupts it, writes never raise SIGPIPE, and every read has a time limit, so a
// silent peer cannot hold the caller forever. No descriptor is inherited by child processes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace pelko::platform {

// A failed socket call: the system's error number and "{system message} (os error {code})".
struct SocketError {
  int code = 0;
  std::string text;
};
SocketError socket_error(int code);

enum class IoStatus {
  Ok,
  Closed,  // the peer ended the connection (a read found the end, or a write was taken by nobody)
  Failed,  // `error` says why; an expired time limit is ETIMEDOUT
};

struct IoResult {
  IoStatus status = IoStatus::Ok;
  SocketError error;
  bool ok() const { return status == IoStatus::Ok; }
};

// One connected stream socket, closed when the owner goes away.
class StreamSocket {
 public:
  StreamSocket() = default;
  explicit StreamSocket(int fd) : fd_(fd) {}
  ~StreamSocket();
  StreamSocket(StreamSocket&& other) noexcept;
  StreamSocket& operator=(StreamSocket&& other) noexcept;
  StreamSocket(const StreamSocket&) = delete;
  StreamSocket& operator=(const StreamSocket&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void close();

  // Writes every byte, repeating partial writes.
  IoResult write_all(std::span<const std::uint8_t> bytes);
  // Fills the whole buffer; the time limit covers all of it.
  IoResult read_exact(std::span<std::uint8_t> buffer, std::chrono::milliseconds limit);
  // Reads what has arrived, up to the buffer's size, waiting at most `limit` for the first
  // byte. 0 bytes: the peer ended the connection.
  std::variant<std::size_t, SocketError> read_some(std::span<std::uint8_t> buffer,
                                                   std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
};

// True when `path` itself (not what a link points to) is a socket owned by the calling user.
bool is_own_local_socket(const std::filesystem::path& path);

// Connects to the local socket at `path`. Refused with EACCES when the path is not a socket of
// ours or the program listening on it runs as another user.
std::variant<StreamSocket, SocketError> connect_local_socket(const std::filesystem::path& path);

// Whose program takes a TCP connection made to 127.0.0.1:`port`, as the system's table of listening
// sockets tells: the sockets bound to that very address when there are any (they take such
// connections first), else those bound to every address (IPv4, and IPv6 that may take IPv4 too).
enum class PortHolder {
  Nobody,       // no socket listens there
  ThisUser,     // each of them belongs to the calling user
  AnotherUser,  // one of them belongs to another user
  Unknown,      // the table cannot be read
};
PortHolder loopback_port_holder(std::uint16_t port);

// A TCP listener on 127.0.0.1. It sets SO_REUSEADDR, so a port that a finished listener left in
// TIME_WAIT can be taken again at once.
class LoopbackListener {
 public:
  static std::variant<LoopbackListener, SocketError> bind(std::uint16_t port);

  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  ~LoopbackListener();

  // Makes accept() return at once when no connection waits.
  std::optional<SocketError> set_nonblocking();

  struct Accepted {
    std::optional<StreamSocket> connection;  // none: nothing waits (only when non-blocking)
    std::optional<SocketError> error;
  };
  // An accepted connection is always in blocking mode; its reads are bounded by their limits.
  Accepted accept();
  void close();

 private:
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pelko::platform
