// "get_hotkey_settings" and "update_hotkey_settings" through the command table.
#include <gtest/gtest.h>

#include "../replay/replay_engine_fixture.h"
#include "app/command_table.h"
#include "overlay/overlay.h"

namespace pelko::replay {
namespace {

// Builds one clip slot with alt held. The key order and the lack of spaces matter, because the
// text is compared directly with the command's reply. The code is inserted without escaping.
std::string chord(const char* code, int secs) {
  return std::string(R"({"chord":{"alt":true,"ctrl":false,"shift":false,"code":")") + code +
         R"("},"duration_secs":)" + std::to_string(secs) + "}";
}

// Wraps slots already joined by commas, and an empty string gives an empty list. It builds both
// the input and the expected reply, so a case differs only in its slots while the other two chords
// stay fixed.
std::string settings_json(const std::string& slots) {
  return R"({"clip_bindings":[)" + slots +
         R"(],"toggle_recording":{"alt":true,"ctrl":false,"shift":false,"code":"Escape"},)"
         R"("toggle_overlay":{"alt":false,"ctrl":false,"shift":true,"code":"Backquote"}})";
}

struct HotkeyCommandsTest : ::testing::Test {
  HotkeyCommandsTest() {
    app.manage(engine.state);
    app.manage(overlay);
    // The two callbacks hold their own shared pointer to the engine state instead of the fixture,
    // so the state lives as long as the readout does.
    auto state = engine.state;
    app.manage(std::make_shared<overlay::ReplayReadout>(
        overlay::ReplayReadout{[state] { return state->hotkey_settings(); }, [state] { return state->status(); }}));
  }
  platform::CommandReply call(const std::string& name, const std::string& payload = "") {
    return app::invoke_command(app, name, payload);
  }
  // Adds the outer object the command expects. Malformed payloads skip this helper and are sent
  // whole.
  platform::CommandReply update(const std::string& settings) {
    return call("update_hotkey_settings", R"({"settings":)" + settings + "}");
  }

  testing::ReplayEngineFixture engine;
  platform::AppHandle app{engine.shell};
  std::shared_ptr<overlay::OverlayShared> overlay = overlay::new_overlay_state(discord::start_discord_rpc());
};

// The cases share one app, so each update replaces the settings the case before it stored.
TEST_F(HotkeyCommandsTest, UpdateStoresTheNormalisedSettingsAndTellsTheOverlay) {
  struct Case {
    const char* what;
    std::string slots;
    std::string stored;  // the slots "get_hotkey_settings" returns afterwards
  } cases[] = {
      {"four slots keep the first three", chord("F1", 10) + "," + chord("F2", 20) + "," + chord("F3", 30) + "," +
                                               chord("F4", 40),
       chord("F1", 10) + "," + chord("F2", 20) + "," + chord("F3", 30)},
      {"no slot gets the default", "", chord("F10", 30)},
      {"durations are clamped", chord("F1", 5) + "," + chord("F2", 300), chord("F1", 10) + "," + chord("F2", 180)},
      {"unknown codes are kept", chord("ArrowUp", 60), chord("ArrowUp", 60)},
  };
  for (const auto& c : cases) {
    // Earlier cases have already left events in the shell, so the count is taken first and exactly
    // one more is required.
    const auto events_before = engine.shell->events().size();
    auto reply = update(settings_json(c.slots));
    ASSERT_EQ(reply.kind, platform::CommandReply::Kind::Json) << c.what << ": " << reply.text;
    EXPECT_EQ(reply.text, "null");
    // Settings are read back through the command, which shows that the normalised form was stored:
    // durations of 5 and 300 come back as 10 and 180.
    EXPECT_EQ(call("get_hotkey_settings").text, settings_json(c.stored)) << c.what;
    const auto events = engine.shell->events();
    ASSERT_EQ(events.size(), events_before + 1) << c.what;
    EXPECT_EQ(events.back().name, "overlay-state");
    const auto payload = core::Json::parse(events.back().payload_json);
    // Both sides are parsed before comparing, so spacing in the event's payload does not matter.
    EXPECT_EQ(payload["hotkeys"], core::Json::parse(settings_json(c.stored))) << c.what;
  }
}

TEST_F(HotkeyCommandsTest, MalformedSettingsChangeNothing) {
  const auto before = call("get_hotkey_settings").text;
  // In turn: no settings at all, the two toggle chords missing, a negative duration and a string
  // for a boolean. A duration of 5 is raised to 10, but -1 is refused outright.
  const std::string malformed[] = {
      R"({})",
      R"({"settings":{"clip_bindings":[]}})",
      R"({"settings":)" + settings_json(R"({"chord":{"alt":true,"ctrl":false,"shift":false,"code":"F1"},"duration_secs":-1})") + "}",
      R"({"settings":)" + settings_json(R"({"chord":{"alt":"yes","ctrl":false,"shift":false,"code":"F1"},"duration_secs":30})") + "}",
  };
  for (const auto& payload : malformed) {
    auto reply = call("update_hotkey_settings", payload);
    EXPECT_EQ(reply.kind, platform::CommandReply::Kind::Error) << payload;
    EXPECT_FALSE(reply.text.empty());
  }
  EXPECT_EQ(call("get_hotkey_settings").text, before);
  // A refused update must not notify the overlay either, so not a single event is expected.
  EXPECT_TRUE(engine.shell->events().empty());
}

}  // namespace
}  // namespace pelko::replay
