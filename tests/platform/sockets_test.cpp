// Local sockets of our own user only, bounded reads, and the non-blocking loopback listener.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>

#include "platform/sockets.h"
#include "temp_dir.h"

namespace pelko::platform {
namespace {

using namespace std::chrono_literals;

int listen_at(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) return -1;
  return fd;
}

TEST(LocalSocket, ReadsAreBoundedAndAClosedPeerIsNamed) {
  testing::TempDir dir;
  const int listener = listen_at(dir / "s");
  ASSERT_GE(listener, 0);
  auto connected = connect_local_socket(dir / "s");
  ASSERT_TRUE(std::holds_alternative<StreamSocket>(connected)) << std::get<SocketError>(connected).text;
  auto& socket = std::get<StreamSocket>(connected);
  const int peer = ::accept(listener, nullptr, nullptr);

  std::uint8_t buffer[4];
  const auto silent = socket.read_exact(buffer, 50ms);
  EXPECT_EQ(silent.status, IoStatus::Failed);
  EXPECT_EQ(silent.error.text, "Connection timed out (os error 110)");

  ASSERT_EQ(::send(peer, "ab", 2, 0), 2);
  ::close(peer);
  EXPECT_EQ(socket.read_exact(buffer, 1s).status, IoStatus::Closed);
  // Writing to a peer that is gone fails instead of killing the process with SIGPIPE.
  const std::uint8_t byte = 1;
  IoResult written;
  for (int i = 0; i < 3 && written.ok(); ++i) written = socket.write_all({&byte, 1});
  EXPECT_EQ(written.status, IoStatus::Failed);
  EXPECT_EQ(written.error.code, EPIPE);
  ::close(listener);
}

TEST(LocalSocket, RefusesWhatIsNotOurs) {
  testing::TempDir dir;
  std::filesystem::create_symlink("/dev/null", dir / "link");
  EXPECT_FALSE(is_own_local_socket(dir / "link"));
  EXPECT_FALSE(is_own_local_socket(dir / "missing"));
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";

  // A socket file handed to us while another user's program listens on it.
  ::chmod(dir.path().c_str(), 0777);
  const auto path = dir / "theirs";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    // Listening before the name appears, so the parent never finds a socket nobody accepts on.
    const auto early = path.string() + ".tmp";
    const int fd = listen_at(early);
    if (fd < 0 || ::rename(early.c_str(), path.c_str()) != 0) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) ::usleep(10'000);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(is_own_local_socket(path));
  auto refused = connect_local_socket(path);
  ASSERT_TRUE(std::holds_alternative<SocketError>(refused));
  EXPECT_EQ(std::get<SocketError>(refused).code, EACCES);

  ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);  // the file looks like ours now; the listener is not
  EXPECT_TRUE(is_own_local_socket(path));
  refused = connect_local_socket(path);
  ASSERT_TRUE(std::holds_alternative<SocketError>(refused));
  EXPECT_EQ(std::get<SocketError>(refused).code, EACCES);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(LoopbackListener, AcceptReturnsAtOnceWhenNobodyWaits) {
  auto bound = LoopbackListener::bind(0);
  ASSERT_TRUE(std::holds_alternative<LoopbackListener>(bound));
  auto& listener = std::get<LoopbackListener>(bound);
  ASSERT_FALSE(listener.set_nonblocking());
  const auto nobody = listener.accept();
  EXPECT_FALSE(nobody.connection);
  EXPECT_FALSE(nobody.error);
}

}  // namespace
}  // namespace pelko::platform
