// The page recorder's file, read back with ffprobe and ffmpeg's decoders: pictures changing
// colour every frame and a 1 kHz tone go in; out come H.264 + AAC at a constant 30 fps, the
// pictures in their order, the tone where it was, both tracks as long as the pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/page_recorder.h"
#include "temp_dir.h"
#include "tone_analysis.h"

namespace pelko::platform {
namespace {

using testing::run_capture;

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kColours[] = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}};

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, Rgb c) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = c.r;
    rgba[i + 1] = c.g;
    rgba[i + 2] = c.b;
    rgba[i + 3] = 255;
  }
  return rgba;
}

// frames of a sine at freq, planar stereo, starting at sample `from`.
std::vector<float> tone(std::uint32_t frames, std::uint64_t from, double freq, std::uint32_t rate = 48000) {
  std::vector<float> planar(std::size_t{frames} * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    float v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(from + i) / rate));
    planar[i] = v;
    planar[frames + i] = v;
  }
  return planar;
}

nlohmann::json probe(const std::filesystem::path& file) {
  int code = -1;
  std::string out = run_capture({"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json",
                                 file.string()},
                                &code);
  EXPECT_EQ(code, 0);
  return nlohmann::json::parse(out);
}

const nlohmann::json* stream_of(const nlohmann::json& info, const std::string& type) {
  for (const auto& s : info["streams"]) {
    if (s["codec_type"] == type) return &s;
  }
  return nullptr;
}

// Every frame of the file as 4×4 RGB pixels, decoded by the colours the file says it holds.
std::string decoded_4x4(const std::filesystem::path& file) {
  const auto info = probe(file);
  const auto* video = stream_of(info, "video");
  // (this ffmpeg's scaler takes the matrix only when it converts at the picture's own size)
  const std::string matrix = video && video->value("color_space", "") == "bt709" ? "bt709" : "bt601";
  int code = -1;
  std::string pixels = run_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-vf",
                                    "scale=in_color_matrix=" + matrix + ":in_range=tv,format=rgb24,scale=4:4", "-f",
                                    "rawvideo", "-"},
                                   &code);
  EXPECT_EQ(code, 0);
  return pixels;
}

TEST(PageRecorder, ColourFramesAndToneMakeA30FpsH264AacFile) {
  testing::TempDir dir;
  const auto file = dir / "page.mp4";
  constexpr std::uint32_t kW = 320, kH = 180, kFrames = 90, kRate = 48000;
  {
    PageRecorder recorder(file, {.width = kW, .height = kH, .fps = 30, .video_bitrate = 2'000'000});
    std::uint64_t sound = 0;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      recorder.add_picture(picture(kW, kH, kColours[f % 3]), kW, kH, 1);
      // the sound of one frame in uneven pieces, as a page's audio thread hands it over
      for (std::uint32_t piece : {700u, 900u}) {
        recorder.add_sound(tone(piece, sound, 1000), piece);
        sound += piece;
      }
    }
    EXPECT_EQ(recorder.frames_written(), kFrames);
    recorder.finish();
  }

  const auto info = probe(file);
  const auto* video = stream_of(info, "video");
  const auto* audio = stream_of(info, "audio");
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], kW);
  EXPECT_EQ((*video)["height"], kH);
  EXPECT_EQ((*video)["r_frame_rate"], "30/1");
  EXPECT_EQ((*video)["avg_frame_rate"], "30/1");
  EXPECT_EQ((*video)["nb_read_frames"], "90");
  EXPECT_NEAR(std::stod((*video)["duration"].get<std::string>()), 3.0, 0.001);
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_EQ((*audio)["sample_rate"], "48000");
  EXPECT_EQ((*audio)["channels"], 2);
  const double audio_secs = std::stod((*audio)["duration"].get<std::string>());
  EXPECT_GE(audio_secs, 3.0);
  EXPECT_LT(audio_secs, 3.0 + 3 * 1024.0 / kRate);

  // Every decoded frame carries the colour it was given, in order.
  const std::string pixels = decoded_4x4(file);
  ASSERT_EQ(pixels.size(), std::size_t{kFrames} * 4 * 4 * 3);
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(pixels.data()) + std::size_t{f} * 48 + 5 * 3;
    const Rgb want = kColours[f % 3];
    EXPECT_NEAR(p[0], want.r, 24) << "frame " << f;
    EXPECT_NEAR(p[1], want.g, 24) << "frame " << f;
    EXPECT_NEAR(p[2], want.b, 24) << "frame " << f;
  }

  // The tone decodes at 1 kHz from the start: its first 50 ms are already loud.
  const auto decoded = testing::decoded_mono_48k(file);
  ASSERT_TRUE(decoded);
  const std::vector<std::int16_t>& mono = *decoded;
  ASSERT_GE(mono.size(), std::size_t{3 * kRate});
  const double at_1k = testing::tone_power(mono, 1000), at_3k = testing::tone_power(mono, 3000);
  EXPECT_GT(at_1k, 0.05);
  EXPECT_GT(at_1k, 1000 * at_3k);
  std::vector<std::int16_t> head(mono.begin() + 100, mono.begin() + kRate / 20);
  EXPECT_GT(testing::tone_power(head, 1000), 0.03);
}

