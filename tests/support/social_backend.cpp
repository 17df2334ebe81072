/*
 * Helpers for tests that drive a real window and its local backend. Some ask the page through
 * WebDriver scripts; others look from outside, at the data file, the port or /proc. The page is
 * the source of the backend's address and key, so open_gate() asks it first, signs up over HTTP
 * and then waits for the reloaded page to unlock. enter_private_network() stands apart: it moves
 * the calling thread into a network namespace that has only a loopback.
 */
#include "social_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "child_process.h"

namespace pelko::testing {

namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The flush pushes the buffered text to the kernel, so a refused write to a /proc file shows in
  // the result.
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
  // Composed before close(), which could overwrite errno.
  if (!ok) *why = std::string("bringing up lo: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

nlohmann::json page_backend(RealWindow& window) {
  // WebDriver passes its callback as the last argument. A rejected promise answers null, so the
  // script does not run into its timeout.
  const nlohmann::json answer = window.run_async_script(R"(
    const done = arguments[arguments.length - 1];
    window.__pelkoShell.social.backend().then((b) => done(b), () => done(null));
  )");
  // Anything without a url becomes null, so callers need only test is_object().
  return answer.is_object() && answer.contains("url") ? answer : nlohmann::json();
}

bool enter_private_network(std::string* why) {
  // Per thread, as the namespace is: a second call on the same thread keeps the network it already
  // has.
  thread_local bool entered = false;
  if (entered) return true;
  if (::unshare(CLONE_NEWNET) != 0) {
    // Without the privilege, a user namespace of our own grants it (where the system allows
    // unprivileged user namespaces), mapping only our own ids.
    const auto uid = ::getuid();
    const auto gid = ::getgid();
    // The ids are read before this call, because in a user namespace without a map getuid()
    // reports the overflow id. The kernel refuses CLONE_NEWUSER to a process with more than one
    // thread, so this way in works only while the process has a single one.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *why = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    // The order matters: without privilege the kernel accepts gid_map only after setgroups is
    // denied. User 1000 writes "1000 1000 1", one id mapped to itself.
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

std::string page_backend_url(RealWindow& window) {
  const auto backend = page_backend(window);
  return backend.is_object() ? backend["url"].get<std::string>() : std::string();
}

std::filesystem::path backend_data_file(const RealWindow& window) {
  return window.folder() / "data" / "Skorvix" / "local-backend.json";
}

// The store script's own readStore does the reading, so the file's format stays out of the tests.
// A failed run gives null, and output that is not JSON gives a discarded value instead of an
// exception.
nlohmann::json backend_store(const std::filesystem::path& data_file) {
  int code = -1;
  const std::string out = run_capture(
      {"node", "-e", "process.stdout.write(JSON.stringify(require(process.argv[1]).readStore(process.argv[2])))",
       PELKO_BACKEND_STORE_SCRIPT, data_file.string()},
      &code);
  return code == 0 ? nlohmann::json::parse(out, nullptr, false) : nlohmann::json();
}

bool accepts_connections(const std::string& url) {
  std::smatch match;
  if (!std::regex_match(url, match, std::regex(R"(http://127\.0\.0\.1:([0-9]+))"))) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(match[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::vector<int> backend_processes(const std::filesystem::path& data_file) {
  std::vector<int> found;
  std::error_code error;
  // With the error code, an unreadable /proc gives an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    // The kernel separates the arguments with NUL bytes. A process that ended meanwhile yields
    // none and is passed over.
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    const bool script = std::any_of(args.begin(), args.end(),
                                    [](const std::string& arg) { return arg.ends_with("/pelko-social-backend.js"); });
    const auto data = std::find(args.begin(), args.end(), "--data");
    // The path is compared as text, so data_file must be spelled as it was on the command line.
    if (script && data != args.end() && data + 1 != args.end() && *(data + 1) == data_file.string()) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

bool open_gate(RealWindow& window, const std::string& username, int timeout_ms) {
  using nlohmann::json;
  const json backend = page_backend(window);
  if (!backend.is_object()) return false;
  const json signup = {{"email", username + "@pelko.test"},
                       {"password", "real-window-password"},
                       {"data", {{"username", username}, {"display_name", username}, {"auth_provider", "email"}}}};
  // Signs up from the page, stores the session in localStorage and reloads so that the page starts
  // with it. The body is dumped twice: once into JSON text, then into a quoted script string, so
  // {"a":1} becomes "{\"a\":1}". done() comes before the deferred reload, which would otherwise
  // take the callback away with the page.
  const std::string script = R"(
    const done = arguments[arguments.length - 1];
    fetch()" + json(backend["url"].get<std::string>() + "/auth/v1/signup").dump() + R"(, {
      method: 'POST', headers: { apikey: )" + backend["key"].dump() + R"(, 'Content-Type': 'application/json' },
      body: )" + json(signup.dump()).dump() + R"(,
    }).then((r) => r.json()).then((s) => {
      if (!s.access_token) return done(JSON.stringify(s));
      localStorage.setItem('vpgmi_nx_ehkeksl_h0',
        JSON.stringify({ access_token: s.access_token, refresh_token: s.refresh_token, user: s.user }));
      done('stored');
      setTimeout(() => location.reload(), 0);
    }, (e) => done(String(e)));
  )";
  // A refused sign-up answers with the server's reply or the error text, and neither equals
  // "stored".
  if (window.run_async_script(script) != "stored") return false;
  return wait_gate_open(window, timeout_ms);
}

// A display name or username makes this a sign-up; with both empty it is a sign-in. True means the
// form was filled and its button clicked, not that the server accepted it; wait_gate_open() tells
// that.
bool submit_gate_form(RealWindow& window, const GateForm& form) {
  const auto type = [&window](const std::string& id, const std::string& text) {
    const std::string path = window.element("#" + id);
    if (path.empty()) return false;
    window.session_request("POST", path + "/clear", "{}");
    window.session_request("POST", path + "/value", nlohmann::json{{"text", text}}.dump());
    return true;
  };
  const bool signing_up = !form.display_name.empty() || !form.username.empty();
  const bool in_sign_up = window.run_script("return document.getElementById('gate-auth-title').textContent;") ==
                          "Create your Pelko account";
  // The switch button toggles between the two forms, so it is clicked only when the other one is
  // showing.
  if (signing_up != in_sign_up && !window.click("#btn-gate-auth-switch")) return false;
  if (signing_up && !(type("gate-in-dname", form.display_name) && type("gate-in-uname", form.username))) return false;
  return type("gate-in-email", form.email) && type("gate-in-password", form.password) &&
         window.click("#btn-gate-email-submit");
}

bool gate_locked(RealWindow& window) {
  // Any answer but true counts as not locked, so false alone does not prove that the gate opened.
  return window.run_script("return document.body.classList.contains('auth-locked');") == true;
}

bool wait_gate_open(RealWindow& window, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // The boot mark belongs to the current document, so after a reload it has to be set again.
    // Without it, a page still loading that lacks the class would pass as open.
    const nlohmann::json open = window.run_script(
        "return performance.getEntriesByName('pelko:boot-done').length > 0 && "
        "!document.body.classList.contains('auth-locked');");
    if (open == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

::testing::AssertionResult start_signed_in(RealWindow& window, const std::string& username) {
  if (!window.start()) return ::testing::AssertionFailure() << "no WebDriver session\n" << window.log();
  if (!window.wait_for_mark("pelko:boot-done")) return ::testing::AssertionFailure() << "no boot\n" << window.log();
  // Comes after the boot mark because it calls into the page's own shell object.
  if (!open_gate(window, username)) return ::testing::AssertionFailure() << "the gate stayed\n" << window.log();
  return ::testing::AssertionSuccess();
}

}  // namespace pelko::testing
