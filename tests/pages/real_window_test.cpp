// The main page in the real program's window (WebKitGTK under WebKitWebDriver, private X server)
// on the real back end: it boots to its end without page errors, the hotkeys it stored are the
// ones the back end holds after the next start, and its close button ends the program.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "services.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;

namespace {

// Console lines of the page that report errors (uncaught exceptions among them).
std::string page_errors(const std::string& log) {
  std::istringstream in(log);
  std::string errors;
  for (std::string line; std::getline(in, line);) {
    // "CONSOLE ERROR text", "file:line:col: CONSOLE JS ERROR Error: text", "CONSOLE JS ERROR
    // Unhandled Promise Rejection: text"
    if (line.find("CONSOLE") != std::string::npos && line.find("ERROR") != std::string::npos) errors += line + "\n";
  }
  return errors;
}

const char* kInvokeScript = R"(
  const done = arguments[arguments.length - 1];
  window.__pelkoShell.commands.invoke(%NAME%).then((value) => done({ value }), (error) => done({ error: String(error) }));
)";

json invoke(RealWindow& window, const std::string& name) {
  std::string script = kInvokeScript;
  script.replace(script.find("%NAME%"), 6, json(name).dump());
  return window.run_async_script(script);
}

const json kStoredHotkeys = {
    {"clip_bindings",
     {{{"chord", {{"alt", false}, {"ctrl", true}, {"shift", false}, {"code", "KeyJ"}}}, {"duration_secs", 45}},
      {{"chord", {{"alt", true}, {"ctrl", false}, {"shift", true}, {"code", "F7"}}}, {"duration_secs", 90}}}},
    {"toggle_recording", {{"alt", false}, {"ctrl", true}, {"shift", true}, {"code", "KeyR"}}},
    {"toggle_overlay", {{"alt", true}, {"ctrl", false}, {"shift", false}, {"code", "Backquote"}}},
};

}  // namespace

TEST(RealWindowMainPage, BootsOnTheRealBackEndAndPushesTheStoredHotkeys) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);

  // First run: the page boots on empty storage; the test stores hotkeys and closes the window.
  ASSERT_TRUE(window.start()) << window.log();
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  json prefs = {{"hotkeys", kStoredHotkeys}};
  window.run_script("localStorage.setItem('replay_prefs_v3', " + json(prefs.dump()).dump() + "); return true;");
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  window.end_session();

  // Second run: what the page pushed at load is what the back end answers.
  ASSERT_TRUE(window.start()) << window.log();
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  EXPECT_EQ(invoke(window, "get_hotkey_settings"), json({{"value", kStoredHotkeys}}));
  EXPECT_EQ(window.run_script("return document.body.classList.contains('auth-locked');"), false);
  const auto shot = window.screenshot("pages-main-real-window");
  std::cout << "screenshot of the main page in the real window: " << shot.string() << std::endl;
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  EXPECT_EQ(page_errors(window.log()), "") << window.log();
}
