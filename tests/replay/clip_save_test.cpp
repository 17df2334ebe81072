// Saved clips checked with ffprobe: the length of a "last N seconds" clip, and saves onto
// folders that cannot take the file.
#include <gtest/gtest.h>

#include "child_process.h"
#include "media_probe.h"
#include "replay/ring_save.h"
#include "replay_engine_fixture.h"

namespace pelko::replay {
namespace {

using testing::ReplayEngineFixture;
using testing::run;

TEST(ClipSave, LastNSecondsLastBetweenNAndNPlusOne) {
  ReplayEngineFixture f;
  run(f.state->start(f.config(), std::nullopt, true));
  ASSERT_TRUE(f.wait_for_media(12));
  for (std::uint64_t n : {1, 3, 5, 10}) {
    const auto clip = run(f.state->save_clip(n));
    EXPECT_TRUE(pelko::testing::decodes_cleanly(clip)) << clip;
    const auto packets = pelko::testing::probe_packets(clip, "v:0");
    ASSERT_FALSE(packets.empty()) << clip;
    EXPECT_EQ(packets[0]["flags"].get<std::string>()[0], 'K');
    EXPECT_TRUE(pelko::testing::clip_lasts("last " + std::to_string(n) + " s of the ring", clip, static_cast<double>(n)));
  }
  run(f.state->stop());
}

// A tmpfs mounted for the test; skipped where mounting is not allowed.
struct SmallMount {
  SmallMount(const std::filesystem::path& at, const std::string& options) : path(at) {
    std::filesystem::create_directories(at);
    int code = -1;
    pelko::testing::run_capture({"mount", "-t", "tmpfs", "-o", options, "tmpfs", at.string()}, &code);
    mounted = code == 0;
  }
  ~SmallMount() {
    if (mounted) pelko::testing::run_capture({"umount", path.string()});
  }
  std::filesystem::path path;
  bool mounted = false;
};

TEST(ClipSave, FullOrReadOnlyFolderFailsLeavesNothingAndKeepsTheRing) {
  pelko::testing::TempDir dir;
  auto ring = RingBuffer::create(60);
  fake::fill_ring(*ring, fake::load_fixture_media(), 12);
  const RingTotals before = ring->totals();

  struct Case {
    std::string options;
    std::string error;
  };
  // The clip fits in one batch of writes, so a full disk shows when the samples are written
  // out as the file is finished: a failure, never a saved clip.
  const Case cases[] = {
      {"size=256k", "MP4 muxing failed: MP4 finish failed: No space left on device"},
      {"ro,size=1m", "MP4 muxing failed: Failed to create output dir: Read-only file system"},
  };
  for (const auto& [options, error] : cases) {
    SmallMount mount(dir / ("m" + std::to_string(options.size())), options);
    if (!mount.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    try {
      save_ring_now(std::nullopt, *ring, mount.path / "clips", "Replay");
      FAIL() << "the save should fail on " << options;
    } catch (const ReplayError& e) {
      EXPECT_EQ(e.kind(), ReplayError::Kind::MuxingFailed);
      EXPECT_EQ(e.text(), error);
    }
    EXPECT_TRUE(pelko::testing::files_in(mount.path / "clips").empty()) << options;
    const RingTotals after = ring->totals();
    EXPECT_EQ(after.video_bytes + after.open_bytes + after.audio_bytes,
              before.video_bytes + before.open_bytes + before.audio_bytes);
    EXPECT_EQ(after.closed_gops, before.closed_gops);
  }
  const auto retry = save_ring_now(std::nullopt, *ring, dir / "elsewhere", "Replay");
  EXPECT_TRUE(pelko::testing::decodes_cleanly(retry));
}

}  // namespace
}  // namespace pelko::replay
