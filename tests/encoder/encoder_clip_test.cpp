// Clips made from what the worker put into the ring, written by the clip writer and read by
// ffprobe and ffmpeg: the profile and size, one keyframe a second, a clean decode.
#include <gtest/gtest.h>

#include <sstream>

#include "child_process.h"
#include "encoder_test_support.h"
#include "platform/fake/dynamic_library/fake_dynamic_library.h"
#include "replay/ring_save.h"
#include "temp_dir.h"

namespace pelko::encoder {
namespace {

using pelko::testing::run_capture;
using testing::config_of;

std::vector<double> keyframe_times(const std::filesystem::path& clip) {
  std::istringstream lines(run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey",
                                        "-show_entries", "frame=pts_time", "-of", "csv=p=0", clip.string()}));
  std::vector<double> times;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::stod(line));  // stod stops at a trailing separator
  }
  return times;
}

TEST(EncoderClip, ClipsAreHighProfileWithAKeyframeEverySecondAndDecodeClean) {
  struct Case {
    core::PreferredEncoder encoder;
    core::Resolution resolution;
    core::Framerate framerate;
    const char* stream;  // profile,width,height as ffprobe prints them
  };
  const Case cases[] = {
      {core::PreferredEncoder::NvidiaNvenc, core::Resolution::P720, core::Framerate::Fps30, "High,1280,720"},
      {core::PreferredEncoder::AmdAmf, core::Resolution::P720, core::Framerate::Fps30, "High,1280,720"},
      {core::PreferredEncoder::NvidiaNvenc, core::Resolution::P1080, core::Framerate::Fps60, "High,1920,1080"},
  };
  platform::FakeLibraryLoader loader{platform::system_loader()};
  pelko::testing::TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    auto device = std::make_shared<platform::Device>();
    const auto config = config_of(c.resolution, c.framerate, c.encoder);
    testing::WorkerRun run(config, loader);
    run.start_with(device);
    const std::uint32_t fps = replay::frames_per_second(c.framerate);
    std::vector<platform::TexturePtr> pool;
    for (int i = 0; i < 4; ++i) pool.push_back(testing::bgra_frame(*device, 1920, 1080, i));
    const int frames = int(fps) * 3 + 1;  // three whole seconds and the keyframe after them
    for (int i = 0; i < frames; ++i) {
      testing::paint_bgra(*pool[i % 4], i, 64);
      run.send_frame(pool[i % 4], 100'000 + std::uint64_t(i) * 1'000'000 / fps);
      run.wait_encoded(std::uint64_t(i) + 1);  // the pool texture is rewritten next time round
    }
    auto clip = replay::save_ring_now(std::nullopt, *run.ring, folder.path(), "Replay");
    EXPECT_EQ(run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=profile,width,height", "-of", "csv=p=0", clip.string()}),
              std::string(c.stream) + "\n");
    auto keys = keyframe_times(clip);
    ASSERT_EQ(keys.size(), 4u) << "0 s to 3 s";
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_NEAR(keys[i] - keys[i - 1], 1.0, 0.02);
    int code = -1;
    run_capture({"ffmpeg", "-v", "error", "-xerror", "-err_detect", "+crccheck+bitstream+buffer+explode", "-i",
                 clip.string(), "-f", "null", "-"},
                &code);
    EXPECT_EQ(code, 0) << "the clip does not decode cleanly";
    EXPECT_TRUE(run.stop());
  }
}

}  // namespace
}  // namespace pelko::encoder
