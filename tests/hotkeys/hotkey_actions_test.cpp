// Hotkey actions and the active-game watcher, on the scripted engine parts and a scripted desktop.
#include "replay/hotkey_actions/hotkey_actions.h"

#include <gtest/gtest.h>

#include "../replay/replay_engine_fixture.h"
#include "overlay/overlay.h"
#include "platform/fake/capture/scripted_desktop.h"

namespace pelko::replay {
namespace {

using namespace std::chrono_literals;
using platform::fake::ScriptedDesktop;
using testing::error_of;
using testing::run;
using testing::wait_until;

// Any distinct non-zero values will do. Zero is kept free because the tests use it for no window
// in front and for a null binding.
constexpr platform::WindowHandle kGame = 0x100, kOtherGame = 0x200, kEditor = 0x300;

// Two games and a small editor window on one monitor.
ScriptedDesktop game_desktop() {
  ScriptedDesktop d;
  d.monitor_list = {ScriptedDesktop::primary_monitor()};
  // Each window names its process by id, and the process list below is keyed by that id, so window
  // 0x100 leads through 500 to cs2.exe. A window added here needs a process entry as well.
  d.window_list = {{kGame, 500, "Counter-Strike 2"}, {kOtherGame, 501, "Minecraft"}, {kEditor, 502, "notes"}};
  d.process_list[500] = {"C:\\Games\\cs2.exe", "cs2.exe"};
  d.process_list[501] = {"C:\\Games\\javaw.exe", "javaw.exe"};
  d.process_list[502] = {"C:\\Tools\\notepad.exe", "notepad.exe"};
  return d;
}

struct HotkeyActionsTest : ::testing::Test {
  // Runs after the members are built, so both the app and the engine state exist by now. The
  // actions are given only the app and the desktop, so they must reach the engine through what is
  // registered here.
  HotkeyActionsTest() { app.manage(engine.state); }

  // The shell's event list keeps growing through a test, so callers pass how many events they have
  // already checked. That number must not exceed the size of the list.
  std::vector<platform::HeadlessShell::Event> events_after(std::size_t seen) const {
    auto all = engine.shell->events();
    return {all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()};
  }
  void act(HotkeyAction action) { run(handle_hotkey_action(app, action, desktop)); }
  // The one scripted desktop fills both desktop parameters, so windows and processes come from the
  // same picture.
  void check() { run(check_active_game(app, desktop, desktop)); }
  // Differs from the fixture's configuration only in its target, which follows the active game and
  // names no window yet.
  core::ReplayConfig active_game_config() const {
    auto c = engine.config();
    c.target.kind = core::CaptureTarget::ActiveGame{};
    return c;
  }

