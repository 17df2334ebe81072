#pragma once
// One exchange with a server on a loopback port, as a client that sends its whole request at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace pelko::testing {

struct Exchange {
  std::string reply;  // everything read until the server closed the connection (or the limit)
  std::chrono::steady_clock::duration took{};
};

// Connects to 127.0.0.1:`port`, sends `request` and reads until the server closes the connection or
// `limit` passes without a byte.
inline Exchange loopback_exchange(std::uint16_t port, const std::string& request,
                                  std::chrono::seconds limit = std::chrono::seconds(20)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto start = std::chrono::steady_clock::now();
  Exchange out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) out.reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  out.took = std::chrono::steady_clock::now() - start;
  return out;
}

}  // namespace pelko::testing
