// A helper program serving us on a loopback port: it gets the listening socket as descriptor 3
// (the port is known before it runs), it ends when its input closes, one that does not is killed
// after the grace time; and the lock file that tells processes of one user who owns something.
#include "platform/service_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "platform/file_lock.h"
#include "loopback_exchange.h"
#include "services.h"
#include "temp_dir.h"
#include "timed_check.h"

namespace pelko::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What a connection to the port reads until the peer closes it.
std::string read_from(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    char buffer[256];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

double seconds_since(Clock::time_point before) { return std::chrono::duration<double>(Clock::now() - before).count(); }

ServiceProcess started(const std::vector<std::string>& args) {
  auto service = ServiceProcess::start("python3", args);
  if (auto* error = std::get_if<std::string>(&service)) ADD_FAILURE() << *error;
  return std::move(std::get<ServiceProcess>(service));
}

TEST(ServiceProcess, ServesOnTheSocketItIsGivenAndEndsWhenItsInputCloses) {
  // Answers one connection on descriptor 3, then waits for the end of its input.
  auto service = started({"-c",
                          "import socket, sys\n"
                          "s = socket.socket(fileno=3)\n"
                          "c, _ = s.accept(); c.sendall(b'hello from ' + str(s.getsockname()[1]).encode()); c.close()\n"
                          "sys.stdin.read()\n"});
  ASSERT_GT(service.port(), 0);
  // The connection waits in the socket's queue while the interpreter starts.
  EXPECT_EQ(read_from(service.port()), "hello from " + std::to_string(service.port()));
  EXPECT_TRUE(service.running());
  const auto before = Clock::now();
  service.stop(std::chrono::seconds(20));
  // A service whose input is left open is killed after the 20 s given.
  // worst of 20 runs alone: <TBD>; the fault: 20.0 s (its input closed only with the kill)
  EXPECT_TRUE(testing::timed_check("service ended by its input", seconds_since(before), "s", 10))
      << "ended by its input, not by the kill";
  EXPECT_FALSE(service.running());
  EXPECT_EQ(read_from(service.port()), "") << "nobody listens there any more";
}

// The services are cat, which holds the socket itself until its input ends: an interpreter behind
// a launcher script (a version manager's shim) may leave the socket to the launcher's helpers when
// it is killed before it runs, and they hold the port on after the service has ended.
TEST(ServiceProcess, TakesThePreferredPortWhenItIsFreeElseAnother) {
  // A port the system hands to nobody else while it is free between the first and the third.
  const testing::PortClaim claim;
  const auto port = claim.port();
  auto first = ServiceProcess::start("cat", {}, port);
  ASSERT_TRUE(std::holds_alternative<ServiceProcess>(first));
  EXPECT_EQ(std::get<ServiceProcess>(first).port(), port);
  // Taken by the first: the second gets another.
  auto second = ServiceProcess::start("cat", {}, port);
  ASSERT_TRUE(std::holds_alternative<ServiceProcess>(second));
  EXPECT_NE(std::get<ServiceProcess>(second).port(), port);
  // Free again once the first has ended.
  std::get<ServiceProcess>(first).stop();
  auto third = ServiceProcess::start("cat", {}, port);
  ASSERT_TRUE(std::holds_alternative<ServiceProcess>(third));
  EXPECT_EQ(std::get<ServiceProcess>(third).port(), port);
}

// A child that ends (a crash) is started again on the socket this process kept: the port stays
// ours, and a connection made while nothing serves waits for the new child.
TEST(ServiceProcess, StartsAgainOnTheSameSocketOnceTheChildHasEnded) {
  // Answers one connection with its process id, then ends.
  auto service = started({"-c",
                          "import os, socket\n"
                          "s = socket.socket(fileno=3)\n"
                          "c, _ = s.accept(); c.sendall(str(os.getpid()).encode()); c.close()\n"});
  EXPECT_EQ(service.restart(), "the service still runs");
  const int first = service.pid();
  EXPECT_EQ(read_from(service.port()), std::to_string(first));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (service.running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(service.running());
  EXPECT_EQ(service.end_text(), "exited with status 0");
  ASSERT_EQ(service.restart(), std::nullopt);
  EXPECT_NE(service.pid(), first);
  EXPECT_EQ(read_from(service.port()), std::to_string(service.pid()));
  service.stop();
  EXPECT_EQ(service.restart(), "the service was stopped");
  EXPECT_EQ(read_from(service.port()), "") << "nobody listens there any more";
}

// Its output and errors still reach ours; on the way, a line on its output says it serves, and the
// end of what it wrote to its errors is kept for each start (a start that fails says why there).
TEST(ServiceProcess, KeepsTheEndOfItsErrorsAndNoticesItsLineOfService) {
  // 400 numbered lines of errors (about 6 KiB), then, on a second start, a line on its output.
  const testing::TempDir dir;
  const auto started_before = dir / "started";
  auto service = started({"-c",
                          "import os, sys\n"
                          "again = os.path.exists(sys.argv[1])\n"
                          "open(sys.argv[1], 'w').close()\n"
                          "for i in range(400): sys.stderr.write('error line %03d of the start\\n' % i)\n"
                          "sys.stderr.flush()\n"
                          "if again: print('serving', flush=True)\n"
                          "sys.exit(3)\n",
                          started_before.string()});
  const auto wait_end = [&service] {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (service.running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !service.running();
  };
  for (const bool again : {false, true}) {
    if (again) {
      ASSERT_EQ(service.restart(), std::nullopt);
    }
    ASSERT_TRUE(wait_end());
    EXPECT_EQ(service.exit_status(), 3);
    EXPECT_EQ(service.announced(), again);
    const std::string errors = service.errors();
    EXPECT_LE(errors.size(), ServiceProcess::kErrorTail);
    EXPECT_GT(errors.size(), ServiceProcess::kErrorTail - 40) << "whole lines up to the bound";
    EXPECT_TRUE(errors.starts_with("error line ")) << errors.substr(0, 40);
    EXPECT_TRUE(errors.ends_with("error line 399 of the start\n")) << "again: " << again;
    EXPECT_EQ(errors.find("error line 000"), std::string::npos) << "only the end is kept, once";
  }
  // A signal is no exit status.
  auto killed = started({"-c", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n"});
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (killed.running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(killed.end_text(), "was killed by signal 9");
  EXPECT_EQ(killed.exit_status(), std::nullopt);
  EXPECT_FALSE(killed.announced());
  EXPECT_EQ(killed.errors(), "");
}

// While its child does not run, this process answers the connections on the socket itself: each
// request's head goes to the answer, whose reply is sent back before the connection closes; a head
// that is too long or does not come in time is closed unanswered; a new start takes the socket back.
TEST(ServiceProcess, AnswersItsConnectionsItselfWhileTheChildDoesNotRun) {
  // Answers one connection with "child", then ends.
  auto service = started({"-c",
                          "import socket\n"
                          "s = socket.socket(fileno=3)\n"
                          "c, _ = s.accept(); c.sendall(b'child'); c.close()\n"});
  EXPECT_EQ(service.answer_meanwhile([](std::string_view) { return std::string("no"); }), "the service still runs");
  EXPECT_EQ(read_from(service.port()), "child");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (service.running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(service.running());
  // A connection made before the answer is there waits in the queue for it.
  auto early = std::async(std::launch::async,
                          [&service] { return testing::loopback_exchange(service.port(), "GET /early HTTP/1.1\r\n\r\n"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(service.answer_meanwhile([](std::string_view head) { return "stood in for: " + std::string(head); }),
            std::nullopt);
  EXPECT_EQ(early.get().reply, "stood in for: GET /early HTTP/1.1\r\n\r\n");

  // A body after the head is not part of it (and reading it is no reason to wait).
  const std::string post = "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  EXPECT_EQ(testing::loopback_exchange(service.port(), post + "hello").reply, "stood in for: " + post);
  const std::string too_long = "GET /" + std::string(ServiceProcess::kHeadLimit, 'a') + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(testing::loopback_exchange(service.port(), too_long).reply, "");
  // A client that never ends its head holds nobody else up, and is closed when its time is up.
  auto silent =
      std::async(std::launch::async, [&service] { return testing::loopback_exchange(service.port(), "GET / HTTP/1.1\r\n"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto second = testing::loopback_exchange(service.port(), "GET /second HTTP/1.1\r\n\r\n");
  EXPECT_EQ(second.reply, "stood in for: GET /second HTTP/1.1\r\n\r\n");
  // worst of 20 runs alone: <TBD>; the fault: 4.81 s (one connection at a time)
  EXPECT_TRUE(testing::timed_check("answer beside a client that never ends its head",
                                   std::chrono::duration<double>(second.took).count(), "s", 2));
  const auto unanswered = silent.get();
  EXPECT_EQ(unanswered.reply, "");
  // worst of 20 runs alone: <TBD>; the fault: 5000 ms (closed at once)
  EXPECT_TRUE(testing::timed_check("silent client closed before its head time",
                                   std::chrono::duration<double, std::milli>(ServiceProcess::kHeadTime - unanswered.took).count(),
                                   "ms", 300));

  // Started again: the child serves the port.
  ASSERT_EQ(service.restart(), std::nullopt);
  EXPECT_EQ(read_from(service.port()), "child");
  service.stop();
  EXPECT_EQ(read_from(service.port()), "") << "nobody listens there any more";
}

TEST(ServiceProcess, OneThatIgnoresItsInputIsKilledAfterTheGraceTime) {
  auto service = started({"-c", "import time\ntime.sleep(60)\n"});
  const auto before = Clock::now();
  service.stop(std::chrono::milliseconds(300));
  // worst of 20 runs alone: <TBD>; the fault: 298 ms (killed at once)
  EXPECT_TRUE(testing::timed_check("service killed before its grace time", 300 - 1000 * seconds_since(before), "ms", 0));
  EXPECT_FALSE(service.running());
}

TEST(ServiceProcess, AProgramThatCannotStartIsAnErrorText) {
  auto service = ServiceProcess::start("pelko-no-such-program", {});
  ASSERT_TRUE(std::holds_alternative<std::string>(service));
  EXPECT_NE(std::get<std::string>(service).find("pelko-no-such-program"), std::string::npos);
}

TEST(FileLock, OneHolderAtATimeWhoseTextOthersRead) {
  const testing::TempDir dir;
  const auto path = dir / "owner.lock";
  auto first = FileLock::try_acquire(path);
  ASSERT_TRUE(std::holds_alternative<FileLock>(first));
  EXPECT_TRUE(std::holds_alternative<FileLock::Busy>(FileLock::try_acquire(path)));
  EXPECT_EQ(std::get<FileLock>(first).write_text("41234"), std::nullopt);
  EXPECT_EQ(std::get<FileLock>(first).write_text("5"), std::nullopt);  // replaced, not appended
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "5");
  first = FileLock::Busy{};  // released
  EXPECT_TRUE(std::holds_alternative<FileLock>(FileLock::try_acquire(path)));
}

}  // namespace
}  // namespace pelko::platform
