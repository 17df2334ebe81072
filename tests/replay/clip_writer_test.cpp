/*
 * Writes real MP4 files into temporary folders and reads them back, through the probe helpers for
 * streams and packets and as raw bytes for the header fields. Most clips come from a ring filled
 * with the shared fixture media, whose snapshot is turned into the writer's input; the timing
 * cases push their own frames to control each timestamp. Times in the ring are microseconds on the
 * engine's time line, while times in the file count from the first keyframe.
 */
#include "replay/clip_writer.h"

#include <gtest/gtest.h>

#include <set>

#include "media_probe.h"
#include "replay/fake/fixture_media.h"
#include "temp_dir.h"

namespace pelko::replay {
namespace {

using testing::decodes_cleanly;
using testing::files_in;
using testing::probe_packets;
using testing::probe_streams;
using testing::TempDir;

// Loaded on first use and then shared by the tests in this process, so it is handed out const; a
// test that needs other timestamps changes its own copy of a frame.
const fake::FixtureMedia& media() {
  static const fake::FixtureMedia m = fake::load_fixture_media();
  return m;
}

// Dereferences the snapshot's headers, so a ring filled by hand needs set_codec_headers before its
// snapshot is taken.
ClipContent content_of(const RingSnapshot& snap, const std::filesystem::path& folder, std::string label = "Replay") {
  return {folder, std::move(label), *snap.headers, snap.gops, snap.open_gop, snap.audio, snap.audio_bitrate};
}

// Without audio only the packets are cleared; the snapshot's bit rate is still passed on, so it is
// the empty packet list that has to keep the audio track out of the file.
ClipContent fixture_clip(const std::filesystem::path& folder, double seconds, bool with_audio = true) {
  RingBuffer ring(60);
  fake::fill_ring(ring, media(), seconds);
  RingSnapshot snap = ring.snapshot();
  if (!with_audio) snap.audio.clear();
  return content_of(snap, folder);
}

// The probe gives times in seconds as JSON strings, so they are parsed here; integer fields such
// as "duration" are compared directly.
double number(const nlohmann::json& v) { return std::stod(v.get<std::string>()); }

TEST(ClipWriter, FixtureClipIsAPlainMp4ThatDecodesCleanly) {
  TempDir dir;
  const auto path = write_clip_mp4(fixture_clip(dir / "a" / "b", 6.5), 1'718'000'000'000);
  EXPECT_EQ(path, dir / "a" / "b" / "Replay_1718000000000.mp4") << "missing parents are created";
  EXPECT_EQ(files_in(dir / "a" / "b").size(), 1u) << "no temporary file left";

  const std::string head = testing::first_bytes(path, 32);
  EXPECT_EQ(head.substr(4, 4), "ftyp");
  EXPECT_EQ(head.substr(8, 4), "isom");
  // The length is passed because the bytes begin with NUL, which would otherwise end the string at
  // once. Read big-endian, 0x00000200 is 512.
  EXPECT_EQ(head.substr(12, 4), std::string("\0\0\x02\0", 4)) << "minor version 512";
  EXPECT_EQ(head.substr(16, 16), "isomiso2avc1mp41");

  const nlohmann::json info = probe_streams(path);
  ASSERT_TRUE(info.is_object());
  ASSERT_EQ(info["streams"].size(), 2u);
  const auto& v = info["streams"][0];
  const auto& a = info["streams"][1];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "High");
  EXPECT_EQ(v["width"], 640);
  EXPECT_EQ(v["height"], 360);
  // 6.5 s at 30 frames a second.
  EXPECT_EQ(v["nb_frames"], "195");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["sample_rate"], "48000");
  EXPECT_EQ(a["channels"], 2);
  EXPECT_EQ(v["time_base"], "1/1000000");
  EXPECT_EQ(a["time_base"], "1/48000");
  EXPECT_NEAR(number(info["format"]["duration"]), 6.5, 0.05);
  EXPECT_TRUE(decodes_cleanly(path));

