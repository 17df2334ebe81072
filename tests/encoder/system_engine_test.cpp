// The engine on this computer's parts, driven through pelko-call as the pages drive it: the X
// capture of a private screen, the encoder worker on the stand-in runtimes, clips read back by
// ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "media_probe.h"
#include "services.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;

// The configuration as the pages send it: the primary monitor, no sound.
std::string config_arg(const char* resolution, const char* framerate, const pelko::testing::TempDir& folder) {
  json audio = {{"desktop_enabled", false}, {"mic_enabled", false}, {"discord_enabled", false},
                {"game_enabled", false}};
  json config = {{"resolution", resolution},
                 {"framerate", framerate},
                 {"bitrate_mbps", 10},
                 {"buffer_duration_secs", 30},
                 {"preferred_encoder", "AutoHardware"},
                 {"target", {{"type", "PrimaryMonitor"}}},
                 {"output_directory", folder.path().string()},
                 {"audio", audio}};
  return json{{"config", config}}.dump();
}

// Runs pelko-call and returns its lines; events other than "replay-saved" are left out.
std::vector<json> call(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), PELKO_CALL_PATH);
  const std::string out = pelko::testing::run_capture(args, nullptr, env);
  std::vector<json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto value = json::parse(line);
    if (value.contains("event") && value["event"] != "replay-saved") continue;
    lines.push_back(std::move(value));
  }
  return lines;
}

std::string video_shape(const std::string& clip) {
  return pelko::testing::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=profile,width,height", "-of", "csv=p=0", clip});
}

// Packet indexes of the keyframes of the clip's video.
std::vector<std::size_t> keyframe_indexes(const std::string& clip) {
  std::vector<std::size_t> keyframes;
  const auto packets = pelko::testing::probe_packets(clip, "v:0");
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i]["flags"].get<std::string>().starts_with("K")) keyframes.push_back(i);
  }
  return keyframes;
}

class SystemEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pelko::testing::shared_x_server(); }
  pelko::testing::TempDir folder;
};

TEST_F(SystemEngine, SavesScreenClipsAndFollowsAResolutionChange) {
  // Something moving on screen, so every frame differs.
  pelko::testing::ChildProcess player({"ffplay", "-loglevel", "error", "-an", "-fs", "-f", "lavfi",
                                       "testsrc2=size=640x360:rate=30"},
                                      {"SDL_AUDIODRIVER=dummy"});
  const auto lines =
      call({"start_replay_buffer", config_arg("P720", "Fps30", folder), "--wait", "6", "get_replay_status",
            "save_instant_replay", R"({"durationSecs":5})", "update_replay_config",
            config_arg("P1080", "Fps60", folder), "--wait", "3", "get_replay_status", "save_instant_replay",
            R"({"durationSecs":2})", "stop_replay_buffer"});
  // start, status, saved event + reply, update, status, saved event + reply, stop
  ASSERT_EQ(lines.size(), 9u) << json(lines).dump(1);
  EXPECT_EQ(lines[0], json({{"reply", nullptr}}));
  const json& status = lines[1]["reply"];
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["active_encoder"], "NVIDIA NVENC (H.264)");
  EXPECT_GT(status["encoded_frames"].get<std::uint64_t>(), 0u);

  const std::string clip720 = lines[3]["reply"];
  EXPECT_EQ(video_shape(clip720), "High,1280,720\n");
  EXPECT_TRUE(pelko::testing::clip_lasts("engine's 720p clip of 5 s", clip720, 5));
  const auto keyframes = keyframe_indexes(clip720);
  // Its length is held above; here the groups: one a second at the full rate, so five or six,
  // fewer when a loaded machine captured fewer frames, but each of 30 frames.
  ASSERT_FALSE(keyframes.empty());
  EXPECT_EQ(keyframes.front(), 0u) << "a clip starts at a keyframe";
  for (std::size_t i = 1; i < keyframes.size(); ++i) EXPECT_EQ(keyframes[i] - keyframes[i - 1], 30u) << i;
  EXPECT_TRUE(pelko::testing::decodes_cleanly(clip720));

  // The reconfiguration at 60 fps is answered (a reply that timed out would be an error).
  EXPECT_EQ(lines[4], json({{"reply", nullptr}}));
  EXPECT_EQ(lines[5]["reply"]["running"], true);
  const std::string clip1080 = lines[7]["reply"];
  EXPECT_EQ(video_shape(clip1080), "High,1920,1080\n");
  EXPECT_TRUE(pelko::testing::clip_lasts("engine's 1080p clip of 2 s at 60", clip1080, 2));
  EXPECT_TRUE(pelko::testing::decodes_cleanly(clip1080));
  EXPECT_EQ(lines[8], json({{"reply", nullptr}}));
}

TEST_F(SystemEngine, FallsThroughTheRuntimesThatCannotBeLoaded) {
  struct Case {
    const char* hidden;
    json start_reply;
    std::optional<std::string> encoder;
  };
  const Case cases[] = {
      {"nvEncodeAPI64.dll", {{"reply", nullptr}}, "AMD AMF VCE (H.264)"},
      {"nvEncodeAPI64.dll,amfrt64.dll",
       {{"error", "No hardware encoder (NVENC or AMF) is available. Software fallback (x264) is strictly disabled."}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto lines = call({"start_replay_buffer", config_arg("P720", "Fps30", folder), "get_replay_status",
                             "stop_replay_buffer"},
                            {std::string("PELKO_RUNTIME_HIDE=") + c.hidden});
    ASSERT_EQ(lines.size(), 3u) << c.hidden;
    EXPECT_EQ(lines[0], c.start_reply) << c.hidden;
    EXPECT_EQ(lines[1]["reply"]["running"], c.encoder.has_value()) << c.hidden;
    if (c.encoder) {
      EXPECT_EQ(lines[1]["reply"]["active_encoder"], *c.encoder) << c.hidden;
    }
  }
}

}  // namespace
