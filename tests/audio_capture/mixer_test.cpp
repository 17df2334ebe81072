/*
 * Checks how queued sound becomes timed AAC packets: limiter, gains, bit-rate tiers and block
 * schedule by tables, then the mixer loop as a whole. The loop has a real thread but a manual
 * clock, so a test makes blocks due by advancing the clock and then waits for PCM at the fake
 * encoder or packets in the ring. Queues and settings must be changed before the block that should
 * see them begins. The last test calls the encoder functions without the mixer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>

#include "fake_media.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "platform/fake/audio/fake_audio.h"
#include "replay/audio_capture/aac_encoder.h"
#include "replay/audio_capture/mixer.h"

namespace pelko::audio_capture {
namespace {

using namespace std::chrono_literals;
using platform::fake::wait_for;
using testing::FakeMedia;
using testing::MediaScript;

// Up to 0.95 a sample is multiplied by 32767 and cut toward zero: 0.5 gives 16383.5, so 16383. The
// values expected above that follow tanh: 1.0 gives 0.76159 * 32767 = 24955. Even -40 stays within
// 16 bits.
TEST(Limiter, TouchesOnlyPeaksAboveTheKnee) {
  const std::pair<float, std::int16_t> cases[] = {
      {0.0F, 0},         {0.5F, 16383},  {-0.5F, -16383}, {0.95F, 31128}, {0.951F, 24255},
      {1.5F, 29658},     {3.0F, 32604},  {-1.2F, -27316}, {1.0F, 24955},  {-40.0F, -32767},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(limit_to_pcm(in), out) << in;
}

TEST(Limiter, GainsAreClamped) {
  const std::pair<float, float> cases[] = {{2.5F, 2.0F}, {-1.0F, 0.0F}, {0.7F, 0.7F}, {2.0F, 2.0F}};
  for (const auto& [volume, gain] : cases) EXPECT_EQ(source_gain(volume), gain) << volume;
}

// Tiers change at the midpoint between neighbours, and the midpoint itself goes down: 112 is
// halfway from 96 to 128 and gives 96000, while 113 gives 128000.
TEST(AacTier, SnapsTheRequestedRate) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 96000},   {112, 96000},  {113, 128000}, {144, 128000}, {145, 160000},
      {176, 160000}, {177, 192000}, {192, 192000}, {320, 192000},
  };
  for (const auto& [kbps, tier] : cases) EXPECT_EQ(core::aac_bitrate_tier(kbps), tier) << kbps;
}

// A block is 1024 frames at 48 kHz, or 21,333.33 µs. Due times come from the block number, so
// rounding does not add up: block 14 is due at 298,666, not 14 * 21,333 = 298,662. A block over
// 250 ms late is replaced by the newest one due, at 250,001 µs block 11 (due at 234,666).
TEST(MixerSchedule, DueTimesAndCatchUp) {
  EXPECT_EQ(block_due_us(0), 0U);
  EXPECT_EQ(block_due_us(1), 21333U);
  EXPECT_EQ(block_due_us(14), 298666U);
  EXPECT_EQ(catch_up_block(0, 300'000), 14U);
  EXPECT_EQ(catch_up_block(0, 250'000), 0U) << "exactly 250 ms late is processed";
  EXPECT_EQ(catch_up_block(0, 250'001), 11U);
  EXPECT_EQ(catch_up_block(5, 200'000), 5U);
}

// The mixer on a manual clock, with a transform that gives one frame per block at the block's time.
// The clock starts when block 0 is to be mixed (plus late_at_start).
class MixerRun {
 public:
  explicit MixerRun(std::chrono::microseconds late_at_start = 0us, MediaScript script = {},
                    AudioCaptureConfig config = {})
      : media(std::move(script)), settings(std::move(config)) {
    // Blocks are mixed kMixDelayUs after they are due. With that delay already passed, tests count
    // in due times: 21,333 µs more brings block 1.
    clock.set(start + std::chrono::microseconds(kMixDelayUs) + late_at_start);
    thread = std::thread([this] {
      run_audio_mixer({stop, settings, ring, {desktop, mic, discord, game}, start, clock, media,
                       [this](std::uint64_t due_us, std::uint64_t) {
                         std::lock_guard lock(hook_mutex);
                         if (hook) hook(due_us);
                       }});
    });
  }
  // Runs on the mixer's thread as each block begins, before the block reads the settings.
  void at_block(std::function<void(std::uint64_t due_us)> body) {
    // The mixer calls the hook with this mutex held, so a hook must not call at_block itself: it
    // would deadlock.
    std::lock_guard lock(hook_mutex);
    hook = std::move(body);
  }
  ~MixerRun() { finish(); }

  // Does nothing once the thread is joined, so a test may call it early or join by itself. The
  // stop flag is set before the clock moves; otherwise the extra second could be mixed as further
  // blocks.
  void finish() {
    if (!thread.joinable()) return;
    stop = true;
    clock.advance(1s);
    thread.join();
  }
  std::vector<std::uint64_t> times() const {
    std::vector<std::uint64_t> pts;
    for (const auto& p : ring.snapshot().audio) pts.push_back(p.pts_us);
    return pts;
  }
  // Waits until `count` packets are in the ring, then a little longer to see no more come.
  std::vector<std::uint64_t> times_once(std::size_t count) {
    wait_for([&] { return ring.snapshot().audio.size() >= count; });
    std::this_thread::sleep_for(30ms);
    return times();
  }
  void wait_blocks(std::size_t count) {
    // The fake records a block when it goes into the encoder, before its packet can reach the
    // ring.
    wait_for([&] { return media.blocks().size() >= count; });
  }

  platform::ManualClock clock;
  platform::Clock::time_point start = clock.now();
  FakeMedia media;
  SharedAudioSettings settings;
  replay::RingBuffer ring{180};
  SampleQueue desktop, mic, discord, game;
  std::atomic<bool> stop{false};
  std::mutex hook_mutex;
  std::function<void(std::uint64_t)> hook;
  std::thread thread;
};

std::vector<std::uint64_t> due_times(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> times;
  for (std::uint64_t n = first; n <= last; ++n) times.push_back(block_due_us(n));
  return times;
}

TEST(MixerSchedule, LateStartsFollowTheAbsoluteSchedule) {
  struct Case {
    const char* name;
    std::chrono::microseconds late;
    std::vector<std::uint64_t> expected;
  };
  // At 200 ms the newest block due is 9 (200,000 / 21,333.33 = 9.4), at 250 ms it is 11. At 300 ms
  // block 0 is past the limit, so only block 14 is mixed.
  const Case cases[] = {
      {"on time: one block", 0us, due_times(0, 0)},
      {"200 ms late: every block, back to back", 200ms, due_times(0, 9)},
      {"exactly 250 ms late: no skip", 250ms, due_times(0, 11)},
      {"300 ms late: skips to block 14", 300ms, due_times(14, 14)},
  };
  for (const auto& c : cases) {
    MixerRun run(c.late);
    EXPECT_EQ(run.times_once(c.expected.size()), c.expected) << c.name;
  }
}

TEST(MixerSchedule, AStallSkipsTheMissedBlocks) {
  MixerRun run;
  ASSERT_EQ(run.times_once(1), due_times(0, 0));
  run.clock.advance(21'333us);
  ASSERT_EQ(run.times_once(2), due_times(0, 1));
  run.clock.advance(400ms);  // now 421,333 µs: block 2 is far too late
  // Block 2 was due at 42,666, so it is 378,667 µs late. Block 19 is due at 405,333, and block 20
  // at 426,666 is still ahead.
  auto times = run.times_once(3);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 21333, block_due_us(19)}));
}

TEST(Mixer, MixesEnabledSourcesWithTheirGains) {
  AudioCaptureConfig config;
  config.desktop_volume = 2.0F;
  config.mic_volume = 0.5F;
  config.discord_enabled = true;  // stands aside while the desktop is captured
  MixerRun mixing(0us, {}, config);
  // Queues are filled, with the sound of block 1, before the clock reaches block 1.
  mixing.wait_blocks(1);
  const auto block_1 = mixing.start + std::chrono::microseconds(block_due_us(1));
  mixing.desktop.append(std::vector<float>(2048, 0.25F), block_1);
  mixing.mic.append(std::vector<float>(1024, 0.2F), block_1);
  mixing.discord.append(std::vector<float>(2048, 0.9F), block_1);
  mixing.clock.advance(21'333us);
  mixing.wait_blocks(2);
  auto block = mixing.media.blocks()[1];
  // 0.25 * 2 + 0.2 * 0.5 = 0.6 stays below the limiter's knee. The mic's 1024 samples fill half of
  // the block's 2048, so the last sample is the desktop's 0.5 alone.
  EXPECT_EQ(block[0], limit_to_pcm(0.25F * 2 + 0.2F * 0.5F));
  EXPECT_EQ(block[2047], limit_to_pcm(0.5F)) << "the mic had only half a block";
  EXPECT_EQ(mixing.discord.size(), 2048U) << "Discord is not mixed while the desktop is on";
}

TEST(Mixer, NoSourceMeansNoPacketsAndEmptyQueues) {
  AudioCaptureConfig config;
  config.desktop_enabled = false;
  config.mic_enabled = false;
  MixerRun run(0us, {}, config);
  for (int block = 0; block < 3; ++block) {
    run.desktop.append(std::vector<float>(100, 0.5F), run.clock.now());
    // Steps of 21,333 would fall behind the schedule: three make 63,999, but block 3 is due at
    // 64,000.
    run.clock.advance(21'334us);
    ASSERT_TRUE(wait_for([&] { return run.desktop.size() == 0; }));
  }
  EXPECT_TRUE(run.times().empty());
  EXPECT_TRUE(run.media.blocks().empty());
  // A returning source is stamped with the time of the block it returns in, not with the count
  // of blocks mixed so far: the track has a gap. The mic returns as block 4 begins.
  config.mic_enabled = true;
  // Set before the clock moves on, while block 4 cannot begin yet. The captured config is declared
  // before run, so it outlives the mixer thread.
  run.at_block([&](std::uint64_t due_us) {
    if (due_us == block_due_us(4)) run.settings.replace(config);
  });
  run.clock.advance(21'334us);
  EXPECT_EQ(run.times_once(1), due_times(4, 4));
}

TEST(Mixer, ReplacesTheEncoderWhenTheTierChanges) {
  MixerRun run;
  run.wait_blocks(1);
  AudioCaptureConfig config;
  config.bitrate_kbps = 128;
  run.settings.replace(config);
  run.clock.advance(21'333us);
  run.wait_blocks(2);
  EXPECT_EQ(run.media.created(), (std::vector<std::uint32_t>{192000, 128000}));
  // Read as soon as the second block arrives, so the old stream must end before the new encoder is
  // fed.
  EXPECT_EQ(run.media.ended(), 1) << "the old encoder's stream was ended";
  run.finish();
  EXPECT_EQ(run.media.ended(), 2);
}

TEST(Mixer, KeepsTheOldEncoderWhenANewTierFails) {
  MixerRun run(0us, {.refused_bitrates = {96000}});
  run.wait_blocks(1);
  AudioCaptureConfig config;
  config.bitrate_kbps = 64;
  run.settings.replace(config);
  run.clock.advance(21'333us * 2);
  EXPECT_EQ(run.times_once(3), due_times(0, 2)) << "blocks still encode";
  EXPECT_EQ(run.media.created(), (std::vector<std::uint32_t>{192000}));
  // One attempt at 192000 for the start, then one at 96000 for each of blocks 1 and 2. Refused
  // attempts count here but not in created().
  EXPECT_EQ(run.media.attempts(), 3) << "each later block tried the new tier again";
}

TEST(Mixer, StartFailuresLeaveVideoOnly) {
  struct Case {
    MediaScript script;
    std::string warning;
    int shutdowns;
  };
  // Shutdown pairs with a successful startup: none after a failed one, but one call when the
  // encoder is refused later.
  const Case cases[] = {
      {{.startup = {platform::hr::kFail, "no media"}}, "warning MFStartup for AAC audio failed: no media (0x80004005)", 0},
      {{.refused_bitrates = {192000}},
       "warning AAC encoder init failed (continuing video-only): AAC SetOutputType: The data specified for the media "
       "type is invalid, inconsistent, or not supported by this object. (0xC00D36B4)",
       1},
  };
  for (const auto& c : cases) {
    pelko::testing::LogCapture log;
    MixerRun run(0us, c.script);
    run.thread.join();  // ends by itself, without the stop flag
    EXPECT_EQ(log.count(c.warning), 1) << c.warning;
    EXPECT_EQ(run.media.shutdowns, c.shutdowns);
    EXPECT_TRUE(run.times().empty());
  }
}

TEST(AacEncoderBlocks, OutputTimesAndBufferSizes) {
  struct Case {
    const char* name;
    MediaScript script;
    std::uint64_t pts_us;
    std::vector<std::uint64_t> expected;
    std::uint32_t out_buffer;
  };
  // Transform times are in 100 ns units, divided by 10 and cut. The output buffer is the larger of
  // 4096 and the transform's own size, so 0 gives 4096 and 4097 stays.
  const Case cases[] = {
      {"the encoder's delay gives no packet yet", {.delay_inputs = 1}, 5000, {}, 4096},
      {"the input's time", {.buffer_size = 4097}, 21333, {21333}, 4097},
      {"time 0", {.buffer_size = 6144, .output_time = 0}, 999, {0}, 6144},
      {"a negative time is 0", {.output_time = -50}, 999, {0}, 4096},
      {"213,333 units are 21,333 µs", {.output_time = 213'333}, 999, {21333}, 4096},
      {"no time: the block's", {.outputs_without_time = true}, 42, {42}, 4096},
  };
  for (const auto& c : cases) {
    FakeMedia media(c.script);
    // Declared after media, because the transform it receives refers to media and must be
    // destroyed first.
    AacEncoder encoder;
    ASSERT_EQ(create_aac_encoder(media, 192000, encoder), std::nullopt);
    EXPECT_EQ(encoder.out_buffer_size, c.out_buffer) << c.name;
    std::array<std::int16_t, kBlockSamples> pcm{};
    std::vector<replay::AudioPacket> packets;
    ASSERT_EQ(encode_block(encoder, pcm, c.pts_us, packets), std::nullopt) << c.name;
    std::vector<std::uint64_t> times;
    for (const auto& p : packets) {
      times.push_back(p.pts_us);
      EXPECT_EQ(p.duration, 1024U);
    }
    EXPECT_EQ(times, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace pelko::audio_capture
