// The lossless trim on clips ffmpeg makes and on clips from our writer, checked with ffprobe,
// ffmpeg's decoder and our reader.
#include "clips/clip_trim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "../media/ffmpeg_fixtures.h"
#include "../media/synthetic_mp4.h"
#include "../replay/media_probe.h"
#include "file_size_limit.h"
#include "temp_dir.h"

namespace pelko::clips {
namespace {
namespace fs = std::filesystem;
namespace mp4 = media::mp4;

class Trim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new testing::TempDir;
    testing::make_ffmpeg_clip(*fixtures_ / "clip.mp4", 8);
    testing::make_ffmpeg_clip(*fixtures_ / "bframes.mp4", 4, 3);
  }
  static void TearDownTestSuite() { delete fixtures_; }
  static testing::TempDir* fixtures_;
  testing::TempDir out_;
};
testing::TempDir* Trim::fixtures_ = nullptr;

std::string trim(const fs::path& source, double start, double end, const fs::path& out, const char* name = nullptr,
                 std::uint64_t ms = 1'700'000'000'000) {
  TrimRequest r{source.string(), start, end, out.string(), name ? std::optional<std::string>(name) : std::nullopt};
  return export_trimmed_clip(r, ms);
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ClipError& e) {
    return e.what();
  }
  return "(no error)";
}

mp4::Movie read(const fs::path& path) {
  mp4::FileSource source(path);
  return mp4::read_movie(source);
}

