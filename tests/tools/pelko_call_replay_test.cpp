// The engine's whole command road without a screen: pelko-call on scripted media.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "media_probe.h"
#include "temp_dir.h"

namespace {

TEST(PelkoCallReplay, RecordsAndSavesOnFakeMedia) {
  pelko::testing::TempDir dir;
  const std::string config = R"({"config":{"resolution":"P1080","framerate":"Fps30","bitrate_mbps":20,)"
                             R"("buffer_duration_secs":30,"preferred_encoder":"AutoHardware",)"
                             R"("target":{"type":"PrimaryMonitor"},"output_directory":")" +
                             dir.path().string() + R"("}})";
  int code = -1;
  // All the commands run in one process, in the order given, so the save finds the buffer that the
  // first command started. The 2.5 s wait lets it gather more than the 2 s the save asks for.
  const std::string out = pelko::testing::run_capture(
      {PELKO_CALL_PATH, "--fake-media", "start_replay_buffer", config, "--wait", "2.5", "get_replay_status",
       "save_instant_replay", R"({"durationSecs":2})", "stop_replay_buffer"},
      &code);
  EXPECT_EQ(code, 0) << out;
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  // A line that is not JSON throws here and fails the test.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // start, status, the saved event, the save's reply, stop (the presence may add nothing here)
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], nlohmann::json({{"reply", nullptr}}));
  EXPECT_EQ(lines[1]["reply"]["running"], true);
  EXPECT_EQ(lines[1]["reply"]["active_encoder"], "Fake NVENC");
  EXPECT_EQ(lines[2]["event"], "replay-saved");
  // An error line has no "reply", so the lookup yields null and this conversion to a string throws
  // before the probe is given a path.
  const std::string clip = lines[3]["reply"];
  EXPECT_EQ(lines[2]["payload"], clip);
  EXPECT_EQ(lines[4], nlohmann::json({{"reply", nullptr}}));
  const auto info = pelko::testing::probe_streams(clip);
  // An assertion, since the checks below index both streams: video first, then audio.
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["profile"], "High");
  EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
  EXPECT_TRUE(pelko::testing::decodes_cleanly(clip));
}

}  // namespace
