/*
 * Checks how the game watcher names the window in front and when it reacts to it. A table test
 * calls the classification directly with one scripted window per row. The fixture runs the whole
 * watcher against a scripted desktop, a headless shell and a clock that moves only when the test
 * steps it. A scenario sets the foreground window, steps to the time of the next check, then
 * counts the show events the shell recorded. Settings and replay callbacks have to be in place
 * before the watcher reads them, so scenarios that need special ones change them before start().
 */
#include "overlay/game_watcher.h"

#include <gtest/gtest.h>

#include "platform/fake/capture/scripted_desktop.h"
#include "platform/headless_shell.h"
#include "replay/capture/game_windows.h"
#include "stepped_clock.h"

namespace pelko::overlay {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using platform::fake::ScriptedDesktop;
using platform::fake::ScriptedWindow;

constexpr Rect kMonitor{0, 0, 1920, 1080};

// The sizes are pinned, so adding or removing a table row means changing the number here too.
TEST(GameWatcherTables, TwentyThreeRowsEach) {
  EXPECT_EQ(kSkippedExecutables.size(), 23U);
  EXPECT_EQ(kKnownGames.size(), 23U);
}

// Rows that differ in one detail mark the edges of a rule. A width of 1919 no longer covers the
// 1920 monitor, so an unknown program there is no game. Titles are trimmed: "  My Game " is
// reported as "My Game", and a title of blanks only gives no game even for cs2.exe.
TEST(GameWatcherClassification, Rows) {
  const core::CaptureTarget monitor_target;
  const core::CaptureTarget notepad_target{core::CaptureTarget::WindowByTitle{"notepad"}};
  const struct {
    const char* what;
    std::optional<std::string> image;  // nullopt: the process cannot be inspected
    std::string title;
    Rect rect;
    // A reference to one of the two targets declared above, which outlive the table.
    const core::CaptureTarget& target;
    std::optional<std::string> expected;
  } rows[] = {
      {"a known exe", "/opt/roblox/RobloxPlayerBeta.exe", "Roblox", {0, 0, 800, 600}, monitor_target, "Roblox"},
      {"bg3 under Wine", R"(C:\Games\bg3_dx11.exe)", "BG3", {0, 0, 800, 600}, monitor_target, "Baldur's Gate 3"},
      {"javaw", "/usr/lib/jvm/bin/javaw.exe", "Launcher", {0, 0, 800, 600}, monitor_target, "Minecraft"},
      {"Wine path", R"(C:\Games\CS2.exe)", "Counter-Strike 2", {0, 0, 800, 600}, monitor_target,
       "Counter-Strike 2"},
      {"native cs2", "/home/u/.steam/game/bin/linuxsteamrt64/cs2", "cs2", {0, 0, 800, 600}, monitor_target,
       "Counter-Strike 2"},
      {"a game's name inside a longer word", R"(C:\Games\xcs2.exe)", "Launcher", {0, 0, 800, 600},
       monitor_target, std::nullopt},
      {"a number ends a word", R"(C:\Games\cs2launcher.exe)", "Launcher", {0, 0, 800, 600}, monitor_target,
       "Counter-Strike 2"},
      {"a game's name as a word", R"(C:\Games\cs2_launcher.exe)", "Launcher", {0, 0, 800, 600}, monitor_target,
       "Counter-Strike 2"},
      {"the skip list", R"(C:\Program Files\Google\chrome.exe)", "Video", kMonitor, monitor_target, std::nullopt},
      {"native firefox", "/usr/lib/firefox/firefox", "Video - Firefox", kMonitor, monitor_target, std::nullopt},
      {"native code", "/usr/share/code/code", "cod notes - Code", kMonitor, monitor_target, std::nullopt},
      {"the title rule beats the skip list", R"(C:\Windows\notepad.exe)", "notes.txt - Notepad", {0, 0, 800, 600},
       notepad_target, "notes.txt - Notepad"},
      {"covering its monitor", "/usr/bin/somegame", "  My Game ", kMonitor, monitor_target, "My Game"},
      {"one pixel narrower", "/usr/bin/somegame", "My Game", {0, 0, 1919, 1080}, monitor_target, std::nullopt},
      {"unreadable exe, covering", std::nullopt, "Secret Game", {0, 0, 1920, 1080}, monitor_target, "Secret Game"},
      {"unreadable exe, smaller", std::nullopt, "Secret Game", {0, 0, 1280, 720}, monitor_target, std::nullopt},
      {"an empty title", R"(C:\Games\cs2.exe)", " \t ", kMonitor, monitor_target, std::nullopt},
  };
  for (const auto& row : rows) {
    ScriptedDesktop desktop;
    desktop.monitor_list = {ScriptedDesktop::primary_monitor()};
    desktop.window_list = {ScriptedWindow{.handle = 5, .pid = 50, .title = row.title, .rect = row.rect}};
    // Without an image the process gets no entry, so its name becomes the empty string and only
    // the size of the window can make it a game.
    if (row.image) desktop.process_list[50] = {row.image, std::nullopt};
    const auto exe = capture::process_exe_name(desktop, 50).value_or("");
    EXPECT_EQ(classify_foreground_window(desktop, 5, exe, row.target), row.expected) << row.what;
  }
}

// The watcher on a scripted desktop, the headless shell and a clock the test steps.
class GameWatcherTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kOwnPid = 1;
  // The first two windows belong to the same process, so a test can change the window in front
  // without changing the game.
  static constexpr platform::WindowHandle kGame = 10, kGameOther = 11, kTerminal = 20, kOurWindow = 30;

