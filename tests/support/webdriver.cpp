/*
 * Each WebDriver call becomes one curl run against the driver's HTTP port, and its JSON reply is
 * unpacked into a plain value. RealWindow adds a launcher script that the driver starts in the
 * program's place; the files this script writes in the run's folder (start-ns, pid, exit-code,
 * log.txt) are how the process is observed, apart from the session. start() has to succeed before
 * the page methods are of use, since they put session_ into their request paths. The file readers
 * work without a session, also after end_session().
 */
#include "webdriver.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelko::testing {

namespace {

// A file that is missing or can't be opened reads as an empty string, which the callers below take
// as "not written yet".
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path artifacts_dir(const fs::path& fallback) {
  const char* artifacts = std::getenv("PELKO_ARTIFACTS");
  // An empty PELKO_ARTIFACTS counts as unset.
  fs::path dir = artifacts && *artifacts ? fs::path(artifacts) : fallback;
  fs::create_directories(dir);
  return dir;
}

}  // namespace

WebDriver::WebDriver(std::vector<std::string> env) {
  const std::string port = std::to_string(port_.port());
  base_ = "http://127.0.0.1:" + port;
  env.push_back("PELKO_TEST_AUTOMATION=1");
  driver_ = ChildProcess({"WebKitWebDriver", "--port=" + port}, env);
  // The driver needs time to open its port. Until then curl prints nothing, request() gives null
  // and the poll goes on; after 20 s ready_ stays false.
  ready_ = wait_until([&] { return request("GET", "/status").is_object(); }, 20000);
}

json WebDriver::request(const char* method, const std::string& path, const std::string& body) {
  // Bounded, so that a program that went away mid-request fails the test instead of hanging it.
  std::vector<std::string> args = {"curl",          "-s", "--max-time", "60", "-X", method, base_ + path, "-H",
                                   "Content-Type: application/json"};
  if (!body.empty()) args.insert(args.end(), {"-d", body});
  std::string out = run_capture(args);
  // Parsing doesn't throw: no output becomes null, and text that isn't JSON becomes a discarded
  // value. Neither passes is_object(), which is what callers test.
  return json::parse(out.empty() ? "null" : out, nullptr, false);
}

std::string WebDriver::start_session(const fs::path& binary, const std::vector<std::string>& args) {
  json capabilities = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary.string()}, {"args", args}}}}}}}};
  // No reply at all (the program did not come up within the request's bound) is a failed start.
  const json session = request("POST", "/session", capabilities.dump());
  // value() throws on anything but an object, hence the check before each lookup. A refused
  // session also replies with an object under "value", but without a sessionId, so it ends as the
  // empty string.
  const json value = session.is_object() ? session.value("value", json()) : json();
  return value.is_object() ? value.value("sessionId", "") : "";
}

json WebDriver::run_script(const std::string& session, const std::string& script) {
  json body = {{"script", script}, {"args", json::array()}};
  return request("POST", "/session/" + session + "/execute/sync", body.dump())["value"];
}

json WebDriver::run_async_script(const std::string& session, const std::string& script) {
  json body = {{"script", script}, {"args", json::array()}};
  return request("POST", "/session/" + session + "/execute/async", body.dump())["value"];
}

json WebDriver::invoke(const std::string& session, const std::string& command, const json& args) {
  // The driver appends its callback after the two arguments passed here, so it is the last one.
  // undefined is sent as null because JSON drops undefined members: {ok: undefined} would arrive
  // as {} and look like a missing reply.
  const std::string script =
      "const done = arguments[arguments.length - 1];"
      "window.__pelkoShell.commands.invoke(arguments[0], arguments[1])"
      "  .then(value => done({ok: value === undefined ? null : value}), error => done({error: String(error)}));";
  json body = {{"script", script}, {"args", json::array({command, args})}};
  json reply = request("POST", "/session/" + session + "/execute/async", body.dump())["value"];
  // A WebDriver failure, such as a script time-out, carries an "error" member of its own and so is
  // returned here just like a rejected command.
  if (reply.is_object() && (reply.contains("ok") || reply.contains("error"))) return reply;
  return json{{"error", "no reply from the page: " + reply.dump()}};
}