  // Must stay declared before the app, whose initialiser reads the engine's shell.
  testing::ReplayEngineFixture engine;
  platform::AppHandle app{engine.shell};
  ScriptedDesktop desktop = game_desktop();
};

TEST_F(HotkeyActionsTest, ClipHotkeyAnnouncesTheClipOrTheStoppedEngine) {
  act(SaveClip{10});
  auto events = events_after(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "replay-error");
  EXPECT_EQ(events[0].payload_json, "\"Replay engine is not running\"");

  run(engine.state->start(engine.config(), std::nullopt, true));
  // A clip needs encoded frames, so the second press waits for media. Otherwise it could be
  // refused for a reason this test is not about.
  ASSERT_TRUE(engine.wait_for_media(12));
  act(SaveClip{10});
  // Skips the error checked above. Exactly one event is left, so starting the engine announced
  // nothing itself.
  events = events_after(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "replay-saved");
  // The payload is a JSON string, so it is parsed to remove the quotes and escapes before it is
  // used as a path.
  const auto path = core::Json::parse(events[0].payload_json).get<std::string>();
  EXPECT_NE(std::filesystem::path(path).filename().string().find("Clip_10s_"), std::string::npos) << path;
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(engine.state->status().last_saved_path, path);
  EXPECT_EQ(engine.chimes, 1);
}

TEST_F(HotkeyActionsTest, RecordingHotkeyStartsAStoppedEngineAndSecondPressSavesAndStopsIt) {
  auto record = engine.config("recordings");
  // The second configuration is the recording's. Its own directory lets the test tell below which
  // of the two the hotkey used.
  engine.state->set_profile_configs(engine.config(), record);
  act(ToggleRecording{});
  auto events = events_after(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "recording-started");
  EXPECT_EQ(events[0].payload_json, "null");
  EXPECT_TRUE(engine.state->status().recording_active);

  ASSERT_TRUE(engine.wait_for_media(3));
  act(ToggleRecording{});
  events = events_after(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "replay-saved");
  const std::filesystem::path path = core::Json::parse(events[0].payload_json).get<std::string>();
  EXPECT_EQ(path.parent_path(), *record.output_directory);
  EXPECT_TRUE(path.filename().string().starts_with("Recording_")) << path;
  // The recording had started the engine itself, so ending the recording stops the engine too.
  EXPECT_FALSE(engine.state->status().running);
  EXPECT_EQ(engine.chimes, 0);  // recordings never chime
}

TEST_F(HotkeyActionsTest, OverlayHotkeyShowsInteractiveOrHidesAndNeedsTheOverlayState) {
  act(ToggleOverlay{});  // no overlay registered: nothing at all
  EXPECT_TRUE(events_after(0).empty());
  EXPECT_FALSE(engine.shell->window("overlay"));

  auto overlay = overlay::new_overlay_state(discord::start_discord_rpc());
  app.manage(overlay);
  desktop.foreground = kGame;
  struct Step {
    bool visible, interactive;  // before the press
    bool shown_after;
  } steps[] = {{false, false, true}, {true, true, false}, {true, false, true}};
  // Only an overlay that is both visible and interactive is hidden. One that is visible but not
  // interactive becomes interactive on the press, as the last row shows.
  for (const auto& s : steps) {
    // Sets just the flags. The shell's window keeps whatever the previous press left, so the check
    // on it below shows that the press really moved it.
    overlay->visible = s.visible;
    overlay->interactive = s.interactive;
    act(ToggleOverlay{});
    EXPECT_EQ(overlay->visible.load(), s.shown_after);
    EXPECT_EQ(overlay->interactive.load(), s.shown_after);
    EXPECT_EQ(engine.shell->window("overlay")->visible, s.shown_after);
    EXPECT_EQ(engine.shell->events().back().name, "overlay-state");
  }
}

TEST_F(HotkeyActionsTest, ActionsRunOneAfterAnotherInTheOrderSent) {
  auto channel = std::make_shared<HotkeyActionChannel>();
  engine.state->set_profile_configs(engine.config(), engine.config("recordings"));
  channel->try_send(SaveClip{30});
  channel->try_send(ToggleRecording{});
  channel->try_send(SaveClip{30});
  // Closing before the loop runs keeps the three queued actions and lets the loop end after them.
  // With the channel left open, the call below would not return.
  channel->close();
  run(run_hotkey_actions(app, channel));  // returns once the channel is closed and drained
  const auto events = events_after(0);
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.name);
  ASSERT_EQ(names.size(), 3u);
  // The first clip must fail because the recording that starts the engine is queued behind it.
  // Actions run out of order would change this sequence.
  EXPECT_EQ(names[0], "replay-error");
  EXPECT_EQ(names[1], "recording-started");
  // The second clip found the engine the recording had started: it is saved, or, on a machine
  // slow to encode the first frame, refused for want of frames, never for a stopped engine.
  if (names[2] == "replay-error") {
    EXPECT_NE(events[2].payload_json, "\"Replay engine is not running\"");
  } else {
    EXPECT_EQ(names[2], "replay-saved");
  }
}

// Where the watcher moves the capture, for each foreground window and bound game.
TEST(ActiveGameRebind, FollowsTheGameInFrontAndLetsGoOfAClosedOne) {
  // Two results that are no game's handle: kKeep means the capture stays as it is, kNoGame means
  // it lets go of its game and waits.
  constexpr platform::WindowHandle kKeep = ~0ull, kNoGame = 0;
  struct Case {
    const char* what;
    platform::WindowHandle foreground;
    std::optional<platform::WindowHandle> bound;
    bool bound_closed;
    platform::WindowHandle expected;  // kKeep, kNoGame, or the game to bind
  } cases[] = {
      {"a game comes to the front of a waiting capture", kGame, std::nullopt, false, kGame},
      {"the bound game is in front", kGame, kGame, false, kKeep},
      {"another game comes to the front", kOtherGame, kGame, false, kOtherGame},
      {"a game replaces a closed one", kOtherGame, kGame, true, kOtherGame},
      {"editor in front, bound game still open", kEditor, kGame, false, kKeep},
      {"editor in front, bound game closed", kEditor, kGame, true, kNoGame},
      {"desktop in front, bound game closed", 0, kGame, true, kNoGame},
      {"editor in front, bound to a null handle", kEditor, 0, false, kNoGame},
      {"editor in front, nothing bound", kEditor, std::nullopt, false, kKeep},
  };
  // Each row gets its own desktop, because closing a game erases its window from the list.
  for (const auto& c : cases) {
    auto desktop = game_desktop();
    desktop.foreground = c.foreground;
    // A closed game is one whose window is gone from the list. The handle is read without a check,
    // so a row with bound_closed set must also have a bound window.
    if (c.bound_closed) std::erase_if(desktop.window_list, [&](const auto& w) { return w.handle == *c.bound; });
    // The result is an optional inside an optional. An empty outer one means no change, and a
    // filled outer one with an empty inner one means release the game. With the editor in front
    // and the bound game closed the result is the latter, which the next line turns into kNoGame.
    // A null handle is in no window list, so it is released in the same way.
    const auto target = active_game_rebind_target(desktop, desktop, c.bound);
    const platform::WindowHandle got = !target ? kKeep : *target ? (*target)->window : kNoGame;
    EXPECT_EQ(got, c.expected) << c.what;
    if (target && *target) {
      EXPECT_FALSE((*target)->display_name.empty()) << c.what;
    }
  }
}

TEST_F(HotkeyActionsTest, WatcherRestartsOnlyARunningActiveGameEngine) {
  // A reference to the live counter, which runs over the whole test. A check that leaves the
  // capture alone leaves the number as it was.
  auto& started = engine.parts->stats().captures_started;
  desktop.foreground = kGame;
  check();  // stopped: never started by the watcher
  EXPECT_FALSE(engine.state->status().running);

  run(engine.state->start(engine.config(), std::nullopt, true));  // the primary monitor
  check();
  // A game is in front, yet the capture of the primary monitor is not restarted, since only an
  // active-game target follows games.
  EXPECT_EQ(started.load(), 1);

  run(engine.state->stop());
  run(engine.state->start(active_game_config(), std::nullopt, true));
  check();  // bound to the game in front
  // One start for the monitor, one for the active-game engine before it had a game, and one for
  // the restart bound to the game.
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(engine.state->captured_game_window(), kGame);
  check();  // already there
  EXPECT_EQ(started.load(), 3);

  desktop.foreground = kEditor;
  std::erase_if(desktop.window_list, [](const auto& w) { return w.handle == kGame; });
  check();  // the game closed: wait for the next one
  EXPECT_EQ(started.load(), 4);
  EXPECT_TRUE(engine.state->status().running);
  EXPECT_EQ(engine.state->captured_game_window(), std::nullopt);

  // Set by hand to stand for a rebind under way. The other game in front would otherwise move the
  // capture, so an unchanged count shows that the flag held it back.
  engine.state->rebind_in_progress() = true;  // another rebind runs: this check gives up
  desktop.foreground = kOtherGame;
  check();
  EXPECT_EQ(started.load(), 4);
  // Must be cleared before the next check, or that check would give up because of the flag and
  // prove nothing about recordings.
  engine.state->rebind_in_progress() = false;

  // The count stays at 4 through this call as well, so the recording joins the running capture
  // instead of starting another.
  run(engine.state->start_recording(active_game_config()));  // a recording is never disturbed
  check();
  EXPECT_EQ(started.load(), 4);
  EXPECT_TRUE(engine.state->status().recording_active);
}

TEST_F(HotkeyActionsTest, FailedRebindFallsBackAndAFailedFallbackLeavesTheEngineStopped) {
  run(engine.state->start(active_game_config(), std::nullopt, true));
  // The script is changed only after a successful start, so the engine is running when its next
  // captures begin to fail.
  auto script = engine.parts->script();
  script.capture_error = ReplayError::capture_failed("no window");
  engine.parts->set_script(script);
  desktop.foreground = kGame;
  check();  // bound to the game: fails; without a game: fails too
  // The count includes failed attempts: the first start, the try with the game and the fallback
  // without it make 3.
  EXPECT_EQ(engine.parts->stats().captures_started.load(), 3);
  EXPECT_FALSE(engine.state->status().running);
  // The flag must be released on the failure path too, or every later check would give up.
  EXPECT_FALSE(engine.state->rebind_in_progress().load());
  check();  // a stopped engine is left alone
  EXPECT_EQ(engine.parts->stats().captures_started.load(), 3);
}

}  // namespace
}  // namespace pelko::replay