  GameWatcherTest() {
    desktop.own_pid = kOwnPid;
    desktop.monitor_list = {ScriptedDesktop::primary_monitor()};
    desktop.window_list = {
        {.handle = kGame, .pid = 100, .title = "Counter-Strike 2", .rect = kMonitor},
        {.handle = kGameOther, .pid = 100, .title = "Counter-Strike 2 Settings", .rect = Rect{0, 0, 640, 480}},
        {.handle = kTerminal, .pid = 200, .title = "Terminal", .rect = Rect{0, 0, 640, 480}},
        {.handle = kOurWindow, .pid = kOwnPid, .title = "Pelko", .rect = Rect{0, 0, 640, 480}},
    };
    desktop.process_list[100] = {"/games/cs2", std::nullopt};
    desktop.process_list[200] = {"/usr/bin/xterm", std::nullopt};
    desktop.process_list[kOwnPid] = {"/opt/pelko/pelko", std::nullopt};
    OverlayConfig config;
    // Off here so that only the tests about starting the engine see a start; they turn it on
    // before the watcher runs.
    config.auto_arm_buffer = false;
    config.toast_duration_secs = 20;  // no auto-hide inside these scenarios
    overlay->set_config(config);
    register_replay();
  }
  ~GameWatcherTest() override {
    // Done in the destructor's body, while all members still exist. The callbacks handed to app
    // hold `this`, and members declared after app, such as running, are destroyed before app
    // itself.
    app.release_states();
  }

  void register_replay() {
    ReplayReadout readout;
    readout.status = [this] {
      replay::ReplayStatus status;
      // Read at each call, so the watcher sees the engine as running once a scripted start has
      // finished.
      status.running = running.load();
      return status;
    };
    readout.hotkey_settings = [] { return core::HotkeySettings{}; };
    app.manage(std::make_shared<ReplayReadout>(std::move(readout)));
    ReplayArming arming;
    arming.capture_target = [] { return core::CaptureTarget{}; };
    arming.start_with_clip_profile = [this]() -> asio::awaitable<void> {
      ++starts;
      // A slow start sleeps on the stepped clock, so it counts as a sleeper while the watcher
      // waits for it. With start_takes at 0 it finishes without sleeping.
      if (start_takes > 0s) co_await wait_until(clock, clock.now() + start_takes);
      running = true;
    };
    app.manage(std::make_shared<ReplayArming>(std::move(arming)));
  }

  void start() {
    // The scripted desktop is passed twice because it serves as both the windows and the
    // processes.
    spawn_game_watcher(app, overlay, desktop, desktop, clock);
    ASSERT_TRUE(clock.settle(1));
  }
  // Moves the clock to `at` and waits until the given number of tasks sleep again.
  void step(std::chrono::milliseconds at, std::size_t sleepers) {
    // The time is absolute, not a distance from the last step. One sleeper is the watcher, or the
    // start it waits for, and each toast shown adds one for its auto-hide: two after the first
    // show, three after the second.
    clock.advance_to(at);
    ASSERT_TRUE(clock.settle(sleepers)) << "at " << at.count() << " ms";
  }
  // Counts over the whole test, since the shell keeps its events; events that do not make the
  // overlay visible are left out.
  std::size_t shows() const {
    std::size_t count = 0;
    for (const auto& event : shell->events()) {
      if (core::Json::parse(event.payload_json)["visible"] == true) ++count;
    }
    return count;
  }

  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app{shell};
  ScriptedDesktop desktop;
  // Declared before overlay, whose initialiser uses both desktop and clock: members are
  // initialised in the order of declaration.
  testing::SteppedClock& clock = testing::SteppedClock::make();
  std::shared_ptr<OverlayShared> overlay = new_overlay_state(discord::start_discord_rpc(), desktop, clock);
  std::atomic<bool> running{false};
  std::atomic<int> starts{0};
  std::chrono::seconds start_takes{0};
};

