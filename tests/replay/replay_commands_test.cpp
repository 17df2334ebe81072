// The engine's page commands through the dispatcher, as a page calls them.
#include "replay/replay_commands.h"

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "replay_engine_fixture.h"

namespace pelko::replay {
namespace {

using platform::CommandReply;
using testing::ReplayEngineFixture;

// Adds a command front to the engine fixture. The base is built first, so shell exists when app is
// made from it and state exists when the constructor hands it to app, the only object
// invoke_command gets besides the name and the JSON.
struct Commands : ReplayEngineFixture {
  Commands() { app.manage(state); }

  CommandReply call(const std::string& name, const std::string& json = "") {
    return app::invoke_command(app, name, json);
  }
  std::string config_json(const std::string& folder, int bitrate = 20) const {
    // Only the folder and the bitrate vary. The path is pasted in as it is, so folder names must
    // be ones that need no JSON escaping.
    return R"({"resolution":"P1080","framerate":"Fps30","bitrate_mbps":)" + std::to_string(bitrate) +
           R"(,"buffer_duration_secs":30,"preferred_encoder":"AutoHardware","target":{"type":"PrimaryMonitor"},)"
           R"("output_directory":")" + (dir / folder).string() + R"("})";
  }
  std::string error_of(const CommandReply& reply) const {
    // Gives "" for a reply of another kind, so comparing with "" asserts success without looking
    // at what came back.
    return reply.kind == CommandReply::Kind::Error ? reply.text : "";
  }

  platform::AppHandle app{shell};
};

TEST(ReplayCommands, StatusOfAStoppedEngine) {
  Commands c;
  const CommandReply reply = c.call("get_replay_status");
  ASSERT_EQ(reply.kind, CommandReply::Kind::Json);
  // The comparison is on the raw text, so key order, 0.0 against 0, and null for the unset values
  // all count.
  EXPECT_EQ(reply.text,
            R"({"running":false,"recording_active":false,"recording_elapsed_secs":0.0,"active_encoder":null,)"
            R"("buffered_duration_secs":0.0,"buffered_bytes":0,"gop_count":0,"encoded_frames":0,)"
            R"("dropped_frames":0,"last_saved_path":null,"active_capture_label":null,"recording_error":null})");
}

TEST(ReplayCommands, BufferRoundTrip) {
  Commands c;
  EXPECT_EQ(c.error_of(c.call("start_replay_buffer", "{\"config\":" + c.config_json("clips") + "}")), "");
  EXPECT_EQ(c.error_of(c.call("start_replay_buffer", "{\"config\":" + c.config_json("clips") + "}")),
            "Replay engine is already running");
  // Half a second more than the 2 s clip needs; at ten times speed this takes about 0.25 s of wall
  // time.
  ASSERT_TRUE(c.wait_for_media(2.5));

  const CommandReply saved = c.call("save_instant_replay", R"({"durationSecs":2})");
  ASSERT_EQ(saved.kind, CommandReply::Kind::Json) << saved.text;
  // The reply is a JSON string, so it must be parsed to lose its quotes before it can serve as a
  // path.
  const std::string path = nlohmann::json::parse(saved.text).get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_NE(path.find("Clip_2s_"), std::string::npos);
  const auto events = c.shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "replay-saved");
  EXPECT_EQ(events[0].payload_json, saved.text);

  // A refused update leaves the engine running, which the successful stop after it shows.
  EXPECT_EQ(c.error_of(c.call("update_replay_config", "{\"config\":" + c.config_json("clips", 4) + "}")),
            "Invalid bitrate 4 Mbps: must be between 5 and 50 Mbps");
  EXPECT_EQ(c.error_of(c.call("stop_replay_buffer")), "");
  EXPECT_EQ(c.error_of(c.call("stop_replay_buffer")), "Replay engine is not running");
  EXPECT_EQ(nlohmann::json::parse(c.call("get_replay_status").text)["last_saved_path"], path);
}

TEST(ReplayCommands, RecordingRoundTripEmitsNoEvents) {
  Commands c;
  EXPECT_EQ(c.error_of(c.call("stop_direct_recording")), "Replay engine is not running");
  EXPECT_EQ(c.error_of(c.call("start_direct_recording", "{\"config\":" + c.config_json("rec") + "}")), "");
  ASSERT_TRUE(c.wait_for_media(1));
  const CommandReply saved = c.call("stop_direct_recording");
  ASSERT_EQ(saved.kind, CommandReply::Kind::Json) << saved.text;
  EXPECT_NE(saved.text.find("Recording_"), std::string::npos);
  // Unlike a clip save, which raises replay-saved, a recording gives its path only in the reply.
  EXPECT_TRUE(c.shell->events().empty());
}

TEST(ReplayCommands, MalformedProfileStoresNothing) {
  Commands c;
  // The clip half is valid and only the record half is broken, so a handler that stored each half
  // as it parsed it would leave the clip profile changed.
  const CommandReply reply = c.call(
      "update_profile_configs", "{\"clipConfig\":" + c.config_json("a") + R"(,"recordConfig":{"resolution":"P9"}})");
  EXPECT_EQ(reply.kind, CommandReply::Kind::Error);
  EXPECT_EQ(c.state->clip_profile(), core::ReplayConfig{});
  EXPECT_EQ(c.error_of(c.call("update_profile_configs",
                              "{\"clipConfig\":" + c.config_json("a") + ",\"recordConfig\":" + c.config_json("b") + "}")),
            "");
  EXPECT_EQ(c.state->record_profile().output_directory, c.dir / "b");
}

}  // namespace
}  // namespace pelko::replay
