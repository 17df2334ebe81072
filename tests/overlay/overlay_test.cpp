/*
 * Exercises the overlay without a real desktop: reading its settings from JSON, computing where
 * its window goes, and showing, hiding and timing it. The fixture wires one overlay state to a
 * headless shell that records windows and events, a scripted desktop and a clock that tests step
 * by hand. Tests act through direct calls or through commands invoked by name, then compare the
 * overlay's flags, the shell's window record and the emitted events. Order matters in the timed
 * tests: a pending auto-hide must be asleep on the clock before time is advanced.
 */
#include "overlay/overlay.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/command_table.h"
#include "overlay/overlay_commands.h"
#include "platform/fake/capture/scripted_desktop.h"
#include "platform/headless_shell.h"
#include "stepped_clock.h"

namespace pelko::overlay {
namespace {

// Folds both outcomes into one value, so a single table can hold accepted settings and exact error
// texts. Only JsonReadError is turned into text; another exception type would escape and fail the
// test.
std::variant<OverlayConfig, std::string> read_config(const std::string& text) {
  try {
    return core::Json::parse(text).get<OverlayConfig>();
  } catch (const core::JsonReadError& error) {
    return std::string(error.what());
  }
}

// Settings may come as an object or as an array in field order. An object may carry extra keys,
// while an array must have exactly four elements: three and five are refused with different
// messages.
TEST(OverlayConfigReading, NeedsAllFourKeys) {
  using C = OverlayConfig;
  using R = std::variant<OverlayConfig, std::string>;
  // Error texts are compared whole, so they also fix which problem is reported first: with only
  // the corner given, three fields are absent and the message names `enabled`.
  const struct {
    const char* input;
    R expected;
  } cases[] = {
      {R"({"enabled":false,"auto_arm_buffer":true,"corner":"BottomRight",)"
       R"("toast_duration_secs":1000,"extra":[1]})",
       C{false, true, core::OverlayCorner::BottomRight, 1000}},  // clamping is the command's
      {R"([false,true,"TopLeft",9])", C{false, true, core::OverlayCorner::TopLeft, 9}},
      {R"({"enabled":true,"auto_arm_buffer":true,"corner":"BottomLeft","toast_duration_secs":6})",
       std::string("unknown variant `BottomLeft`, expected one of `TopRight`, `TopLeft`, "
                   "`BottomRight`")},
      {R"({"enabled":true,"auto_arm_buffer":true,"corner":"TopRight"})",
       std::string("missing field `toast_duration_secs`")},
      {R"({"corner":"TopRight"})", std::string("missing field `enabled`")},
      {R"({"enabled":true,"auto_arm_buffer":true,"corner":"TopRight","toast_duration_secs":-1})",
       std::string("invalid value: integer `-1`, expected u64")},
      {R"({"enabled":true,"auto_arm_buffer":true,"corner":"TopRight","toast_duration_secs":2.5})",
       std::string("invalid type: floating point `2.5`, expected u64")},
      {R"([false,true,"TopLeft"])",
       std::string("invalid length 3, expected struct OverlayConfig with 4 elements")},
      {R"([false,true,"TopLeft",9,0])",
       std::string("invalid length 5, expected fewer elements in array")},
      {"null", std::string("invalid type: null, expected struct OverlayConfig")},
  };
  for (const auto& c : cases) {
    // Variant equality compares which alternative is held before its content, so an error text
    // cannot pass for a config.
    EXPECT_EQ(read_config(c.input), c.expected) << c.input;
  }
  // The defaults are compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(
      core::OrderedJson(OverlayConfig{}).dump(),
      R"({"enabled":true,"auto_arm_buffer":true,"corner":"TopRight","toast_duration_secs":6})");
}

// The window is 348 by 456 with a margin of 20, so a right corner starts 368 before the right edge
// and a bottom corner 476 above the bottom edge. For the fallback area that gives 1920 - 368 =
// 1552 and 1040 - 476 = 564.
TEST(OverlayPlacement, CornersOfTheWorkArea) {
  using core::OverlayCorner;
  // A Rect holds left, top, right and bottom edges, not a width and height. In the offset case
  // below, the right corner is therefore 3840 - 368 = 3472, and the top is 30 + 20 = 50.
  const platform::Rect wide{0, 0, 2560, 1400};
  const platform::Rect offset{1920, 30, 3840, 1080};  // a second monitor below a top panel
  const struct {
    OverlayCorner corner;
    platform::Rect work;
    std::pair<int, int> expected;
  } cases[] = {
      {OverlayCorner::TopRight, kFallbackWorkArea, {1552, 20}},
      {OverlayCorner::TopLeft, kFallbackWorkArea, {20, 20}},
      {OverlayCorner::BottomRight, kFallbackWorkArea, {1552, 564}},
      {OverlayCorner::BottomRight, wide, {2192, 924}},
      {OverlayCorner::TopRight, offset, {3472, 50}},
      {OverlayCorner::TopLeft, offset, {1940, 50}},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_position(c.corner, c.work), c.expected);
}

// On a scaled display the desktop reports physical pixels and the window is placed in logical
// ones, rounded towards the inside of the work area.
TEST(OverlayPlacement, LogicalRectangles) {
  // Left and top round up, right and bottom round down. At scale 2, 1921 becomes 961 (from 960.5)
  // and 3841 becomes 1920 (from 1920.5). The negative row catches plain integer division, which
  // truncates towards zero: a right edge of -1 must become -1, not 0.
  const struct {
    platform::Rect physical;
    int scale;
    platform::Rect logical;
  } cases[] = {
      {{0, 0, 1920, 1040}, 1, {0, 0, 1920, 1040}},
      {{0, 0, 1920, 1040}, 2, {0, 0, 960, 520}},
      {{1921, 31, 3841, 1081}, 2, {961, 16, 1920, 540}},
      {{-1921, -5, -1, 1080}, 2, {-960, -2, -1, 540}},
      {{0, 0, 2880, 1620}, 3, {0, 0, 960, 540}},
  };
  for (const auto& c : cases) EXPECT_EQ(logical_rect(c.physical, c.scale), c.logical) << c.scale;
}

TEST(OverlayPlacement, TheGameWindowsMonitorElseThePrimaryElseTheFallback) {
  platform::fake::ScriptedDesktop desktop;
  desktop.monitor_list = {platform::fake::ScriptedDesktop::primary_monitor()};
  auto second = platform::fake::ScriptedDesktop::primary_monitor();
  second.handle = 2;
  // This monitor is 1440 high but its work area ends at 1400, so the first expectation below can
  // tell the work area from the full monitor rectangle.
  second.rect = {1920, 0, 4480, 1440};
  desktop.monitor_list.push_back(second);
  desktop.work_areas = {{1, platform::Rect{0, 0, 1920, 1040}}, {2, platform::Rect{1920, 0, 4480, 1400}}};
  // The window lies wholly within the second monitor's rectangle, so looking up handle 7 must lead
  // there and not to the primary.
  desktop.window_list = {{.handle = 7, .pid = 9, .title = "Game", .rect = platform::Rect{2000, 100, 4000, 1200}}};

  EXPECT_EQ(overlay_work_area(desktop, 7), (platform::Rect{1920, 0, 4480, 1400}));
  EXPECT_EQ(overlay_work_area(desktop, std::nullopt), (platform::Rect{0, 0, 1920, 1040}));
  EXPECT_EQ(overlay_work_area(desktop, 99), (platform::Rect{0, 0, 1920, 1040}));  // gone: the primary
  // The second monitor stays readable and the primary's work area stays listed, yet the fallback
  // is expected: an unreadable primary is not replaced by another monitor.
  desktop.monitor_list[0].info_readable = false;
  EXPECT_EQ(overlay_work_area(desktop, std::nullopt), kFallbackWorkArea);
}

class OverlayTest : public ::testing::Test {
 protected:
  // The constructor body runs once all members are initialised, so the overlay can be registered
  // although it is declared after the app.
  OverlayTest() { app.manage(overlay); }
  ~OverlayTest() override {
    // A destructor's body runs before the members are destroyed, so the app lets go of its states
    // while the desktop and the shell still exist.
    app.release_states();
  }

  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app{shell};
  platform::fake::ScriptedDesktop desktop;  // no monitors: the fallback work area
  // Toast time passes only when a test advances this clock, so six-second waits cost no real time
  // and the moment of hiding can be checked to the millisecond.
  testing::SteppedClock& clock = testing::SteppedClock::make();
  // Must stay declared below the desktop and the clock: members are initialised in declaration
  // order, and both are passed in here.
  std::shared_ptr<OverlayShared> overlay = new_overlay_state(discord::start_discord_rpc(), desktop, clock);