TEST(PageRecorder, RepeatedAndScaledPicturesKeepTheFrameCount) {
  testing::TempDir dir;
  const auto file = dir / "repeat.mp4";
  {
    PageRecorder recorder(file, {.width = 641, .height = 361});  // rounded down to even
    recorder.add_picture(picture(641, 361, kColours[0]), 641, 361, 4);
    recorder.add_picture(picture(100, 50, kColours[1]), 100, 50, 2);  // scaled to the file's size
    recorder.add_picture(picture(640, 360, kColours[2]), 640, 360, 0);  // fills no slot
    std::vector<std::uint8_t> grey(640 * 360 * 3 / 2, 128);               // NV12 in the file's size
    recorder.add_nv12_picture(grey, 640, 360, 3);
    EXPECT_THROW(recorder.add_nv12_picture(grey, 320, 720, 1), std::runtime_error);
    recorder.finish();
  }
  const auto info = probe(file);
  const auto* video = stream_of(info, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ((*video)["width"], 640);
  EXPECT_EQ((*video)["height"], 360);
  EXPECT_EQ((*video)["nb_read_frames"], "9");
  // the sound is padded with silence to the pictures' length
  const auto* audio = stream_of(info, "audio");
  ASSERT_NE(audio, nullptr);
  const double audio_secs = std::stod((*audio)["duration"].get<std::string>());
  EXPECT_GE(audio_secs, 0.3);
  EXPECT_LT(audio_secs, 0.3 + 3 * 1024.0 / 48000);
}

// The file says its pictures are BT.709 in limited range, and they are: a decoder that reads
// what the file says gives back the colours drawn, pure green included, at the file's size and
// scaled to it.
TEST(PageRecorder, PicturesAreBt709AndSaySo) {
  constexpr Rgb kPure[] = {{0, 255, 0}, {255, 0, 0}, {0, 0, 255}, {255, 255, 255}, {40, 120, 200}};
  constexpr std::uint32_t kW = 320, kH = 180, kEach = 4;
  for (const std::uint32_t drawn : {kW, kW / 2}) {
    SCOPED_TRACE(::testing::Message() << "pictures " << drawn << " wide");
    testing::TempDir dir;
    const auto file = dir / "colours.mp4";
    {
      PageRecorder recorder(file, {.width = kW, .height = kH, .fps = 30, .video_bitrate = 4'000'000});
      for (const Rgb& c : kPure) recorder.add_picture(picture(drawn, drawn * kH / kW, c), drawn, drawn * kH / kW, kEach);
      recorder.finish();
    }
    const auto info = probe(file);
    const auto* video = stream_of(info, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["color_space"], "bt709");
    EXPECT_EQ((*video)["color_primaries"], "bt709");
    EXPECT_EQ((*video)["color_transfer"], "bt709");
    EXPECT_EQ((*video)["color_range"], "tv");
    const std::string pixels = decoded_4x4(file);
    ASSERT_EQ(pixels.size(), std::size(kPure) * kEach * 48);
    for (std::size_t k = 0; k < std::size(kPure); ++k) {
      // the last frame of each colour, settled after the change
      const auto* p = reinterpret_cast<const std::uint8_t*>(pixels.data()) + ((k + 1) * kEach - 1) * 48 + 5 * 3;
      EXPECT_NEAR(p[0], kPure[k].r, 6) << "colour " << k;
      EXPECT_NEAR(p[1], kPure[k].g, 6) << "colour " << k;
      EXPECT_NEAR(p[2], kPure[k].b, 6) << "colour " << k;
    }
  }
}

TEST(PageRecorder, RefusesBadInputWithItsReason) {
  testing::TempDir dir;
  EXPECT_THROW(PageRecorder(dir / "a.mp4", {.width = 0, .height = 720}), std::runtime_error);
  EXPECT_THROW(PageRecorder(dir / "b.mp4", {.width = 1280, .height = 720, .sample_rate = 22050}), std::runtime_error);
  PageRecorder recorder(dir / "c.mp4", {.width = 64, .height = 64});
  std::vector<std::uint8_t> short_picture(64 * 64 * 4 - 1);
  EXPECT_THROW(recorder.add_picture(short_picture, 64, 64, 1), std::runtime_error);
  std::vector<float> odd(5);
  EXPECT_THROW(recorder.add_sound(odd, 3), std::runtime_error);
  EXPECT_THROW(PageRecorder(dir / "c.mp4", {.width = 64, .height = 64}), std::exception);  // never overwrites
}

}  // namespace
}  // namespace pelko::platform
