// One Pelko per user, with the real executable on the private X server and its window manager: a
// second start brings the first copy's main window forward (shown, un-minimised, active, focused)
// and ends within 2 s; a start after the first copy was killed opens normally; starts at the same
// moment leave one copy; the installer's window and the uninstaller are never held back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "program_copy.h"
#include "timed_check.h"

namespace fs = std::filesystem;
using namespace pelko::testing;

namespace {

using Clock = std::chrono::steady_clock;

// How long a second start may take to hand its launch over and end: 216-232 ms here. A start whose
// request the running copy cannot read (its line never ended) tries again until its 20 s are up.
// worst of 20 runs alone: <TBD>; the fault: 10.0 s, not ended in the 10 s waited (the request
// line never ended)
constexpr auto kHandOverLimit = std::chrono::seconds(2);

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string active_window() { return trimmed(run_capture({"xdotool", "getactivewindow"})); }
std::string focused_window() { return trimmed(run_capture({"xdotool", "getwindowfocus"})); }
std::string window_state(const XWindow& window) { return run_capture({"xprop", "-id", window.id, "_NET_WM_STATE"}); }

class OneCopy : public ProgramCopy {
 protected:
  void SetUp() override {
    ProgramCopy::SetUp();
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir_ / "home");
    more_env_ = {"XDG_RUNTIME_DIR=" + (dir_ / "run").string(), "HOME=" + (dir_ / "home").string(),
                 "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
  }

  // A start that should hand its launch over: it ends with 0 within the limit.
  void expect_hand_over(std::vector<std::string> args) {
    const auto started = Clock::now();
    ChildProcess second = start(args);
    const int code = second.wait_exit(10000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(code, 0) << log();
    EXPECT_TRUE(timed_check("second start handed its launch over and ended", static_cast<double>(took.count()), "ms",
                            static_cast<double>(std::chrono::milliseconds(kHandOverLimit).count())));
  }
};

}  // namespace

TEST_F(OneCopy, ASecondStartBringsTheFirstWindowForwardAndEnds) {
  ChildProcess first = start({"--skip-update"});
  const XWindow main = wait_for_window(first, 1360, 860);
  ChildProcess other({PELKO_STAND_IN_GAME, "--title", "Another Program", "--colour", "#204080", "--geometry",
                      "900x700+40+40"});
  std::string other_id;
  ASSERT_TRUE(wait_until([&] {
    other_id = trimmed(run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Another Program$"}));
    return !other_id.empty();
  }));
  // Each way the windowed program is started, with its window minimised and another in front.
  const std::vector<std::vector<std::string>> second_starts = {{"--skip-update"}, {}, {"--just-updated"}};
  for (const auto& args : second_starts) {
    SCOPED_TRACE(args.empty() ? "a normal start" : args[0]);
    run_capture({"xdotool", "windowminimize", "--sync", main.id});
    run_capture({"xdotool", "windowactivate", "--sync", other_id});
    ASSERT_FALSE(x_window_info(main.id).viewable);
    ASSERT_EQ(active_window(), other_id);

    expect_hand_over(args);
    EXPECT_TRUE(wait_until([&] { return x_window_info(main.id).viewable && active_window() == main.id; }))
        << "active: " << active_window() << ", main: " << main.id << "\n" << log();
    EXPECT_EQ(focused_window(), main.id);
    EXPECT_EQ(window_state(main).find("_NET_WM_STATE_HIDDEN"), std::string::npos) << window_state(main);
    EXPECT_EQ(program_processes(exe_), std::vector<int>{first.pid()});
    EXPECT_EQ(visible_windows(first.pid()).size(), 1u) << "only the main window, no splash";
  }
  EXPECT_TRUE(first.running());
  close_with_window_manager(main);
  EXPECT_EQ(first.wait_exit(30000), 0) << log();
}

TEST_F(OneCopy, AStartAfterTheFirstCopyWasKilledOpensNormally) {
  ChildProcess first = start({"--skip-update"});
  wait_for_window(first, 1360, 860);
  ASSERT_TRUE(first.send_signal(SIGKILL));
  ASSERT_EQ(first.wait_exit(10000), -SIGKILL);
  ASSERT_TRUE(wait_until([&] { return !program_running(exe_); })) << "its web processes outlived it";

  ChildProcess second = start({"--skip-update"});
  const XWindow main = wait_for_window(second, 1360, 860);
  // It is the running copy now: the next start hands over to it.
  expect_hand_over({"--skip-update"});
  EXPECT_EQ(program_processes(exe_), std::vector<int>{second.pid()});
  close_with_window_manager(main);
  EXPECT_EQ(second.wait_exit(30000), 0) << log();
}

TEST_F(OneCopy, StartsAtTheSameMomentLeaveOneCopy) {
  std::vector<ChildProcess> starts;
  for (int i = 0; i < 4; ++i) starts.push_back(start({"--skip-update"}));
  ASSERT_TRUE(wait_until([&] { return program_processes(exe_).size() == 1; }, 60000)) << log();
  const int running = program_processes(exe_)[0];
  for (ChildProcess& s : starts) {
    if (s.pid() == running) {
      wait_for_window(s, 1360, 860);
    } else {
      EXPECT_EQ(s.wait_exit(10000), 0) << log();
    }
  }
  EXPECT_EQ(program_processes(exe_), std::vector<int>{running});
}

TEST_F(OneCopy, TheInstallerAndTheUninstallerAreNeverHeldBack) {
  ChildProcess first = start({"--skip-update"});
  const XWindow main = wait_for_window(first, 1360, 860);

  ChildProcess installer = start({"--setup"});
  const XWindow installer_window = wait_for_window(installer, 476, 596);
  EXPECT_EQ(installer_window.name, "Install Pelko");
  close_with_window_manager(installer_window);
  EXPECT_EQ(installer.wait_exit(30000), 0) << log();

  // This copy is not the installed one, so the uninstaller leaves it running.
  int code = -1;
  const std::string note = run_capture({exe_.string(), "--uninstall"}, &code, env());
  EXPECT_EQ(code, 0);
  EXPECT_NE(note.find("Pelko was uninstalled"), std::string::npos) << note;

  EXPECT_EQ(program_processes(exe_), std::vector<int>{first.pid()});
  close_with_window_manager(main);
  EXPECT_EQ(first.wait_exit(30000), 0) << log();
}
