#include "replay/ring_save.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "replay/replay_error.h"
#include "temp_dir.h"

namespace pelko::replay {
namespace {

// Ten closed one-second groups (the k-th spans [k s, k s + 950 ms)) and an open one at 10 s.
std::shared_ptr<RingBuffer> ten_second_ring(bool headers = true) {
  auto ring = RingBuffer::create(60);
  if (headers) ring->set_codec_headers({{0x67, 0x64, 0, 0x1e}, {0x68}, 640, 360});
  for (std::uint64_t k = 0; k <= 10; ++k) {
    ring->push_video({share_bytes({0, 0, 0, 1, 0x65}), k * 1'000'000, 50'000, true});
    ring->push_video({share_bytes({0, 0, 0, 1, 0x41}), k * 1'000'000 + 900'000, 50'000, false});
  }
  return ring;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const ReplayError& e) {
    return e.text();
  }
}

TEST(ClipSelection, KeepsTheGroupsThatEndAtOrAfterTheCut) {
  struct Case {
    std::optional<std::uint64_t> cut;
    std::size_t closed;        // groups kept
    std::uint64_t first_us;    // start of the clip
    bool open;                 // open group kept
  };
  const Case cases[] = {
      {std::nullopt, 10, 0, true},
      {0, 10, 0, true},
      {500'000, 10, 0, true},            // inside the oldest group: kept whole
      {7'950'000, 3, 7'000'000, true},   // exactly a group's end: that group stays
      {7'950'001, 2, 8'000'000, true},
      {10'950'000, 0, 10'000'000, true},  // only the open group
  };
  const auto ring = ten_second_ring();
  for (const Case& c : cases) {
    const ClipContent clip = select_clip(ring->snapshot(), c.cut, "f", "Replay");
    EXPECT_EQ(clip.gops.size(), c.closed) << c.cut.value_or(0);
    EXPECT_EQ(clip.open_gop.has_value(), c.open);
    EXPECT_EQ(clip.gops.empty() ? clip.open_gop->start_us : clip.gops.front()->start_us, c.first_us);
  }
}

std::vector<char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A save copies only what its cut can reach; the clip must come out byte for byte the same
// as from the whole ring, the sound around the first kept keyframe included.
TEST(ClipSelection, SnapshotFromTheCutMakesTheSameClipAsTheWholeRing) {
  const auto ring = ten_second_ring();
  for (std::uint64_t t = 0; t <= 11'000'000; t += 21'333) ring->push_audio({share_bytes({0x21, 0x10}), t, 1024});
  pelko::testing::TempDir dir;
  for (const std::uint64_t cut : {0ull, 500'000ull, 7'950'001ull, 10'950'000ull}) {
    const ClipContent whole = select_clip(ring->snapshot(), cut, dir / "whole", "Replay");
    const ClipContent part = select_clip(ring->snapshot_from(cut), cut, dir / "part", "Replay");
    EXPECT_EQ(part.gops, whole.gops) << cut;
    const std::uint64_t first_us = part.gops.empty() ? part.open_gop->start_us : part.gops.front()->start_us;
    std::vector<std::uint64_t> expected_audio, part_audio;
    for (const AudioPacket& p : whole.audio)
      if (p.pts_us >= first_us) expected_audio.push_back(p.pts_us);
    for (const AudioPacket& p : part.audio) part_audio.push_back(p.pts_us);
    EXPECT_EQ(part_audio, expected_audio) << cut;
    const auto whole_file = write_clip_mp4(whole, 1'718'000'000'000);
    const auto part_file = write_clip_mp4(part, 1'718'000'000'000);
    EXPECT_EQ(file_bytes(part_file), file_bytes(whole_file)) << cut;
  }
  const RingSnapshot beyond = ring->snapshot_from(10'950'001);
  EXPECT_TRUE(beyond.gops.empty() && !beyond.open_gop && beyond.audio.empty());
  EXPECT_TRUE(beyond.headers.has_value());
}

TEST(ClipSelection, FailuresNameWhatIsMissing) {
  const auto ring = ten_second_ring();
  EXPECT_EQ(error_of([&] { select_clip(ring->snapshot(), 10'950'001, "f", "Replay"); }),
            "MP4 muxing failed: No encoded frames captured yet");
  const auto bare = ten_second_ring(false);
  EXPECT_EQ(error_of([&] { select_clip(bare->snapshot(), std::nullopt, "f", "Replay"); }),
            "MP4 muxing failed: Encoder SPS/PPS headers not yet available")
      << "the headers are tested first, even with frames";
  const auto cleared = ten_second_ring();
  cleared->clear();
  EXPECT_EQ(error_of([&] { select_clip(cleared->snapshot(), std::nullopt, "f", "Replay"); }),
            "MP4 muxing failed: No encoded frames captured yet")
      << "a clear keeps the headers";
}

}  // namespace
}  // namespace pelko::replay
