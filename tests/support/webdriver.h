#pragma once
// Driving the real program's windows from tests: WebKitWebDriver on a claimed loopback port (the
// program runs with PELKO_TEST_AUTOMATION=1), and RealWindow, one run of the program under it
// on the private X server with its own data folders, for page checks only the real shell shows.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "services.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace pelko::testing {

class WebDriver {
 public:
  // env: extra "NAME=value" entries for the driver and so for the program it starts.
  explicit WebDriver(std::vector<std::string> env);

  bool ready() const { return ready_; }
  nlohmann::json request(const char* method, const std::string& path, const std::string& body = "");
  // Starts the program with args; returns the session id, empty on failure.
  std::string start_session(const std::filesystem::path& binary, const std::vector<std::string>& args);
  // The script's return value.
  nlohmann::json run_script(const std::string& session, const std::string& script);
  // An asynchronous script: it ends by calling arguments[arguments.length - 1](value).
  nlohmann::json run_async_script(const std::string& session, const std::string& script);
  // Calls a page command as the pages do and waits for its reply: {"ok": value} or {"error": text}.
  nlohmann::json invoke(const std::string& session, const std::string& command, const nlohmann::json& args);

 private:
  PortClaim port_;  // held until the driver has ended
  std::string base_;
  ChildProcess driver_;
  bool ready_ = false;
};

// One run of the program driven through WebKitWebDriver. The program starts through a small
// launcher that keeps its output in a log and its exit code in a file, so a test can see how it
// ended after the page closed its window.
class RealWindow {
 public:
  // The program's data folders are new for each window, and so is its home (with the default
  // clips folder in it), so that no run sees what another left; its cache folder too, unless
  // `cache` names one to keep (a user's cache outlives the program: fonts, media plug-ins, the
  // web view's). extra_env: further "NAME=value" entries for the program (a HOME there replaces
  // the window's own).
  explicit RealWindow(std::filesystem::path binary, std::filesystem::path cache = {},
                      std::vector<std::string> extra_env = {});
  ~RealWindow();
  RealWindow(const RealWindow&) = delete;
  RealWindow& operator=(const RealWindow&) = delete;

  // Starts the program with args (for example {"--skip-update"}); false when no session came.
  bool start(const std::vector<std::string>& args = {"--skip-update"});
  nlohmann::json run_script(const std::string& script);
  nlohmann::json run_async_script(const std::string& script);
  // A page command through the current page's bridge: {"ok": value} or {"error": text}.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // A request on the session, path relative to it (for example "/window/handles"); the reply's "value".
  nlohmann::json session_request(const char* method, const std::string& path, const std::string& body = "");
  // Waits until the main page reports performance mark `name`; false on time-out.
  bool wait_for_mark(const std::string& name, int timeout_ms = 60000);
  // A PNG of the main page in $PELKO_ARTIFACTS (or the run's folder) named name.png.
  std::filesystem::path screenshot(const std::string& name);
  // Ends the WebDriver session (the program closes its window if it still runs).
  void end_session();
  // The exit code of the program, once it ended on its own; -1000 on time-out.
  int wait_exit(int timeout_ms);
  // "runs (process N)" or "ended with code C", for failure messages.
  std::string program_state() const;
  // The program's process id (0 before it started).
  int program_pid() const;
  // Sends the program a signal; false when it has no process id yet (never a group, never every
  // process) or the signal could not be sent.
  bool signal_program(int number) const;
  // What the program wrote to its standard output and error (with automation on, also the
  // page's console messages).
  std::string log() const;
  // The page's console errors in that output, a line each; empty when there were none.
  std::string console_errors() const;
  // The session path ("/element/<id>") of the element `css` selects, empty when there is none.
  std::string element(const std::string& css);
  // A WebDriver click on that element (scrolled into view, real pointer input); false when absent.
  bool click(const std::string& css);
  // Types `text` into that element as keystrokes; false when absent.
  bool type_into(const std::string& css, const std::string& text);
  // When the launcher started the program, in milliseconds since the Unix epoch.
  double process_start_epoch_ms() const;
  // The run's folder: data folders, launcher, log.
  const std::filesystem::path& folder() const { return dir_.path(); }
  // The program's home, unless extra_env named another, and the default clips folder in it.
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path clips_folder() const { return home() / "Videos" / "InstantReplays"; }

 private:
  TempDir dir_;
  std::filesystem::path binary_;
  WebDriver driver_;
  std::string session_;
};

}  // namespace pelko::testing