  // Both readers capture by value, so the status given here stays what every later snapshot sees.
  // The hotkeys get exactly one clip binding, which the snapshot test counts.
  void register_replay(replay::ReplayStatus status) {
    core::HotkeySettings hotkeys;
    hotkeys.clip_bindings.resize(1);
    app.manage(std::make_shared<ReplayReadout>(
        ReplayReadout{[hotkeys] { return hotkeys; }, [status] { return status; }}));
  }

  // Goes through the command table by name with a JSON payload, so argument reading and error
  // replies are tested along with the overlay's own work.
  platform::CommandReply call(const std::string& name, const std::string& payload = "") {
    return app::invoke_command(app, name, payload);
  }
  std::size_t event_count() const { return shell->events().size(); }
  // The auto-hide acts after it left the clock: waits (boundedly) for its event.
  bool wait_for_events(std::size_t count) const {
    // Gives up after 2000 waits of 5 ms, about ten seconds. The count must then match exactly, so
    // a surplus event fails too, provided it has arrived by the time of the check.
    for (int i = 0; i < 2000 && event_count() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return event_count() == count;
  }
  // Reads the flag from each recorded payload rather than from the overlay, so a brief hide shows
  // up even when a later show has covered it.
  std::vector<bool> visibility_history() const {
    std::vector<bool> history;
    for (const auto& event : shell->events()) history.push_back(core::Json::parse(event.payload_json)["visible"]);
    return history;
  }
};

TEST_F(OverlayTest, SnapshotCarriesTheReplayManagersView) {
  // Nothing has registered a replay readout yet, so the hotkeys and replay status must come out as
  // their defaults rather than fail.
  auto state = overlay_state_snapshot(*overlay, app);
  EXPECT_FALSE(state.visible);
  EXPECT_FALSE(state.interactive);
  EXPECT_EQ(state.detected_game, "Desktop");
  EXPECT_EQ(state.hotkeys, core::HotkeySettings{});
  EXPECT_EQ(state.replay_status, replay::ReplayStatus{});

  replay::ReplayStatus running;
  running.running = true;
  running.gop_count = 3;
  register_replay(running);
  state = overlay_state_snapshot(*overlay, app);
  EXPECT_EQ(state.hotkeys.clip_bindings.size(), 1U);
  EXPECT_EQ(state.replay_status, running);

  const auto json = core::OrderedJson(state);
  std::vector<std::string> keys;
  // Collects the keys in the order they are written, since the comparison below is of an ordered
  // list.
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"visible", "interactive", "detected_game", "hotkeys",
                                            "replay_status", "discord"}));
  EXPECT_EQ(json["replay_status"]["running"], true);
  EXPECT_EQ(json["replay_status"]["gop_count"], 3);
  EXPECT_EQ(json["discord"]["redirect_uri"], "http://127.0.0.1:28491/callback");
}