namespace {

std::vector<std::string> with_entries(std::vector<std::string> env, std::vector<std::string> more) {
  env.insert(env.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return env;
}

// The window's own home (and so its clips folder) unless the caller names one.
std::vector<std::string> with_home(std::vector<std::string> env, const fs::path& home) {
  // A caller's HOME leaves both variables alone, so USERPROFILE is then set only if the caller
  // passed it too.
  if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("HOME="); })) {
    fs::create_directories(home);
    env.push_back("HOME=" + home.string());
    env.push_back("USERPROFILE=" + home.string());
  }
  return env;
}

}  // namespace

// dir_ is declared before driver_ and so exists when these paths are built. The driver gets its
// environment here, once, and later starts of the program share it.
RealWindow::RealWindow(fs::path binary, fs::path cache, std::vector<std::string> extra_env)
    : binary_(std::move(binary)),
      driver_(with_entries({"XDG_DATA_HOME=" + (dir_ / "data").string(),
                            "XDG_CACHE_HOME=" + (cache.empty() ? dir_ / "cache" : cache).string(), "NO_AT_BRIDGE=1"},
                           with_home(std::move(extra_env), dir_ / "home"))) {
  fs::create_directories(cache.empty() ? dir_ / "cache" : cache);
  // The launcher WebKitWebDriver starts in the program's place: it keeps what the program
  // writes, its process id and how it ended. The program gets SIGINT as a desktop's start gives it
  // (a background job of sh would have it ignored).
  auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
  // The program runs in the background so that its process id can be written while it runs; wait
  // then collects its status. env replaces itself with the program, so $! is the program's own id.
  // Death by a signal shows as 128 plus its number, for example 130 for SIGINT. The log is
  // appended to, so a second start() adds to it.
  std::ofstream launcher(dir_ / "launch.sh");
  launcher << "#!/bin/sh\n"
           << "date +%s%N > " << quoted(dir_ / "start-ns") << "\n"
           << "env --default-signal=INT " << quoted(binary_) << " \"$@\" >>" << quoted(dir_ / "log.txt") << " 2>&1 &\n"
           << "echo $! > " << quoted(dir_ / "pid") << "\n"
           << "wait $!\n"
           << "echo $? > " << quoted(dir_ / "exit-code") << "\n";
  // The script must be completely written and closed before the driver executes it.
  launcher.close();
  fs::permissions(dir_ / "launch.sh", fs::perms::owner_all);
}

// Runs while driver_ is still alive, as members are destroyed after this body; the DELETE request
// needs the driver.
RealWindow::~RealWindow() { end_session(); }

bool RealWindow::start(const std::vector<std::string>& args) {
  if (!driver_.ready()) return false;
  // A code left by an earlier start would make wait_exit() return at once with the old result.
  fs::remove(dir_ / "exit-code");
  session_ = driver_.start_session(dir_ / "launch.sh", args);
  return !session_.empty();
}

json RealWindow::run_script(const std::string& script) { return driver_.run_script(session_, script); }

json RealWindow::run_async_script(const std::string& script) { return driver_.run_async_script(session_, script); }

json RealWindow::invoke(const std::string& command, const json& args) {
  return driver_.invoke(session_, command, args);
}

json RealWindow::session_request(const char* method, const std::string& path, const std::string& body) {
  return driver_.request(method, "/session/" + session_ + path, body)["value"];
}

