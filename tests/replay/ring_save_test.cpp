#include "replay/ring_save.h"

#include <gtest/gtest.h>

#include "replay/replay_error.h"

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