// One overlay goes through four shows and a hide. The shows differ in game name and interactivity,
// so each step also checks what carries over from the one before.
TEST_F(OverlayTest, ShowAndHideSetTheFlagsAndEmitTheState) {
  register_replay({});
  show_overlay(*overlay, app, std::nullopt, "Roblox", true);
  EXPECT_TRUE(overlay->visible);
  EXPECT_TRUE(overlay->interactive);
  EXPECT_EQ(overlay->detected_game(), "Roblox");
  ASSERT_TRUE(shell->window("overlay"));
  EXPECT_EQ(shell->window("overlay")->desc.url, "overlay.html");
  // The window is created without asking for focus, and even an interactive show leaves it
  // unfocused.
  EXPECT_FALSE(shell->window("overlay")->desc.focus);
  EXPECT_TRUE(shell->window("overlay")->visible);
  EXPECT_FALSE(shell->window("overlay")->focused);
  EXPECT_FALSE(shell->window("overlay")->ignores_cursor);  // interactive: the page takes clicks
  EXPECT_EQ(shell->window("overlay")->placement, (platform::HeadlessShell::Placement{1552, 20, 348, 456}));

  show_overlay(*overlay, app, std::nullopt, " \t", false);  // blank: the game stays
  EXPECT_EQ(overlay->detected_game(), "Roblox");
  EXPECT_FALSE(overlay->interactive);
  EXPECT_TRUE(shell->window("overlay")->ignores_cursor);  // a toast lets clicks through
  EXPECT_EQ(shell->window("overlay")->overlay_style_count, 3);  // once when built, then every show
  // Blankness decides only whether the name is taken; an accepted name is stored with its spaces
  // untrimmed.
  show_overlay(*overlay, app, std::nullopt, "  Spaced ", true);
  EXPECT_EQ(overlay->detected_game(), "  Spaced ");
  show_overlay(*overlay, app, std::nullopt, std::nullopt, true);
  EXPECT_EQ(overlay->detected_game(), "  Spaced ");
  // Shows with a blank or absent name count as well, as the counter follows shows and not changes
  // of game.
  EXPECT_EQ(overlay->show_counter, 4U);

  hide_overlay(*overlay, app);
  EXPECT_FALSE(overlay->visible);
  EXPECT_FALSE(overlay->interactive);
  EXPECT_FALSE(shell->window("overlay")->visible);
  // Hiding also makes the window click-through again, although the last show was interactive.
  EXPECT_TRUE(shell->window("overlay")->ignores_cursor);

  const auto events = shell->events();
  // Four shows and one hide. The toast among them has an auto-hide pending, but the clock is not
  // advanced here, so it adds no event.
  ASSERT_EQ(events.size(), 5U);
  for (const auto& event : events) EXPECT_EQ(event.name, "overlay-state");
  EXPECT_EQ(events.front().payload_json.find(R"({"visible":true,"interactive":true,)"
                                             R"("detected_game":"Roblox","hotkeys":)"),
            0U);
  // The last event is exactly what a snapshot taken now says.
  EXPECT_EQ(events.back().payload_json,
            core::OrderedJson(overlay_state_snapshot(*overlay, app)).dump());
}

