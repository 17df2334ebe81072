// Who takes connections to a loopback port: our own listener, nobody, or another user's on any of
// the addresses that take connections made to 127.0.0.1 (that very address first).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "foreign_listener.h"
#include "platform/sockets.h"

namespace pelko::platform {
namespace {

// A socket of ours listening on 127.0.0.1:port (0: a free port), closed at the end.
class OwnListener {
 public:
  // Binds and listens at once; port_ is set only after bind, listen and getsockname have all
  // succeeded, so port() returns 0 when the port could not be taken. getsockname is what turns a
  // requested port 0 into the number the kernel picked.
  explicit OwnListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~OwnListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// The temporary listener is destroyed before the caller gets the number, which leaves the port
// free for either kind of listener to bind. Returns 0 when no listener could be set up.
std::uint16_t free_port() { return OwnListener(0).port(); }

TEST(LoopbackPortHolder, NamesWhoTakesConnectionsTo127001) {
  struct Case {
    const char* what;
    bool ours;                // our listener on 127.0.0.1
    const char* theirs;       // another user's listener's address, if any
    bool theirs_ipv6_only;
    PortHolder expected;
  };
  // Each row runs on a port of its own. In the last row both listeners share one port number: an
  // IPv6-only socket on :: takes no IPv4 connections, so it does not clash with ours on 127.0.0.1.
  const Case cases[] = {
      {"nobody listens", false, nullptr, false, PortHolder::Nobody},
      {"our own listener", true, nullptr, false, PortHolder::ThisUser},
      {"another user's on 127.0.0.1", false, "127.0.0.1", false, PortHolder::AnotherUser},
      {"another user's on every IPv4 address", false, "0.0.0.0", false, PortHolder::AnotherUser},
      {"another user's on every address, IPv4 too", false, "::", false, PortHolder::AnotherUser},
      {"another user's on 127.0.0.1 written as IPv6", false, "::ffff:127.0.0.1", false, PortHolder::AnotherUser},
      {"another user's on another loopback address", false, "127.0.0.2", false, PortHolder::Nobody},
      {"ours beside another user's on IPv6 alone", true, "::", true, PortHolder::ThisUser},
  };
  const std::string unavailable = testing::ForeignListener::unavailable();
  for (const auto& c : cases) {
    // The two rows without another user's listener run even where such a listener cannot be
    // started.
    if (c.theirs && !unavailable.empty()) continue;
    const std::uint16_t port = free_port();
    ASSERT_NE(port, 0);
    std::optional<OwnListener> ours;
    if (c.ours) {
      // A failed bind shows up here as port 0 rather than as a wrong holder further down.
      ASSERT_EQ(ours.emplace(port).port(), port) << c.what;
    }
    std::optional<testing::ForeignListener> theirs;
    if (c.theirs) {
      theirs.emplace(c.theirs, port, c.theirs_ipv6_only);
      ASSERT_TRUE(theirs->wait_listening()) << c.what << ": " << theirs->log();
    }
    EXPECT_EQ(loopback_port_holder(port), c.expected) << c.what;
  }
  // Comes after the loop, so the rows that could run have been checked before the test is marked
  // as skipped.
  if (!unavailable.empty()) GTEST_SKIP() << "the cases of another user's listener: " << unavailable;
}

}  // namespace
}  // namespace pelko::platform