TEST_F(Trim, CutsFromTheKeyframeBeforeTheStartToTheEnd) {
  const std::string out = trim(*fixtures_ / "clip.mp4", 3.4, 6.0, out_.path(), "My Clip #1 (final)");
  EXPECT_EQ(out, (out_ / "Edited_My_Clip_1_final_1700000000000.mp4").string());

  const auto info = testing::probe_streams(out);
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
  const auto video = testing::probe_packets(out, "v:0");
  ASSERT_EQ(video.size(), 181u);  // 3.000 s … 6.000 s at 60 fps
  EXPECT_EQ(video[0]["flags"].get<std::string>().front(), 'K');
  EXPECT_EQ(video[0]["pts"], 0);
  int code = -1;
  const std::string complaints =
      testing::run_capture({"sh", "-c", "ffmpeg -nostdin -v error -i \"$1\" -f null - 2>&1", "sh", out}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(complaints, "");

  const std::string ftyp = testing::first_bytes(out, 32);
  const std::string want("\0\0\0\x20" "ftypisom\0\0\x02\0" "isomiso2avc1mp41", 32);
  EXPECT_EQ(ftyp, want);

  // The sound starts with the picture.
  const auto audio = testing::probe_packets(out, "a:0");
  ASSERT_FALSE(audio.empty());
  EXPECT_LT(std::stod(audio[0]["pts_time"].get<std::string>()), 0.03);
}

TEST_F(Trim, KeepsCompositionOffsetsOfReorderedFrames) {
  const auto source_path = *fixtures_ / "bframes.mp4";
  const std::string out = trim(source_path, 1.2, 3.0, out_.path(), "b");
  const mp4::Movie src = read(source_path), dst = read(out);
  const mp4::Track& s = *src.first_track("vide");
  const mp4::Track& d = *dst.first_track("vide");
  // The output begins at the keyframe at 1.0 s of the source.
  std::size_t first = 0;
  while (s.samples[first].start_time < s.timescale || !s.samples[first].sync) ++first;
  ASSERT_GT(d.samples.size(), 60u);
  for (std::size_t i = 0; i < d.samples.size(); ++i) {
    ASSERT_EQ(d.samples[i].composition_offset, s.samples[first + i].composition_offset) << i;
    ASSERT_EQ(d.samples[i].size, s.samples[first + i].size) << i;
  }
  const auto packets = testing::probe_packets(out, "v:0");
  EXPECT_EQ(packets[0]["pts"], 0);
  EXPECT_TRUE(testing::decodes_cleanly(out));
}

// A clip as the engine writes it: microsecond video, 48 kHz sound starting 15 ms after the
// first frame through an empty edit.
TEST_F(Trim, SoundKeepsItsPlaceAgainstThePicture) {
  const auto source_path = out_ / "engine.mp4";
  testing::write_synthetic_mp4(source_path,
                               {testing::synthetic_video(1'000'000, 600, 16'667, 60), testing::synthetic_audio(470, 15'000)},
                               1'000'000);
  const std::string out = trim(source_path, 2.5, 5.0, out_.path());
  const mp4::Movie src = read(source_path), dst = read(out);
  const mp4::Track& sv = *src.first_track("vide");
  const mp4::Track& sa = *src.first_track("soun");
  const mp4::Track& da = *dst.first_track("soun");
  const double anchor = sv.samples[120].start_time / 1e6;  // the keyframe before 2.5 s
  ASSERT_GT(da.samples.size(), 100u);
  // Find each kept packet in the source by its bytes' size pattern and position.
  std::size_t first = 0;
  while (sa.samples[first].start_time / 48000.0 + 0.015 < anchor - 1e-9) ++first;
  for (std::size_t i = 0; i < da.samples.size(); ++i) {
    const double source_time = sa.samples[first + i].start_time / 48000.0 + sa.start_delay_seconds(src.timescale) - anchor;
    const double kept_time = da.samples[i].start_time / 48000.0 + da.start_delay_seconds(dst.timescale);
    ASSERT_NEAR(kept_time, source_time, 0.001) << i;
  }
}

TEST_F(Trim, RangeRulesAndTheEndTick) {
  EXPECT_EQ(error_of([] { check_trim_range(1, 1.05); }), "Trim end time must be greater than start time");
  EXPECT_EQ(error_of([] { check_trim_range(0, 0.05); }), "Trim end time must be greater than start time");
  EXPECT_EQ(error_of([] { check_trim_range(1, 1.06); }), "(no error)");
  EXPECT_EQ(error_of([] { check_trim_range(-5, 1); }), "(no error)");

  // Millisecond ticks, a frame every 20 ms and a keyframe every 10 frames.
  const auto source_path = out_ / "ms.mp4";
  testing::write_synthetic_mp4(source_path, {testing::synthetic_video(1000, 200, 20, 10)}, 1000);
  const auto frames = [&](double start, double end) {
    return read(trim(source_path, start, end, out_ / "cuts")).tracks[0].sample_count;
  };
  EXPECT_EQ(frames(1.0, 1.06), 4u);   // 1000, 1020, 1040 and the frame at the end tick, 1060
  EXPECT_EQ(frames(1.0, 1.059), 3u);
  EXPECT_EQ(frames(1.1, 1.16), 9u);   // from the keyframe at 1000
  EXPECT_EQ(frames(-5, 0.1), 6u);
  EXPECT_EQ(frames(3.9, 60), 10u);    // past the end: the last group of pictures
  // A start at or past the last frame's end keeps none of the clip.
  EXPECT_EQ(error_of([&] { frames(4.0, 60); }), "Trim start (4.00 s) is at or past the end of the clip (4.00 s)");
  EXPECT_EQ(error_of([&] { frames(50, 60); }), "Trim start (50.00 s) is at or past the end of the clip (4.00 s)");
  // Two trims in one millisecond give two files; the refused ones leave none.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out_ / "cuts")) names.insert(e.path().filename().string());
  EXPECT_EQ(names.size(), 5u);
  EXPECT_TRUE(names.count("Edited_1700000000000_5.mp4"));
}

TEST_F(Trim, FailuresNameTheirCauseAndLeaveNothing) {
  const auto source_path = out_ / "ms.mp4";
  testing::write_synthetic_mp4(source_path, {testing::synthetic_video(1000, 100, 20, 10)}, 1000);
  EXPECT_EQ(error_of([&] { trim(out_ / "missing.mp4", 0, 1, out_.path()); }),
            "Source clip not found: No such file or directory (os error 2)");
  std::ofstream(out_ / "text.mp4") << "not a movie at all";
  EXPECT_TRUE(error_of([&] { trim(out_ / "text.mp4", 0, 1, out_.path()); }).starts_with("Invalid MP4 container: "));

  auto bytes = testing::read_file_bytes(source_path);
  const auto it = std::search(bytes.begin(), bytes.end(), std::begin("avcC"), std::end("avcC") - 1);
  ASSERT_NE(it, bytes.end());
  // avcC: version, profile, compatibility, level, length size, SPS count, SPS length (2), SPS.
  const std::size_t pps_count = static_cast<std::size_t>(it - bytes.begin()) + 4 + 6 + 2 + testing::synthetic_sps().size();
  bytes[pps_count] = 0;
  testing::write_file_bytes(out_ / "nopps.mp4", bytes);
  EXPECT_EQ(error_of([&] { trim(out_ / "nopps.mp4", 0, 1, out_.path()); }),
            "Missing PPS in source MP4: trak[1].stbl.avcC.entry[0] not found");

  // A target that refuses the write (here by a file-size limit, the way a full or read-only
  // disk would): no file, not even a temporary, is left.
  const fs::path target = out_ / "target";
  fs::create_directories(target);
  const std::string error = [&] {
    testing::FileSizeLimit limit(4096);
    return error_of([&] { trim(source_path, 0, 1.5, target); });
  }();
  EXPECT_EQ(error, "File too large");
  EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
}  // namespace pelko::clips
