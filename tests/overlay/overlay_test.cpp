#include "overlay/overlay.h"

#include <gtest/gtest.h>

#include "platform/headless_shell.h"

namespace pelko::overlay {
namespace {

std::variant<OverlayConfig, std::string> read_config(const std::string& text) {
  try {
    return core::Json::parse(text).get<OverlayConfig>();
  } catch (const core::JsonReadError& error) {
    return std::string(error.what());
  }
}

TEST(OverlayConfigReading, NeedsAllFourKeys) {
  using C = OverlayConfig;
  using R = std::variant<OverlayConfig, std::string>;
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
    EXPECT_EQ(read_config(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(
      core::OrderedJson(OverlayConfig{}).dump(),
      R"({"enabled":true,"auto_arm_buffer":true,"corner":"TopRight","toast_duration_secs":6})");
}

class OverlayTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app{shell};
  std::shared_ptr<OverlayShared> overlay = new_overlay_state(discord::start_discord_rpc());

  void register_replay(replay::ReplayStatus status) {
    core::HotkeySettings hotkeys;
    hotkeys.clip_bindings.resize(1);
    app.manage(std::make_shared<ReplayReadout>(
        ReplayReadout{[hotkeys] { return hotkeys; }, [status] { return status; }}));
  }
};

TEST_F(OverlayTest, SnapshotCarriesTheReplayManagersView) {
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
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"visible", "interactive", "detected_game", "hotkeys",
                                            "replay_status", "discord"}));
  EXPECT_EQ(json["replay_status"]["running"], true);
  EXPECT_EQ(json["replay_status"]["gop_count"], 3);
  EXPECT_EQ(json["discord"]["redirect_uri"], "http://127.0.0.1:28491/callback");
}

TEST_F(OverlayTest, ShowAndHideSetTheFlagsAndEmitTheState) {
  register_replay({});
  show_overlay(*overlay, app, std::nullopt, "Roblox", true);
  EXPECT_TRUE(overlay->visible);
  EXPECT_TRUE(overlay->interactive);
  EXPECT_EQ(overlay->detected_game(), "Roblox");
  ASSERT_TRUE(shell->window("overlay"));
  EXPECT_EQ(shell->window("overlay")->desc.url, "overlay.html");
  EXPECT_TRUE(shell->window("overlay")->visible);

  show_overlay(*overlay, app, std::nullopt, " \t", false);  // blank: the game stays
  EXPECT_EQ(overlay->detected_game(), "Roblox");
  EXPECT_FALSE(overlay->interactive);
  show_overlay(*overlay, app, std::nullopt, "  Spaced ", true);
  EXPECT_EQ(overlay->detected_game(), "  Spaced ");
  show_overlay(*overlay, app, std::nullopt, std::nullopt, true);
  EXPECT_EQ(overlay->detected_game(), "  Spaced ");
  EXPECT_EQ(overlay->show_counter, 4U);

  hide_overlay(*overlay, app);
  EXPECT_FALSE(overlay->visible);
  EXPECT_FALSE(overlay->interactive);
  EXPECT_FALSE(shell->window("overlay")->visible);

  const auto events = shell->events();
  ASSERT_EQ(events.size(), 5U);
  for (const auto& event : events) EXPECT_EQ(event.name, "overlay-state");
  EXPECT_EQ(events.front().payload_json.find(R"({"visible":true,"interactive":true,)"
                                             R"("detected_game":"Roblox","hotkeys":)"),
            0U);
  // The last event is exactly what a snapshot taken now says.
  EXPECT_EQ(events.back().payload_json,
            core::OrderedJson(overlay_state_snapshot(*overlay, app)).dump());
}

TEST_F(OverlayTest, AWindowThatCannotBeBuiltShowsNothing) {
  shell->fail_window_creation("overlay", "no display");
  show_overlay(*overlay, app, std::nullopt, "Game", true);
  EXPECT_FALSE(overlay->visible);
  EXPECT_TRUE(shell->events().empty());
  hide_overlay(*overlay, app);  // no window: still emits the state
  EXPECT_EQ(shell->events().size(), 1U);
}

}  // namespace
}  // namespace pelko::overlay