// The work area is converted to logical pixels before the corner is computed. At scale 2, 1920 by
// 1040 becomes 960 by 520, so the left edge is 960 - 348 - 20 = 592.
TEST_F(OverlayTest, OnAScaledDisplayTheCornerAndMarginAreLogical) {
  desktop.monitor_list = {platform::fake::ScriptedDesktop::primary_monitor()};
  desktop.work_areas = {{1, platform::Rect{0, 0, 1920, 1040}}};
  shell->set_scale(2);
  show_overlay(*overlay, app, std::nullopt, "Game", true);
  // 960 by 520 logical pixels: 20 in from the right and the top, 348 by 456 as at scale 1.
  EXPECT_EQ(shell->window("overlay")->placement, (platform::HeadlessShell::Placement{592, 20, 348, 456}));
  // This is a copy, so the new corner counts only after set_config and is picked up by the next
  // show: 520 - 456 - 20 = 44 from the top.
  auto config = overlay->config();
  config.corner = core::OverlayCorner::BottomRight;
  overlay->set_config(config);
  show_overlay(*overlay, app, std::nullopt, "Game", true);
  EXPECT_EQ(shell->window("overlay")->placement, (platform::HeadlessShell::Placement{592, 44, 348, 456}));
}

// A failed creation must leave the visible flag unset and emit nothing; otherwise listeners would
// be told of an overlay that is not on screen.
TEST_F(OverlayTest, AWindowThatCannotBeBuiltShowsNothing) {
  shell->fail_window_creation("overlay", "no display");
  show_overlay(*overlay, app, std::nullopt, "Game", true);
  EXPECT_FALSE(overlay->visible);
  EXPECT_TRUE(shell->events().empty());
  hide_overlay(*overlay, app);  // no window: still emits the state
  EXPECT_EQ(shell->events().size(), 1U);
}

