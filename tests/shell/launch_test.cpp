// The real executable on a private X server with a window manager: the window each launch mode
// shows, the splash's hand-over and early close, the uninstall run, the removal of update
// leftovers, local storage across runs, and WebKit automation for later page tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "program_copy.h"
#include "webdriver.h"

namespace fs = std::filesystem;
using namespace pelko::testing;
using nlohmann::json;

namespace {

class Launch : public ProgramCopy {};

}  // namespace

TEST_F(Launch, SkipUpdateShowsMainAt1360x860AndRemovesLeftovers) {
  std::ofstream(dir_ / "pelko.old") << "old";
  std::ofstream(dir_ / "pelko.new") << "new";
  ChildProcess pelko = start({"--skip-update"});
  XWindow main = wait_for_window(pelko, 1360, 860);
  EXPECT_EQ(main.name, "Pelko");
  EXPECT_FALSE(fs::exists(dir_ / "pelko.old"));
  EXPECT_FALSE(fs::exists(dir_ / "pelko.new"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "com.pelko.studio"));  // the web view's data folder

  // A picture of the running main window, kept for the CI run. The page has painted once its
  // text and background scene give more colours than the few a blank view or a bare frame has.
  const char* artifacts = std::getenv("PELKO_ARTIFACTS");
  fs::path shot = fs::path(artifacts && *artifacts ? artifacts : dir_.path().c_str()) / "shell-main-window.png";
  fs::create_directories(shot.parent_path());
  std::string centre_and_colours;
  EXPECT_TRUE(wait_until(
      [&] {
        run_capture({"import", "-window", main.id, shot.string()});
        centre_and_colours = run_capture({"convert", shot.string(), "-format", "%[pixel:p{680,430}] %k", "info:"});
        std::istringstream in(centre_and_colours);
        std::string centre;
        int colours = 0;
        in >> centre >> colours;
        return !centre.empty() && colours > 8;
      },
      30000))
      << "the page never painted: " << centre_and_colours;
  std::cout << "screenshot of the main window: " << shot.string() << std::endl;

  // Closing the last window ends the program.
  close_with_window_manager(main);
  EXPECT_EQ(pelko.wait_exit(30000), 0) << log();
}

TEST_F(Launch, NormalStartShowsOnlyTheSplashThenHandsOver) {
  ChildProcess pelko = start({});
  XWindow splash = wait_for_window(pelko, 340, 390);
  EXPECT_EQ(splash.name, "Pelko");
  // Centred on the 1920x1080 screen, always on top, without a frame.
  EXPECT_NEAR(splash.x, (1920 - 340) / 2, 40);
  EXPECT_NEAR(splash.y, (1080 - 390) / 2, 40);
  EXPECT_NE(run_capture({"xprop", "-id", splash.id, "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE"), std::string::npos);
  // The splash page finds no update service in this build and hands over to main.
  XWindow main = wait_for_window(pelko, 1360, 860);
  EXPECT_TRUE(pelko.running());
  close_with_window_manager(main);
  EXPECT_EQ(pelko.wait_exit(30000), 0) << log();
}

// The first window of a start, closed through the window manager before anything else happens:
// the program ends with 0.
TEST_F(Launch, ClosingTheFirstWindowExitsWithZero) {
  struct Case {
    std::vector<std::string> args;
    int width, height;
    const char* title;
  };
  const Case cases[] = {
      {{}, 340, 390, "Pelko"},                   // the splash, before it hands over
      {{"--setup"}, 476, 596, "Install Pelko"},  // the installer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ChildProcess pelko = start(c.args);
    XWindow first = wait_for_window(pelko, c.width, c.height);
    EXPECT_EQ(first.name, c.title);
    close_with_window_manager(first);
    EXPECT_EQ(pelko.wait_exit(30000), 0) << log();
  }
}

TEST_F(Launch, UninstallExitsWithoutAWindowAndLeavesLeftoversAlone) {
  std::ofstream(dir_ / "pelko.old") << "old";
  ChildProcess pelko = start({"--uninstall", "--skip-update"});
  EXPECT_EQ(pelko.wait_exit(30000), 0) << log();
  EXPECT_TRUE(fs::exists(dir_ / "pelko.old"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "com.pelko.studio"));  // no web view was ever built
}

TEST_F(Launch, WithoutADisplayItSaysSoInOneLine) {
  std::vector<std::string> no_display = env();
  no_display.insert(no_display.end(), {"DISPLAY=", "WAYLAND_DISPLAY="});
  int code = 0;
  const std::string out =
      run_capture({"sh", "-c", "exec \"$0\" --skip-update 2>&1", exe_.string()}, &code, no_display);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "error while running Pelko application: GTK could not be initialised (no display?)\n");
}

TEST_F(Launch, WebDriverDrivesTheMainWindow) {
  WebDriver driver(env());
  ASSERT_TRUE(driver.ready());
  const std::string session = driver.start_session(exe_, {"--skip-update"});
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(driver.request("GET", "/session/" + session + "/title")["value"], "Pelko");
  EXPECT_EQ(driver.run_script(session, "return typeof window.__pelkoShell.commands.invoke;"), "function");
  driver.request("DELETE", "/session/" + session);
}

TEST_F(Launch, LocalStorageOutlivesTheProcess) {
  WebDriver driver(env());
  ASSERT_TRUE(driver.ready());
  const std::string value = "kept " + std::to_string(::getpid());
  const std::string first = driver.start_session(exe_, {"--skip-update"});
  ASSERT_FALSE(first.empty());
  driver.run_script(first, "localStorage.setItem('replay_prefs_v3', " + json(value).dump() + "); return true;");
  // Closed as the title bar's button closes it: the last window goes and the program ends.
  driver.run_script(first, "window.__pelkoShell.window.current.close(); return true;");
  EXPECT_TRUE(wait_until([&] { return !program_running(exe_); }, 30000));
  driver.request("DELETE", "/session/" + first);

  const std::string second = driver.start_session(exe_, {"--skip-update"});
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(driver.run_script(second, "return localStorage.getItem('replay_prefs_v3');"), value);
  driver.request("DELETE", "/session/" + second);
}
