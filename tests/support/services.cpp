#include "services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pelko::testing {
namespace {

// Numbers below are left to servers that choose their own, which take the lowest free one.
constexpr int kFirstDisplay = 100;
constexpr int kLastDisplay = 999;

// Whether a server holds display n's lock file (one starting with that number) or listens on its
// socket file (one killed leaves the file behind, refusing connections).
bool display_in_use(int n) {
  const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
  if (access(lock.c_str(), F_OK) == 0) return true;
  if (access(path.c_str(), F_OK) != 0) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  close(fd);
  return !refused;
}

// Takes the first of `numbers` that no other test holds and that is not `in_use`: the claim is a
// lock the kernel drops with the process, so a test that was killed leaves none behind. The
// lock's descriptor in *fd, or -1 when none is free.
int claim_first(const std::string& kind, const std::vector<int>& numbers, const std::function<bool(int)>& in_use,
                int* fd) {
  for (int n : numbers) {
    const std::string claim = "/tmp/.pelko-test-" + kind + std::to_string(n) + ".claim";
    *fd = open(claim.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (*fd < 0) continue;
    if (flock(*fd, LOCK_EX | LOCK_NB) == 0 && !in_use(n)) return n;
    close(*fd);
  }
  *fd = -1;
  return -1;
}

// Whether something holds the loopback port: binding it fails.
bool port_in_use(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  close(fd);
  return taken;
}

// The ports the system never picks by itself: above its ephemeral range, then below it from the
// top down (the program's own fixed ports lie far below).
std::vector<int> ports_outside_ephemeral_range() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::vector<int> ports;
  for (int port = high + 1; port <= 65535; ++port) ports.push_back(port);
  for (int port = low - 1; port >= 1024; --port) ports.push_back(port);
  return ports;
}

bool wait_until(int timeout_ms, auto&& ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

bool DisplayClaim::take_first_free(int from) {
  release();
  std::vector<int> numbers;
  for (int n = from; n <= kLastDisplay; ++n) numbers.push_back(n);
  number_ = claim_first("X", numbers, display_in_use, &fd_);
  return number_ >= 0;
}

void DisplayClaim::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  number_ = -1;
}

PortClaim::PortClaim() {
  const int port = claim_first("port", ports_outside_ephemeral_range(), port_in_use, &fd_);
  if (port < 0) throw std::runtime_error("no free loopback port outside the ephemeral range");
  port_ = static_cast<std::uint16_t>(port);
}

PortClaim::~PortClaim() {
  if (fd_ >= 0) close(fd_);
}

XServer::XServer(int width, int height, bool with_wm) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::string number;
  // Many servers starting at once (a whole test run) sometimes make one fail at start-up
  // ("Failed to compile keymap"); another try then works.
  int from = kFirstDisplay;
  for (int attempt = 0; attempt < 3 && number.empty(); ++attempt) {
    if (!claim_.take_first_free(from)) throw std::runtime_error("no free X display number");
    from = claim_.number() + 1;
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // The server reports its number on the pipe once it accepts clients.
    xvfb_ = ChildProcess({"Xvfb", ":" + std::to_string(claim_.number()), "-displayfd", std::to_string(fds[1]),
                          "-screen", "0", screen, "-nolisten", "tcp", "-ac", "+extension", "Composite", "+extension",
                          "RANDR", "-noreset"});
    close(fds[1]);
    pollfd pfd{fds[0], POLLIN, 0};
    char c;
    while (poll(&pfd, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) xvfb_.stop();
  }
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  display_ = ":" + number;
  setenv("DISPLAY", display_.c_str(), 1);
  if (with_wm) {
    // openbox announces itself on the root window before it manages windows, and a window mapped
    // in between can stay unmapped for good. It runs its start-up command once it manages them.
    const std::filesystem::path ready = dir_ / "wm-ready";
    wm_ = ChildProcess({"openbox", "--sm-disable", "--startup", "touch '" + ready.string() + "'"},
                       {"DISPLAY=" + display_});
    bool up = wait_until(10000, [&] { return std::filesystem::exists(ready); });
    if (!up) throw std::runtime_error("window manager did not start on " + display_);
  }
}

PulseServer::PulseServer() {
  auto socket = dir_ / "native";
  {
    std::ofstream pa(dir_ / "default.pa");
    pa << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
       << "load-module module-null-sink sink_name=" << kTestOutputSink << "\n"
       << "load-module module-null-sink sink_name=" << kTestSecondSink << "\n"
       << "load-module module-null-sink sink_name=" << kTestMicFeedSink << "\n"
       << "load-module module-remap-source master=" << kTestMicFeedSink << ".monitor source_name=" << kTestMicSource
       << "\n"
       << "set-default-sink " << kTestOutputSink << "\n"
       << "set-default-source " << kTestMicSource << "\n";
  }
  server_ = "unix:" + socket.string();
  setenv("PULSE_SERVER", server_.c_str(), 1);
  if (!launch()) throw std::runtime_error("PulseAudio did not start");
}

bool PulseServer::launch() {
  std::string home = "HOME=" + dir_.path().string();
  std::string runtime = "XDG_RUNTIME_DIR=" + dir_.path().string();
  daemon_ = ChildProcess({"pulseaudio", "-n", "-F", (dir_ / "default.pa").string(), "--daemonize=no",
                          "--exit-idle-time=-1", "--disable-shm=yes", "--log-level=error"},
                         {home, runtime});
  const std::string server = "PULSE_SERVER=" + server_;
  return wait_until(10000, [&] {
    int code = 0;
    run_capture({"pactl", "info"}, &code, {server});
    return code == 0;
  });
}

void PulseServer::kill() {
  if (daemon_.pid() > 0) ::kill(daemon_.pid(), SIGKILL);
  daemon_.wait_exit(5000);
}

bool PulseServer::restart() {
  daemon_.stop();
  return launch();
}

PulseServer::~PulseServer() { daemon_.stop(); }

int recording_streams(const std::string& server, const std::string& source) {
  const std::vector<std::string> env = {"PULSE_SERVER=" + server};
  // Lines of "index<TAB>name<TAB>..." for the sources, "index<TAB>source index<TAB>..." for the
  // recording streams.
  const auto first_two = [](const std::string& line) {
    std::istringstream fields(line);
    std::pair<std::string, std::string> two;
    fields >> two.first >> two.second;
    return two;
  };
  std::string index;
  std::istringstream sources(run_capture({"pactl", "list", "short", "sources"}, nullptr, env));
  for (std::string line; std::getline(sources, line);) {
    if (const auto [number, name] = first_two(line); name == source) index = number;
  }
  if (index.empty()) return 0;
  int count = 0;
  std::istringstream streams(run_capture({"pactl", "list", "short", "source-outputs"}, nullptr, env));
  for (std::string line; std::getline(streams, line);) count += first_two(line).second == index;
  return count;
}

XServer& shared_x_server() {
  static XServer server;
  return server;
}

PulseServer& shared_pulse_server() {
  static PulseServer server;
  // a test may have pointed the environment at a server of its own since
  setenv("PULSE_SERVER", server.server().c_str(), 1);
  return server;
}

}  // namespace pelko::testing
