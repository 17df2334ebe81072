#include "social_backend.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <nlohmann/json.hpp>
#include <regex>
#include <unistd.h>

namespace pelko::testing {

namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

bool bring_loopback_up(std::string* why) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!ok) *why = std::string("bringing up lo: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

bool port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool enter_private_network(std::string* why) {
  static bool entered = false;
  if (entered) return true;
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without the privilege, a user namespace of our own grants it (where the system allows
    // unprivileged user namespaces), mapping only our own ids.
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *why = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      *why = "cannot map the user namespace's ids";
      return false;
    }
  }
  if (!bring_loopback_up(why)) return false;
  entered = true;
  return true;
}

LocalSocialBackend::LocalSocialBackend(const std::filesystem::path& data_file) {
  std::smatch match;
  const std::string url = PELKO_SOCIAL_URL;
  if (!std::regex_match(url, match, std::regex(R"(http://127\.0\.0\.1:([0-9]+))"))) return;
  const int port = std::stoi(match[1]);
  if (port_accepts(port)) return;  // someone else's backend: never talk to it
  process_ = ChildProcess({"node", PELKO_LOCAL_BACKEND_SCRIPT, "--port", std::to_string(port), "--data",
                           data_file.string(), "--key", PELKO_SOCIAL_KEY});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && process_.running()) {
    if (port_accepts(port)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool open_gate(RealWindow& window, const std::string& username, int timeout_ms) {
  using nlohmann::json;
  const json signup = {{"email", username + "@pelko.test"},
                       {"password", "real-window-password"},
                       {"data", {{"username", username}, {"display_name", username}, {"auth_provider", "email"}}}};
  const std::string script = R"(
    const done = arguments[arguments.length - 1];
    fetch()" + json(std::string(PELKO_SOCIAL_URL) + "/auth/v1/signup").dump() + R"(, {
      method: 'POST', headers: { apikey: )" + json(PELKO_SOCIAL_KEY).dump() + R"(, 'Content-Type': 'application/json' },
      body: )" + json(signup.dump()).dump() + R"(,
    }).then((r) => r.json()).then((s) => {
      if (!s.access_token) return done(JSON.stringify(s));
      localStorage.setItem('vpgmi_nx_ehkeksl_h0',
        JSON.stringify({ access_token: s.access_token, refresh_token: s.refresh_token, user: s.user }));
      done('stored');
      setTimeout(() => location.reload(), 0);
    }, (e) => done(String(e)));
  )";
  if (window.run_async_script(script) != "stored") return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const json open = window.run_script(
        "return performance.getEntriesByName('pelko:boot-done').length > 0 && "
        "!document.body.classList.contains('auth-locked');");
    if (open == true) return true;
  }
  return false;
}

::testing::AssertionResult start_signed_in(RealWindow& window, const std::string& username) {
  if (!window.start()) return ::testing::AssertionFailure() << "no WebDriver session\n" << window.log();
  if (!window.wait_for_mark("pelko:boot-done")) return ::testing::AssertionFailure() << "no boot\n" << window.log();
  if (!open_gate(window, username)) return ::testing::AssertionFailure() << "the gate stayed\n" << window.log();
  return ::testing::AssertionSuccess();
}

}  // namespace pelko::testing