// The first tick comes at 800 ms and the check 1400 ms later, so nothing may show at 2199 ms and
// the toast must show at 2200 ms. On the 1920-wide monitor its left edge is 1920 - 348 - 20 =
// 1552.
TEST_F(GameWatcherTest, TheFirstCheckRunsAfterTwoPointTwoSeconds) {
  desktop.foreground = kGame;
  start();
  step(800ms, 1);
  step(2199ms, 1);
  EXPECT_EQ(shows(), 0U);
  step(2200ms, 2);  // the watcher and the toast's auto-hide
  EXPECT_EQ(shows(), 1U);
  EXPECT_EQ(overlay->detected_game(), "Counter-Strike 2");
  EXPECT_FALSE(overlay->interactive);
  EXPECT_EQ(overlay->discord->activity->copy().game, "Counter-Strike 2");
  // Placed on the game's monitor.
  EXPECT_EQ(shell->window("overlay")->placement, (platform::HeadlessShell::Placement{1552, 20, 348, 456}));
}

TEST_F(GameWatcherTest, NothingIsClassifiedWhileDisabled) {
  auto config = overlay->config();
  config.enabled = false;
  overlay->set_config(config);
  desktop.foreground = kGame;
  start();
  // While disabled the watcher ticks every 2.5 s, at 0.8, 3.3, 5.8, 8.3 and 10.8 s, and stays the
  // only sleeper because no toast appears.
  for (int tick = 0; tick <= 4; ++tick) step(800ms + tick * 2500ms, 1);  // up to 10.8 s
  EXPECT_EQ(shows(), 0U);
  EXPECT_EQ(overlay->detected_game(), "Desktop");
  EXPECT_FALSE(overlay->discord->activity->copy().game);

  config.enabled = true;
  overlay->set_config(config);
  step(800ms + 5 * 2500ms, 1);          // the tick after the change reads it: 13.3 s
  step(800ms + 5 * 2500ms + 1400ms, 2);  // and checks 1.4 s later
  EXPECT_EQ(shows(), 1U);
}

// Steps are 1400 ms apart, one check for each change of the foreground. Only a check that finds
// another application lets the same game count as new.
TEST_F(GameWatcherTest, NewGamesCountOnce) {
  desktop.foreground = kGame;
  start();
  step(800ms, 1);
  step(2200ms, 2);
  EXPECT_EQ(shows(), 1U);
  // The same game brings another window to the front: not new.
  desktop.foreground = kGameOther;
  step(3600ms, 2);
  desktop.foreground = kGame;
  step(5000ms, 2);
  EXPECT_EQ(shows(), 1U);
  // Our own window in between: still the same game.
  desktop.foreground = kOurWindow;
  step(6400ms, 2);
  desktop.foreground = kGame;
  step(7800ms, 2);
  EXPECT_EQ(shows(), 1U);
  // Another application in between: the game is new again.
  desktop.foreground = kTerminal;
  step(9200ms, 2);
  desktop.foreground = kGame;
  // Three sleepers: the watcher and two auto-hide timers, as the toast from 2.2 s would hide only
  // at 22.2 s.
  step(10600ms, 3);
  EXPECT_EQ(shows(), 2U);
}

TEST_F(GameWatcherTest, AutoArmStartsAStoppedEngineOnceAndShowsAfterTheStart) {
  auto config = overlay->config();
  config.auto_arm_buffer = true;
  overlay->set_config(config);
  start_takes = 5s;
  desktop.foreground = kGame;
  start();
  step(800ms, 1);
  // The start takes 5 s from the check at 2200 ms, so it ends at 7200 ms. Until then the show is
  // held back and the watcher makes no further check.
  step(2200ms, 1);  // the watcher now waits inside the start
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(shows(), 0U);
  step(7199ms, 1);
  EXPECT_EQ(shows(), 0U);
  step(7200ms, 2);  // started: shown, and the watcher ticks again
  EXPECT_EQ(shows(), 1U);
  EXPECT_TRUE(running);

  // Another game in front while the engine runs: shown, nothing started.
  desktop.foreground = kTerminal;
  step(8600ms, 2);
  desktop.foreground = kGame;
  step(10000ms, 3);
  EXPECT_EQ(shows(), 2U);
  // Still one start, because the status now reports a running engine.
  EXPECT_EQ(starts, 1);
}

TEST_F(GameWatcherTest, AFailedStartStillShowsTheGame) {
  auto config = overlay->config();
  config.auto_arm_buffer = true;
  overlay->set_config(config);
  // Replaces the fixture's callback inside the registered object, before the watcher can call it.
  auto arming = app.try_state<ReplayArming>();
  arming->start_with_clip_profile = [this]() -> asio::awaitable<void> {
    ++starts;
    throw std::runtime_error("no encoder");
    // Never reached, but it makes the lambda a coroutine, so the exception comes out where the
    // start is awaited and not from the call itself.
    co_return;
  };
  desktop.foreground = kGame;
  start();
  step(800ms, 1);
  // Two sleepers show that the watcher outlived the exception and that the toast is up.
  step(2200ms, 2);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(shows(), 1U);
  EXPECT_FALSE(running);
}

}  // namespace
}  // namespace pelko::overlay
