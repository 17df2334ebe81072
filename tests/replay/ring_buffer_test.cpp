/*
 * Feeds a RingBuffer made-up frames and packets and checks what it gives back. A keyframe closes
 * the open group and starts the next one; other frames extend the open group. Results are read
 * through running totals, through snapshots that share the ring's bytes, and through a Follower
 * that is handed groups, packets and headers between attach and detach. Many expected figures rest
 * on the helpers' sizes, 100 bytes a frame and 10 a packet. The last test stands apart: it checks
 * how parse_annex_b turns start codes into length prefixes.
 */
#include "replay/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

namespace pelko::replay {
namespace {

EncodedFrame frame(std::uint64_t pts_us, bool keyframe, std::size_t size = 100, std::uint32_t duration_us = 16'666) {
  return {share_bytes(Bytes(size, keyframe ? 0x65 : 0x41)), pts_us, duration_us, keyframe};
}

AudioPacket packet(std::uint64_t pts_us, std::size_t size = 10) {
  return {share_bytes(Bytes(size, 0x21)), pts_us, 1024};
}

// Pushes `seconds` of 60 fps video with a keyframe every second, starting at `from_us`.
void push_seconds(RingBuffer& ring, std::uint64_t seconds, std::uint64_t from_us = 0) {
  // A pushed second is 60 × 16,666 = 999,960 µs, so within one call keyframes fall at multiples of
  // that and not on full seconds. The last group has no keyframe after it and stays open: 3
  // seconds leave 2 closed groups.
  for (std::uint64_t i = 0; i < seconds * 60; ++i) ring.push_video(frame(from_us + i * 16'666, i % 60 == 0));
}

// What a follower was handed, in the order it came.
struct Follower final : RingFollower {
  // The three take_ methods add to one list of numbers, so a gap or a repeat shows whatever kind
  // of handing it falls on. They lock because video and audio can be pushed from two threads at
  // once.
  void take_group(SharedGop gop, std::uint64_t handing) override {
    std::lock_guard lock(mutex);
    groups.push_back(std::move(gop));
    handings.push_back(handing);
  }
  void take_audio(AudioPacket p, std::uint64_t handing) override {
    std::lock_guard lock(mutex);
    audio.push_back(p.pts_us);
    handings.push_back(handing);
  }
  void take_headers(CodecHeaders h, std::uint64_t handing) override {
    std::lock_guard lock(mutex);
    headers.push_back(std::move(h));
    handings.push_back(handing);
  }
  std::mutex mutex;
  std::vector<SharedGop> groups;
  std::vector<std::uint64_t> audio;
  std::vector<CodecHeaders> headers;
  std::vector<std::uint64_t> handings;
};

// A follower attached at any moment gets, from the attachment and its detach together, every
// frame and packet from the group open at the attachment on, each once: closed groups as they
// close, the open one at the detach, the sound already held from that group's start.
TEST(RingBuffer, AFollowerGetsEverythingFromTheOpenGroupOnOnce) {
  struct Case {
    const char* when;
    // 61 frames are frames 0 to 60, so frame 60 has just opened the second group. 180 are frames 0
    // to 179, so the group from frame 120 is full but still open.
    std::uint64_t attach_after_frames;  // of 60 fps video, a keyframe every 60
    std::uint64_t first_frame;          // of the group open then
  };
  const Case cases[] = {
      {"before any frame", 0, 0},
      {"just after a keyframe", 61, 60},
      {"in the middle of a group", 150, 120},
      {"on the last frame of a group", 180, 120},
  };
  constexpr std::uint64_t kFrameUs = 16'666, kPacketUs = 21'333;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    RingBuffer ring(2);  // shorter than what is pushed: the ring trims, the follower keeps all
    auto follower = std::make_shared<Follower>();
    std::uint64_t packets = 0;  // pushed so far, in step with the video
    // Sound follows the video up to the end of the frame just pushed: packet 1 at 21,333 µs lies
    // past the end of frame 0 at 16,666, so it goes in with frame 1.
    auto push = [&](std::uint64_t from, std::uint64_t to) {
      for (std::uint64_t i = from; i < to; ++i) {
        ring.push_video(frame(i * kFrameUs, i % 60 == 0));
        for (; packets * kPacketUs < (i + 1) * kFrameUs; ++packets) ring.push_audio(packet(packets * kPacketUs));
      }
    };
    push(0, c.attach_after_frames);
    ring.set_codec_headers({{0x67}, {0x68}, 640, 360});
    const FollowStart start = ring.attach(follower);
    push(c.attach_after_frames, 600);
    ring.set_codec_headers({{0x67}, {0x68}, 640, 360});  // the same again: no handing
    ring.set_codec_headers({{0x67, 1}, {0x68}, 1280, 720});
    // Taken before the last push raises the count, since the expected sound ends here: 600 frames
    // last 9,999,600 µs, which gives 469 packets.
    const std::uint64_t packets_before_detach = packets;
    const FollowEnd end = ring.detach(*follower);
    push(600, 700);  // after the detach: nothing more

    EXPECT_EQ(start.headers->width, 640);
    EXPECT_EQ(follower->headers.size(), 1u) << "a change of headers only";
    EXPECT_EQ(end.handings, follower->handings.size());
    for (std::size_t i = 0; i < follower->handings.size(); ++i) EXPECT_EQ(follower->handings[i], i + 1);

    std::vector<std::uint64_t> frames;
    for (const auto& gop : follower->groups)
      for (const auto& f : gop->frames) frames.push_back(f.pts_us);
    // No keyframe follows frame 599 before the detach, so the group from frame 540 is still open
    // and comes back only here. Its frames complete the run begun by the closed groups.
    ASSERT_TRUE(end.open_gop);
    for (const auto& f : end.open_gop->frames) frames.push_back(f.pts_us);
    std::vector<std::uint64_t> wanted;
    for (std::uint64_t i = c.first_frame; i < 600; ++i) wanted.push_back(i * kFrameUs);
    EXPECT_EQ(frames, wanted);

    std::vector<std::uint64_t> sound;
    for (const auto& p : start.audio) sound.push_back(p.pts_us);
    sound.insert(sound.end(), follower->audio.begin(), follower->audio.end());
    wanted.clear();
    // Rounds up to the first packet at or after the group's start. For frame 60 that start is
    // 999,960 µs: packet 46 at 981,318 is too early, packet 47 at 1,002,651 is the first expected.
    for (std::uint64_t n = (c.first_frame * kFrameUs + kPacketUs - 1) / kPacketUs; n < packets_before_detach; ++n) {
      wanted.push_back(n * kPacketUs);
    }
    EXPECT_EQ(sound, wanted);
  }
}

// Pushes from the encoder and the mixer at once, an attachment and a detach in between: the
// handings are numbered without a gap, so a follower knows when it has all of them.
TEST(RingBuffer, HandingsFromTwoThreadsAreNumberedWithoutAGap) {
  RingBuffer ring(30);
  auto follower = std::make_shared<Follower>();
  std::atomic<bool> go{false};
  std::thread video([&] {
    while (!go) std::this_thread::yield();
    for (std::uint64_t i = 0; i < 6000; ++i) ring.push_video(frame(i * 16'666, i % 60 == 0));
  });
  std::thread sound([&] {
    while (!go) std::this_thread::yield();
    for (std::uint64_t i = 0; i < 4700; ++i) ring.push_audio(packet(i * 21'333));
  });
  go = true;
  // The sleeps only make it likely that the attachment and the detach fall among the pushes. The
  // checks hold for any timing, even when nothing was handed over and both counts are zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ring.attach(follower);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const FollowEnd end = ring.detach(*follower);
  // The follower's list is read without its mutex below, so both threads must have ended first.
  video.join();
  sound.join();
  std::vector<std::uint64_t> numbers = follower->handings;
  // Two threads can record their numbers out of order, so the order of arrival is not checked.
  // Once sorted, the list must read 1, 2, 3 and on; a missing or repeated number breaks that.
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), end.handings);
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1);
}

TEST(RingBuffer, WaitsForTheFirstKeyframe) {
  RingBuffer ring(30);
  ring.push_video(frame(0, false));
  ring.push_video(frame(16'666, false));
  EXPECT_FALSE(ring.totals().has_open_gop);
  // The two frames before this keyframe leave nothing behind: the group starts at 33,332 and holds
  // 500 + 50 bytes, without their 100 each.
  ring.push_video(frame(33'332, true, 500));
  ring.push_video(frame(49'998, false, 50));
  const RingTotals t = ring.totals();
  EXPECT_TRUE(t.has_open_gop);
  EXPECT_EQ(t.closed_gops, 0u);
  EXPECT_EQ(t.open_start_us, 33'332u);
  EXPECT_EQ(t.open_end_us, 49'998u + 16'666u);
  EXPECT_EQ(t.open_bytes, 550u);
  EXPECT_EQ(t.video_duration_us, 0u) << "the open group is not counted";
}

TEST(RingBuffer, GroupEndsAtLastFramePlusItsDurationWhateverTheGaps) {
  RingBuffer ring(30);
  // Only the first frame is a keyframe, so the long gaps must not split the group. Its end comes
  // from the last frame alone: 983,000 + 16,666 = 999,666.
  for (std::uint64_t pts : {0u, 16'666u, 500'000u, 983'000u}) ring.push_video(frame(pts, pts == 0));
  ring.push_video(frame(1'000'000, true));
  const RingSnapshot snap = ring.snapshot();
  ASSERT_EQ(snap.gops.size(), 1u);
  EXPECT_EQ(snap.gops[0]->end_us, 999'666u);
  EXPECT_EQ(snap.gops[0]->frames.size(), 4u);
  EXPECT_EQ(ring.totals().video_duration_us, 999'666u);
}

TEST(RingBuffer, TrimsWholeClosedGopsOnly) {
  struct Case {
    std::uint64_t ring_seconds;
    std::uint64_t pushed_seconds;
    std::uint64_t expected_closed;
  };
  // The last pushed second stays open, so 10 seconds give 9 closed groups, and 40 give 39, of
  // which the oldest 9 go. Thirty groups span 29,998,800 µs and fit in 30 s; a 31st would make
  // 30,998,760.
  for (const Case c : {Case{30, 40, 30}, Case{30, 10, 9}, Case{60, 200, 60}, Case{180, 185, 180}}) {
    RingBuffer ring(c.ring_seconds);
    for (std::uint64_t s = 0; s < c.pushed_seconds; ++s) {
      push_seconds(ring, 1, s * 1'000'000);
      EXPECT_LE(ring.totals().video_duration_us, c.ring_seconds * 1'000'000);
    }
    const RingTotals t = ring.totals();
    // Each closed group spans 59 frame intervals + one duration = 999,960 µs, so a full
    // ring holds as many groups as it has seconds.
    EXPECT_EQ(t.closed_gops, c.expected_closed) << c.ring_seconds << "s ring, " << c.pushed_seconds << "s pushed";
    EXPECT_TRUE(t.has_open_gop);
    EXPECT_EQ(t.video_bytes, t.closed_gops * 60 * 100);
    const RingSnapshot snap = ring.snapshot();
    for (const auto& gop : snap.gops) EXPECT_TRUE(gop->frames.front().keyframe);
  }
}

TEST(RingBuffer, SetMaxDurationDropsOldestAtOnceAndNeverBringsBack) {
  RingBuffer ring(180);
  push_seconds(ring, 121);
  EXPECT_EQ(ring.totals().closed_gops, 120u);
  ring.set_max_duration(30);
  EXPECT_EQ(ring.totals().closed_gops, 30u);
  EXPECT_LE(ring.totals().video_duration_us, 30'000'000u);
  // Of groups 0 to 119 the newest 30 stay, so the oldest kept is group 90, which starts at 90 ×
  // 999,960 µs.
  EXPECT_EQ(ring.snapshot().gops.front()->start_us, 90u * 60 * 16'666);
  ring.set_max_duration(180);
  EXPECT_EQ(ring.totals().closed_gops, 30u);
}

TEST(RingBuffer, AudioReachesFourSecondsPastTheRingFromTheNewestPacket) {
  struct Case {
    // With the newest packet at 100 s the limit is 36 s, and the packet exactly there stays. At
    // 63.5 s the limit would lie before zero, where unsigned subtraction would wrap, so nothing
    // may go. At 64.5 s just the packet at 0 goes.
    std::uint64_t newest_pts_us;
    std::uint64_t expected_oldest_us;
  };
  // Packets every 500 ms from 0 to newest; 60 s ring keeps pts >= newest - 64 s.
  for (const Case c : {Case{100'000'000, 36'000'000}, Case{63'500'000, 0}, Case{64'500'000, 500'000}}) {
    RingBuffer ring(60);
    for (std::uint64_t pts = 0; pts <= c.newest_pts_us; pts += 500'000) ring.push_audio(packet(pts));
    const RingSnapshot snap = ring.snapshot();
    ASSERT_FALSE(snap.audio.empty());
    EXPECT_EQ(snap.audio.front().pts_us, c.expected_oldest_us) << c.newest_pts_us;
    EXPECT_EQ(ring.totals().audio_bytes, snap.audio.size() * 10);
  }
}

TEST(RingBuffer, SnapshotSharesFrameAndPacketBytes) {
  RingBuffer ring(30);
  push_seconds(ring, 3);
  ring.push_video(frame(3'000'000, true));
  ring.push_video(frame(3'016'666, false));
  ring.push_audio(packet(0));
  ring.set_codec_headers({{0x67, 1}, {0x68, 2}, 1920, 1080});

  const RingSnapshot a = ring.snapshot();
  const RingSnapshot b = ring.snapshot();
  ASSERT_EQ(a.gops.size(), 3u);
  for (std::size_t i = 0; i < a.gops.size(); ++i) EXPECT_EQ(a.gops[i].get(), b.gops[i].get()) << "group shared";
  ASSERT_TRUE(a.open_gop && b.open_gop);
  // The open group can still grow, so each snapshot has its own list of frames, while the bytes
  // behind them are shared. Closed groups are shared whole.
  EXPECT_NE(&a.open_gop->frames, &b.open_gop->frames);
  for (std::size_t i = 0; i < a.open_gop->frames.size(); ++i) {
    EXPECT_EQ(a.open_gop->frames[i].data.get(), b.open_gop->frames[i].data.get()) << "open group bytes shared";
  }
  EXPECT_EQ(a.audio[0].data.get(), b.audio[0].data.get());
  EXPECT_EQ(a.headers->sps, (Bytes{0x67, 1}));
  EXPECT_EQ(a.audio_bitrate, RingBuffer::kDefaultAudioBitrate);

  // The open group's frames keep their buffers when a keyframe closes it.
  const SharedBytes open_first = a.open_gop->frames[0].data;
  ring.push_video(frame(4'000'000, true));
  EXPECT_EQ(ring.snapshot().gops.back()->frames[0].data.get(), open_first.get());

  // The snapshot still holds trimmed groups after the ring lets them go.
  ring.set_max_duration(0);
  // A length of zero leaves no room even for the newest closed group.
  EXPECT_EQ(ring.totals().closed_gops, 0u);
  EXPECT_EQ(a.gops[0]->frames.size(), 60u);
}

TEST(RingBuffer, ClearKeepsHeadersLengthAndBitrate) {
  RingBuffer ring(30);
  push_seconds(ring, 3);
  ring.push_audio(packet(0));
  ring.set_codec_headers({{0x67}, {0x68}, 640, 360});
  ring.set_audio_bitrate(128'000);
  ring.clear();
  const RingTotals t = ring.totals();
  EXPECT_EQ(t.closed_gops, 0u);
  EXPECT_FALSE(t.has_open_gop);
  EXPECT_EQ(t.video_bytes + t.audio_bytes + t.video_duration_us, 0u);
  EXPECT_EQ(ring.newest_end_us(), 0u);
  const RingSnapshot snap = ring.snapshot();
  EXPECT_TRUE(snap.headers.has_value());
  EXPECT_EQ(snap.audio_bitrate, 128'000u);
  EXPECT_EQ(ring.max_duration_us(), 30'000'000u);
  ring.push_video(frame(5'000'000, false));
  EXPECT_FALSE(ring.totals().has_open_gop) << "refills from the next keyframe";
}

TEST(RingBuffer, NewestEndIsOpenGroupElseNewestClosed) {
  RingBuffer ring(30);
  EXPECT_EQ(ring.newest_end_us(), 0u);
  push_seconds(ring, 2);
  // Two seconds leave one closed group and an open one; the open one's end, 1,999,920 µs, is
  // reported.
  EXPECT_EQ(ring.newest_end_us(), 119u * 16'666 + 16'666);
}

// The totals a snapshot adds up to.
RingTotals add_up(const RingSnapshot& snap) {
  // Recounts from the groups and packets themselves, as a check on the ring's running totals. The
  // open group goes only into the open_ fields, which keep their defaults when there is none.
  RingTotals t;
  t.closed_gops = snap.gops.size();
  for (const auto& gop : snap.gops) {
    t.video_bytes += gop->bytes;
    t.video_duration_us += gop->span_us();
  }
  for (const auto& packet : snap.audio) t.audio_bytes += packet.data->size();
  if (snap.open_gop) {
    t.has_open_gop = true;
    t.open_start_us = snap.open_gop->start_us;
    t.open_end_us = snap.open_gop->end_us;
    t.open_bytes = snap.open_gop->bytes;
  }
  return t;
}

// A field added to RingTotals must go into both ties, or the concurrency test would pass without
// comparing it.
bool operator==(const RingTotals& a, const RingTotals& b) {
  return std::tie(a.closed_gops, a.video_duration_us, a.video_bytes, a.audio_bytes, a.has_open_gop, a.open_start_us,
                  a.open_end_us, a.open_bytes) == std::tie(b.closed_gops, b.video_duration_us, b.video_bytes,
                                                           b.audio_bytes, b.has_open_gop, b.open_start_us,
                                                           b.open_end_us, b.open_bytes);
}

TEST(RingBuffer, ConcurrentWritersAndReadersKeepTotalsConsistent) {
  auto ring = RingBuffer::create(5);
  {
    // Both jthreads join at the end of this block, so the totals after it are read when nothing
    // pushes any more. Twenty seconds close 19 groups, of which 5 stay.
    std::jthread video([&] { push_seconds(*ring, 20); });
    std::jthread audio([&] {
      for (std::uint64_t pts = 0; pts < 20'000'000; pts += 21'333) ring->push_audio(packet(pts));
    });
    // Each snapshot is one consistent view: its groups hold the bytes they count, and no more
    // than the ring's length is kept.
    for (int i = 0; i < 200; ++i) {
      const RingSnapshot snap = ring->snapshot();
      for (const auto& gop : snap.gops) {
        std::uint64_t bytes = 0;
        for (const auto& f : gop->frames) bytes += f.data->size();
        EXPECT_EQ(bytes, gop->bytes);
      }
      EXPECT_LE(add_up(snap).video_duration_us, 5'000'000u);
    }
  }
  // Once the writers are done, the running totals are what the groups and packets add up to.
  const RingTotals totals = ring->totals();
  EXPECT_TRUE(totals == add_up(ring->snapshot()));
  EXPECT_EQ(totals.closed_gops, 5u);
  EXPECT_EQ(totals.video_bytes, 5u * 60 * 100);
  EXPECT_GT(totals.audio_bytes, 0u);
}

std::vector<std::uint8_t> unit(std::initializer_list<std::initializer_list<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto part : parts) out.insert(out.end(), part);
  return out;
}

TEST(ParseAnnexB, SplitsStartCodesAndExtractsParameterSets) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
    Bytes data;
    bool keyframe;
  };
  // In the expected data a four-byte big-endian length replaces each start code, and SPS and PPS
  // are taken out: 65 88 84 becomes 0 0 0 3 65 88 84. A zero before 0 0 1 belongs to the start
  // code, so the AUD counts 2 bytes, not 3.
  const Case cases[] = {
      {"4-byte SPS, PPS, then 3-byte IDR",
       unit({{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28}, {0, 0, 0, 1, 0x68, 0xee}, {0, 0, 1, 0x65, 0x88, 0x84}}),
       Bytes{0x67, 0x64, 0x00, 0x28}, Bytes{0x68, 0xee}, Bytes{0, 0, 0, 3, 0x65, 0x88, 0x84}, true},
      {"non-IDR slice behind an AUD", unit({{0, 0, 1, 0x09, 0xf0}, {0, 0, 0, 1, 0x41, 0x9a}}), std::nullopt,
       std::nullopt, Bytes{0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 2, 0x41, 0x9a}, false},
      {"no start code", {0x65, 0x88, 0x00, 0x00, 0x02}, std::nullopt, std::nullopt, Bytes{}, false},
      {"empty input", {}, std::nullopt, std::nullopt, Bytes{}, false},
      {"second SPS wins", unit({{0, 0, 0, 1, 0x67, 1}, {0, 0, 0, 1, 0x67, 2}, {0, 0, 1, 0x65, 9}}), Bytes{0x67, 2},
       std::nullopt, Bytes{0, 0, 0, 2, 0x65, 9}, true},
      {"leading junk ignored, empty units skipped", unit({{0xaa, 0xbb, 0, 0, 1}, {0, 0, 1, 0x06, 5}, {0, 0, 0, 1}}),
       std::nullopt, std::nullopt, Bytes{0, 0, 0, 2, 0x06, 5}, false},
      {"trailing 3-byte start code at the very end", unit({{0, 0, 1, 0x41, 7, 0, 0, 1}}), std::nullopt, std::nullopt,
       Bytes{0, 0, 0, 2, 0x41, 7}, false},
  };
  for (const Case& c : cases) {
    const ParsedAccessUnit parsed = parse_annex_b(c.input);
    EXPECT_EQ(parsed.sps, c.sps) << c.name;
    EXPECT_EQ(parsed.pps, c.pps) << c.name;
    // Input without a single unit must still give an empty buffer, not a null pointer, which the
    // next check would dereference.
    ASSERT_TRUE(parsed.data) << c.name;
    EXPECT_EQ(*parsed.data, c.data) << c.name;
    EXPECT_EQ(parsed.keyframe, c.keyframe) << c.name;
  }
}

}  // namespace
}  // namespace pelko::replay