  // The ring's AAC bit rate is recorded as maximum and average in the decoder configuration.
  const std::string whole = testing::first_bytes(path, 1 << 20);
  // The search starts at the esds box, so an equal byte pair earlier in the file cannot match. If
  // the box is missing, the inner find gives npos, the outer one then finds nothing either, and
  // the assertion below stops the test.
  const auto config = whole.find(std::string("\x40\x15", 2), whole.find("esds"));
  ASSERT_NE(config, std::string::npos);
  // Skips the two matched bytes and three more to reach two big-endian 32-bit numbers, both
  // 0x0002ee00, which is 192000 bits per second.
  EXPECT_EQ(whole.substr(config + 5, 8), std::string("\0\x02\xee\0\0\x02\xee\0", 8));

  const auto packets = probe_packets(path, "v:0");
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(number(packets[0]["pts_time"]), 0.0);
  EXPECT_EQ(packets[0]["flags"].get<std::string>().substr(0, 1), "K");
  int keyframes = 0;
  for (const auto& p : packets) keyframes += p["flags"].get<std::string>()[0] == 'K';
  // A keyframe opens each run of 30 frames, so 195 frames have them at 0, 30, 60, 90, 120, 150 and
  // 180.
  EXPECT_EQ(keyframes, 7) << "every IDR is a sync sample";
}

TEST(ClipWriter, SaveWithoutAudioHasOneVideoTrack) {
  TempDir dir;
  const auto path = write_clip_mp4(fixture_clip(dir.path(), 2.0, false));
  const nlohmann::json info = probe_streams(path);
  ASSERT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["codec_type"], "video");
  EXPECT_EQ(info["streams"][0]["id"], "0x1");
  EXPECT_TRUE(decodes_cleanly(path));
}

// Durations follow the timestamps: frames dropped during capture leave their time in the
// file, so audio and video stay together; the last frame keeps its nominal duration.
TEST(ClipWriter, SampleTimesFollowTheTimestamps) {
  TempDir dir;
  const auto& m = media();
  const std::uint32_t d = m.frame_duration_us();
  RingBuffer ring(60);
  ring.set_codec_headers(m.headers);
  // Two GOPs; frames 10..19 of the first one were dropped during capture.
  for (std::uint64_t i = 0; i < 60; ++i) {
    if (i >= 10 && i < 20) continue;
    EncodedFrame f = m.frame_at(i);
    f.pts_us += 1'000'000;  // the clip starts one second into the engine's time line
    ring.push_video(f);
  }
  // Audio from 0.5 s (before the first keyframe, left out) to 50 ms past the last frame's end.
  const std::uint64_t video_end = 1'000'000 + 59ull * 1'000'000 / 30 + d;
  // One packet is 1024 samples, about 21,333 us at 48 kHz. The loop's bound lies 10 ms beyond the
  // 50 ms of trailing audio that the clip may keep, so that the cut at the end has something to
  // act on.
  for (std::uint64_t pts = 500'000; pts <= video_end + 60'000; pts += 21'333) {
    ring.push_audio({m.audio[0], pts, 1024});
  }
  const auto path = write_clip_mp4(content_of(ring.snapshot(), dir.path()));
  ASSERT_TRUE(decodes_cleanly(path));

  const auto video = probe_packets(path, "v:0");
  ASSERT_EQ(video.size(), 50u);
  // Packet 9 is frame 9 and the next one written is frame 20, so it lasts 20 - 9 = 11 frame times.
  EXPECT_NEAR(number(video[9]["duration_time"]), 11.0 / 30, 1e-5) << "the gap stays in the time line";
  EXPECT_NEAR(number(video[10]["pts_time"]), 20.0 / 30, 1e-5);
  EXPECT_NEAR(number(video[49]["duration_time"]), d / 1e6, 1e-6) << "last frame keeps its nominal duration";

  const auto audio = probe_packets(path, "a:0");
  ASSERT_FALSE(audio.empty());
  // The first packet kept is the first at or after the first keyframe (1.0 s).
  const std::uint64_t first_kept = 500'000 + ((500'000 + 21'332) / 21'333) * 21'333;
  // Adding 21,332, one less than the step, makes the division round up: 521,332 / 21,333 gives 24
  // steps, so the packet is at 1,011,992 us, about 0.012 s into the file.
  EXPECT_NEAR(number(audio[0]["pts_time"]), (first_kept - 1'000'000) / 1e6, 1e-3)
      << "audio sits at its own time relative to the first keyframe";
  // Adds back the second that the first keyframe was shifted by, to compare on the ring's time
  // line.
  const double last_pts = number(audio.back()["pts_time"]) + 1.0;
  EXPECT_LE(last_pts, (video_end + 50'000) / 1e6 + 1e-3);
  // With the upper bound this leaves a window one packet wide: an earlier last packet would mean
  // that one still within the 50 ms had been dropped.
  EXPECT_GT(last_pts, (video_end + 50'000 - 21'333) / 1e6);
}

TEST(ClipWriter, ZeroDurationBecomesOne) {
  TempDir dir;
  const auto& m = media();
  RingBuffer ring(60);
  ring.set_codec_headers(m.headers);
  EncodedFrame only = m.frame_at(0);
  // A lone frame has no successor to take its length from, so its own duration counts, and zero
  // has to become one tick of the track's time base.
  only.duration_us = 0;
  ring.push_video(only);
  const auto path = write_clip_mp4(content_of(ring.snapshot(), dir.path()));
  const auto video = probe_packets(path, "v:0");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]["duration"], 1);
}