TEST_F(OverlayTest, ConfigCommandsClampTheToastTimeAndEmitNothing) {
  const auto config = [](const std::string& body) { return R"({"config":)" + body + "}"; };
  // Pairs of given and stored seconds. The limits are 3 and 20, both inclusive: 0 and 1 rise to 3,
  // 19 and 20 stay, and 1000 drops to 20.
  const std::pair<int, int> clamps[] = {{0, 3}, {1, 3}, {3, 3}, {19, 19}, {20, 20}, {1000, 20}};
  for (const auto& [given, stored] : clamps) {
    const auto reply = call("update_overlay_config",
                            config(R"({"enabled":true,"auto_arm_buffer":false,"corner":"BottomRight",)"
                                   R"("toast_duration_secs":)" + std::to_string(given) + "}"));
    ASSERT_EQ(reply.kind, platform::CommandReply::Kind::Json) << reply.text;
    EXPECT_EQ(reply.text, "null");
    // The update replies null whether or not it clamped, so the stored value has to be read back.
    EXPECT_EQ(call("get_overlay_config").text,
              R"({"enabled":true,"auto_arm_buffer":false,"corner":"BottomRight","toast_duration_secs":)" +
                  std::to_string(stored) + "}");
  }
  ASSERT_EQ(call("update_overlay_config", config(R"([false,true,"TopLeft",9])")).text, "null");
  const OverlayConfig stored{false, true, core::OverlayCorner::TopLeft, 9};
  EXPECT_EQ(overlay->config(), stored);

  // A refused update must change nothing: the settings stored just above have to survive both bad
  // inputs, and the error must name the `config` argument.
  for (const char* bad : {R"({"enabled":true,"auto_arm_buffer":true,"corner":"BottomLeft","toast_duration_secs":6})",
                          R"({"enabled":true,"auto_arm_buffer":true,"corner":"TopRight"})"}) {
    const auto reply = call("update_overlay_config", config(bad));
    EXPECT_EQ(reply.kind, platform::CommandReply::Kind::Error) << bad;
    EXPECT_NE(reply.text.find("config"), std::string::npos) << reply.text;
    EXPECT_EQ(overlay->config(), stored);
  }
  EXPECT_EQ(event_count(), 0U);
  // Changing settings does not build the window either; in these tests that happens on a show.
  EXPECT_FALSE(shell->window_exists("overlay"));
}

// Event and reply are compared as text, not as parsed values, so a difference in key order alone
// would fail.
TEST_F(OverlayTest, StateReplyAndEventAreTheSameText) {
  register_replay({});
  ASSERT_EQ(call("trigger_overlay_preview", "{}").text, "null");
  const auto reply = call("get_overlay_state");
  ASSERT_EQ(reply.kind, platform::CommandReply::Kind::Json);
  ASSERT_EQ(event_count(), 1U);
  EXPECT_EQ(shell->events().back().payload_json, reply.text);
  const auto json = core::Json::parse(reply.text);
  EXPECT_EQ(json["detected_game"], "Roblox");
  const auto ordered = core::OrderedJson::parse(reply.text);
  std::string last_key;
  for (const auto& item : ordered.items()) last_key = item.key();
  EXPECT_EQ(last_key, "discord");
}