bool RealWindow::wait_for_mark(const std::string& name, int timeout_ms) {
  // Dumping the name as JSON gives a quoted and escaped script literal: first-frame becomes
  // "first-frame".
  const std::string script = "return performance.getEntriesByName(" + json(name).dump() + ").length > 0;";
  // A failed request yields null, which isn't equal to true, so the polling simply continues.
  return wait_until([&] { return run_script(script) == true; }, timeout_ms);
}

fs::path RealWindow::screenshot(const std::string& name) {
  // The X server's picture of the program's window (the whole screen when none is found):
  // what the user sees, frame and all.
  fs::path file = artifacts_dir(dir_.path()) / (name + ".png");
  std::string pid = read_text(dir_ / "pid");
  // Cuts the newline echo wrote: in "1234\n" the last kept character is at 3, so erasing starts at
  // 4. With no text, npos + 1 wraps to 0, which is valid.
  pid.erase(pid.find_last_not_of(" \n") + 1);
  std::istringstream ids(run_capture({"xdotool", "search", "--onlyvisible", "--pid", pid}));
  std::string id;
  // Several windows may match; the first line printed is taken.
  std::getline(ids, id);
  run_capture({"import", "-window", id.empty() ? "root" : id, file.string()});
  return file;
}

void RealWindow::end_session() {
  if (session_.empty()) return;
  driver_.request("DELETE", "/session/" + session_);
  // Clearing the id makes a second call, such as the destructor's, do nothing.
  session_.clear();
}

int RealWindow::wait_exit(int timeout_ms) {
  const fs::path code = dir_ / "exit-code";
  // The shell creates the file before echo fills it, so existence alone could give an empty read
  // and a false code 0. The time-out value lies outside the 0 to 255 a shell reports.
  if (!wait_until([&] { return fs::exists(code) && !read_text(code).empty(); }, timeout_ms)) return -1000;
  return std::atoi(read_text(code).c_str());
}

std::string RealWindow::program_state() const {
  const std::string code = read_text(dir_ / "exit-code");
  if (!code.empty()) return "ended with code " + std::to_string(std::atoi(code.c_str()));
  return "runs (process " + std::to_string(program_pid()) + ")";
}

int RealWindow::program_pid() const { return std::atoi(read_text(dir_ / "pid").c_str()); }

std::string RealWindow::log() const { return read_text(dir_ / "log.txt"); }

std::string RealWindow::console_errors() const {
  std::istringstream in(log());
  std::string errors;
  for (std::string line; std::getline(in, line);) {
    // "CONSOLE ERROR text", "file:line:col: CONSOLE JS ERROR Error: text", "CONSOLE JS ERROR
    // Unhandled Promise Rejection: text"
    if (line.find("CONSOLE") != std::string::npos && line.find("ERROR") != std::string::npos) errors += line + "\n";
  }
  return errors;
}

std::string RealWindow::element(const std::string& css) {
  static const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
  const json found = session_request("POST", "/element", json({{"using", "css selector"}, {"value", css}}).dump());
  // WebDriver returns an element as an object with this one fixed key. When nothing matches, the
  // reply is an error object without it.
  if (found.is_object() && found.contains(kElementKey)) return "/element/" + found[kElementKey].get<std::string>();
  return "";
}

bool RealWindow::click(const std::string& css) {
  const std::string found = element(css);
  if (!found.empty()) session_request("POST", found + "/click", "{}");
  // Tells only that the element was found; the reply to the click itself isn't examined.
  return !found.empty();
}

bool RealWindow::type_into(const std::string& css, const std::string& text) {
  const std::string found = element(css);
  if (!found.empty()) session_request("POST", found + "/value", json({{"text", text}}).dump());
  return !found.empty();
}

double RealWindow::process_start_epoch_ms() const {
  // Nanoseconds to milliseconds: 1765000000123000000 becomes 1765000000123. The stamp is taken
  // just before the program is launched, and is 0 while there is none.
  return std::strtod(read_text(dir_ / "start-ns").c_str(), nullptr) / 1e6;
}

}  // namespace pelko::testing