TEST(ClipWriter, SavesInTheSameMillisecondGetDistinctNames) {
  TempDir dir;
  const ClipContent clip = fixture_clip(dir.path(), 1.0);
  std::set<std::string> names;
  // The fixed time of 42 ms forces the collision: the first file has no suffix, and later ones
  // count from _2.
  for (int i = 0; i < 3; ++i) names.insert(write_clip_mp4(clip, 42).filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Replay_42.mp4", "Replay_42_2.mp4", "Replay_42_3.mp4"}));
  for (const auto& f : files_in(dir.path())) EXPECT_TRUE(decodes_cleanly(f)) << f;
}

TEST(ClipWriter, FileNames) {
  struct Case {
    std::string label;
    std::uint64_t ms;
    int attempt;
    std::string expected;
  };
  for (const Case& c : {Case{"Clip_30s", 1'718'000'000'000, 1, "Clip_30s_1718000000000.mp4"},
                        Case{"Replay", 1'718'000'000'000, 1, "Replay_1718000000000.mp4"},
                        Case{"Recording", 0, 1, "Recording_0.mp4"}, Case{"Clip_10s", 5, 3, "Clip_10s_5_3.mp4"}}) {
    EXPECT_EQ(clip_file_name(c.label, c.ms, c.attempt), c.expected);
  }
  const std::uint64_t now = unix_time_ms();
  // Also catches a wrong unit: the present time in seconds would be about a thousand times smaller
  // than this bound.
  EXPECT_GT(now, 1'700'000'000'000u);
}

TEST(ClipWriter, UnwritableFolderFailsAndLeavesNothing) {
  TempDir dir;
  // A regular file where a parent folder is needed makes creation fail even for root, whom
  // permission bits would not stop.
  const auto blocker = dir / "not_a_folder";
  std::ofstream(blocker) << "x";
  try {
    write_clip_mp4(fixture_clip(blocker / "clips", 1.0));
    FAIL() << "expected a failure";
  } catch (const ClipWriteError& e) {
    // rfind at position 0 is a prefix test; the system's own error text after it is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create output dir: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace pelko::replay