TEST_F(OverlayTest, PreviewNamesAndDismissHides) {
  // Dismiss before any show: no window, the state still goes out once.
  ASSERT_EQ(call("dismiss_overlay").text, "null");
  EXPECT_FALSE(shell->window_exists("overlay"));
  ASSERT_EQ(event_count(), 1U);
  EXPECT_EQ(core::Json::parse(shell->events()[0].payload_json)["visible"], false);

  const struct {
    const char* payload;
    const char* game;
  } previews[] = {
      {"{}", "Roblox"},
      {R"({"gameName":null})", "Roblox"},
      {R"({"gameName":"Deadlock"})", "Deadlock"},
      {R"({"gameName":""})", "Deadlock"},  // empty: the game stays
  };
  // The rows run in order on one overlay, and the last depends on the one before: an empty name
  // keeps Deadlock. An absent or null name instead selects Roblox.
  for (const auto& p : previews) {
    ASSERT_EQ(call("trigger_overlay_preview", p.payload).text, "null");
    EXPECT_EQ(overlay->detected_game(), p.game) << p.payload;
    EXPECT_TRUE(overlay->visible && overlay->interactive);
  }
  const auto refused = call("trigger_overlay_preview", R"({"gameName":5})");
  EXPECT_EQ(refused.kind, platform::CommandReply::Kind::Error);

  ASSERT_EQ(call("dismiss_overlay").text, "null");
  EXPECT_FALSE(overlay->visible);
  EXPECT_FALSE(shell->window("overlay")->visible);
  EXPECT_TRUE(shell->window_exists("overlay"));  // hidden, never closed
}

// Each toast starts its own auto-hide, and an older one still wakes on time but must do nothing
// once a newer show has happened. The two toasts here therefore end at 2 + 6 = 8 s, not at 6 s.
TEST_F(OverlayTest, AToastHidesAfterTheToastTimeOfTheLastShow) {
  using namespace std::chrono_literals;
  show_overlay(*overlay, app, std::nullopt, "Game", false);  // at 0 s: hides at 6 s
  // Waits until one auto-hide is asleep on the clock. Advancing earlier could let it start its six
  // seconds from the wrong time.
  ASSERT_TRUE(clock.settle(1)) << clock.sleepers() << " asleep, " << event_count() << " events";
  clock.advance_to(2s);
  show_overlay(*overlay, app, std::nullopt, "Game", false);  // at 2 s: hides at 8 s
  ASSERT_TRUE(clock.settle(2)) << clock.sleepers() << " asleep, " << event_count() << " events";
  clock.advance_to(6s);
  ASSERT_TRUE(clock.settle(1)) << clock.sleepers() << " asleep, " << event_count() << " events";  // the first auto-hide found a newer ticket
  EXPECT_TRUE(overlay->visible);
  EXPECT_TRUE(shell->window("overlay")->visible);
  // One millisecond short of the deadline the second auto-hide must still be asleep, which fixes
  // the hide at 8 s and not merely somewhere after 6 s.
  clock.advance_to(8s - 1ms);
  ASSERT_TRUE(clock.settle(1)) << clock.sleepers() << " asleep, " << event_count() << " events";
  EXPECT_TRUE(overlay->visible);
  clock.advance_to(8s);
  ASSERT_TRUE(clock.settle(0)) << clock.sleepers() << " asleep, " << event_count() << " events";
  ASSERT_TRUE(wait_for_events(3));
  EXPECT_EQ(visibility_history(), (std::vector<bool>{true, true, false}));  // nothing hid it at 6 s
  EXPECT_FALSE(overlay->visible);
  EXPECT_FALSE(shell->window("overlay")->visible);

  // An interactive show is never hidden by a pending auto-hide.
  show_overlay(*overlay, app, std::nullopt, "Game", false);
  // This toast starts at 8 s, so its auto-hide is due at 14 s; the jump to 30 s goes well past it.
  ASSERT_TRUE(clock.settle(1)) << clock.sleepers() << " asleep, " << event_count() << " events";
  show_overlay(*overlay, app, std::nullopt, std::nullopt, true);
  clock.advance_to(30s);
  ASSERT_TRUE(clock.settle(0)) << clock.sleepers() << " asleep, " << event_count() << " events";
  hide_overlay(*overlay, app);  // a marker after whatever the auto-hide did
  ASSERT_TRUE(wait_for_events(6));
  // Had the auto-hide acted on the interactive show, an extra false would stand before the last
  // one.
  EXPECT_EQ(visibility_history(), (std::vector<bool>{true, true, false, true, true, false}));
}

// A shell whose hide pauses until the test lets it go, to put a show inside an auto-hide.
class PausingShell final : public platform::ShellBackend {
 public:
  // Calls are passed on to the wrapped shell, so its record of windows and events stays complete;
  // only hiding is held up.
  explicit PausingShell(std::shared_ptr<platform::HeadlessShell> inner) : inner_(std::move(inner)) {}
  bool emit(std::string_view e, std::string_view p) override { return inner_->emit(e, p); }
  std::optional<std::string> create_window(const platform::WindowDesc& d) override { return inner_->create_window(d); }
  bool window_exists(std::string_view l) override { return inner_->window_exists(l); }
  bool show_window(std::string_view l) override { return inner_->show_window(l); }
  bool hide_window(std::string_view l) override {
    {
      // The lock covers only the handshake: announce the hide, then sleep until released. Waiting
      // gives up the mutex, so release can take it, and the real hide runs after the lock has
      // gone.
      std::unique_lock lock(mutex_);
      hiding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return inner_->hide_window(l);
  }
  bool restore_window(std::string_view l) override { return inner_->restore_window(l); }
  bool focus_window(std::string_view l) override { return inner_->focus_window(l); }
  bool is_window_visible(std::string_view l) override { return inner_->is_window_visible(l); }
  bool destroy_window(std::string_view l) override { return inner_->destroy_window(l); }
  void exit(int code) override { inner_->exit(code); }
  // Runs the job at once on the calling thread, so a hide made by the auto-hide blocks that thread
  // and not a separate window thread.
  void run_on_window_thread(std::function<void()> job) override { job(); }
  bool apply_overlay_styles(std::string_view l) override { return inner_->apply_overlay_styles(l); }
  bool set_ignore_cursor_events(std::string_view l, bool i) override { return inner_->set_ignore_cursor_events(l, i); }
  bool show_window_at(std::string_view l, int x, int y, int w, int h) override {
    return inner_->show_window_at(l, x, y, w, h);
  }
  int window_scale(std::string_view l) override { return inner_->window_scale(l); }

  void wait_until_hiding() {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so a hide that began before this call is not
    // missed.
    changed_.wait(lock, [&] { return hiding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Stays set from here on, so later hides pass straight through.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<platform::HeadlessShell> inner_;
  // Guards both flags below, which are set by one thread and awaited by another.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hiding_ = false;
  bool released_ = false;
};

TEST_F(OverlayTest, AShowThatRacesTheAutoHideStaysVisible) {
  using namespace std::chrono_literals;
  // Wraps the fixture's own shell, so events sent through the second app handle still land where
  // event_count and visibility_history look.
  auto pausing = std::make_shared<PausingShell>(shell);
  platform::AppHandle paused_app(pausing);
  show_overlay(*overlay, paused_app, std::nullopt, "Game", false);
  ASSERT_TRUE(clock.settle(1)) << clock.sleepers() << " asleep, " << event_count() << " events";
  clock.advance_to(6s);
  pausing->wait_until_hiding();  // the auto-hide passed its ticket test and is hiding
  // Runs on its own thread because the show is expected to block until the hide finishes; called
  // here, it would keep the test from ever reaching the release.
  std::thread racer([&] { show_overlay(*overlay, paused_app, std::nullopt, "Game", false); });
  std::this_thread::sleep_for(50ms);  // give the show its chance to slip in (it must wait)
  // Must come before the join: the racing show waits for the hide, and the hide waits for this.
  pausing->release();
  racer.join();
  ASSERT_TRUE(wait_for_events(3));  // the first show, the hide and the racing show, in some order
  // The show has to land after the hide. Had it slipped in between the ticket test and the hide,
  // the history would read true, true, false and the new toast would be lost.
  EXPECT_EQ(visibility_history(), (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(overlay->visible);
  EXPECT_TRUE(shell->window("overlay")->visible);
  // The fixture's destructor releases only its own app handle, so this second one is released
  // here.
  paused_app.release_states();
}

}  // namespace
}  // namespace pelko::overlay
