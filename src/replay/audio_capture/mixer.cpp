/*
 * Turns the sound waiting in four queues into AAC packets, one block at a time. The block number n
 * alone gives both the moment a block is mixed and its time stamp, so inexact sleeps do not add
 * up. A block goes from the queues into a float buffer, through the limiter into PCM, then through
 * the encoder to the ring. Settings are read anew for each block, and a changed bit-rate tier
 * swaps the encoder between two blocks.
 */
#include "replay/audio_capture/mixer.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <spdlog/spdlog.h>

#include "replay/audio_capture/aac_encoder.h"
#include "replay/audio_capture/com_error.h"

namespace pelko::audio_capture {
namespace {

constexpr std::uint64_t kMinSleepUs = 1'000;
// A block lasts 21,333 us, so one slice of waiting is shorter than a block and the stop flag is
// looked at between slices.
constexpr std::uint64_t kMaxSleepUs = 21'000;

struct BlockSettings {
  std::uint32_t tier = 0;
  float desktop_gain = 0, mic_gain = 0, discord_gain = 0, game_gain = 0;
  bool desktop = false, mic = false, discord = false, game = false;
};

// Takes the whole snapshot in one read, so a block is never mixed with gains from one version of
// the settings and switches from another.
BlockSettings read_block_settings(const SharedAudioSettings& settings) {
  return settings.read([](const AudioCaptureConfig& c) {
    return BlockSettings{core::aac_bitrate_tier(c.bitrate_kbps), source_gain(c.desktop_volume), source_gain(c.mic_volume),
                         source_gain(c.discord_volume), source_gain(c.game_volume), c.desktop_enabled,
                         c.mic_enabled, c.discord_enabled, c.game_enabled};
  });
}

std::uint64_t elapsed_us(const MixerContext& context) {
  auto now = context.clock.now();
  // A start instant still ahead counts as zero; the negative difference would otherwise become a
  // huge unsigned number.
  if (now <= context.start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - context.start).count());
}

}  // namespace

float source_gain(float volume) { return std::clamp(volume, 0.0F, 2.0F); }

std::int16_t limit_to_pcm(float sample) {
  float x = sample;
  if (std::fabs(x) > 0.95F) x = std::tanh(x);
  x = std::clamp(x, -1.0F, 1.0F);
  float scaled = std::clamp(x * 32767.0F, -32768.0F, 32767.0F);
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

void run_audio_mixer(const MixerContext& context) {
  auto& media = context.media;
  // Once startup has succeeded, each way out of this function below must call shutdown, after the
  // encoder has been ended.
  if (auto hr = media.startup(); hr.failed()) {
    spdlog::warn("MFStartup for AAC audio failed: {}", com_error_text(hr));
    return;
  }
  std::uint32_t tier = context.settings.read([](const AudioCaptureConfig& c) { return core::aac_bitrate_tier(c.bitrate_kbps); });
  AacEncoder encoder;
  if (auto error = create_aac_encoder(media, tier, encoder)) {
    spdlog::warn("AAC encoder init failed (continuing video-only): {}", *error);
    (void)media.shutdown();
    return;
  }

  std::array<float, kBlockSamples> mix{};
  std::array<std::int16_t, kBlockSamples> pcm{};
  std::vector<replay::AudioPacket> packets;
  std::uint64_t n = 0;
  for (;;) {
    // Wait for the block's due time, in slices, against the absolute schedule, which runs
    // kMixDelayUs behind the clock.
    std::uint64_t scheduled = 0;
    bool stopping = false;
    for (;;) {
      if (context.stop.load()) {
        stopping = true;
        break;
      }
      std::uint64_t elapsed = elapsed_us(context);
      // Guards the unsigned subtraction during the first 100 ms, when elapsed is still below the
      // delay.
      scheduled = elapsed > kMixDelayUs ? elapsed - kMixDelayUs : 0;
      // Block 1 is due at 21,333 us and so is mixed once 121,333 us have passed.
      if (elapsed >= block_due_us(n) + kMixDelayUs) break;
      std::uint64_t wait = std::clamp(block_due_us(n) + kMixDelayUs - elapsed, kMinSleepUs, kMaxSleepUs);
      context.clock.sleep_for(std::chrono::microseconds(wait));
    }
    if (stopping) break;
    // With n = 10 (due at 213,333 us) and scheduled = 500,000, the lag exceeds 250,000 us and n
    // becomes 23, due at 490,666 us; blocks 10 to 22 are skipped.
    n = catch_up_block(n, scheduled);
    if (context.on_block) context.on_block(block_due_us(n), scheduled);

    BlockSettings block = read_block_settings(context.settings);
    if (block.tier != tier) {
      AacEncoder replacement;
      // A new encoder that cannot be made is retried at the next block; the old one goes on.
      if (!create_aac_encoder(media, block.tier, replacement)) {
        // The old encoder is ended only now that its replacement exists, and tier changes last, so
        // a failed attempt leaves the mismatch that triggers the next one.
        end_aac_encoder(encoder);
        encoder = std::move(replacement);
        tier = block.tier;
      }
    }
    const MixerQueues& q = context.queues;
    if (!block.desktop && !block.mic && !block.discord && !block.game) {
      // With no source on, nothing is encoded, but n still advances and the time line keeps a gap
      // of the right length.
      q.desktop.clear();
      q.mic.clear();
      q.discord.clear();
      q.game.clear();
      ++n;
      continue;
    }
    mix.fill(0.0F);
    const auto block_start = context.start + std::chrono::microseconds(block_due_us(n));
    if (block.desktop) {
      q.desktop.mix_source_into(mix, block.desktop_gain, block_start);
    } else {
      // The desktop already carries every process's sound; these two only stand in for it.
      if (block.discord) q.discord.mix_source_into(mix, block.discord_gain, block_start);
      if (block.game) q.game.mix_source_into(mix, block.game_gain, block_start);
    }
    if (block.mic) q.mic.mix_source_into(mix, block.mic_gain, block_start);
    std::transform(mix.begin(), mix.end(), pcm.begin(), limit_to_pcm);

    // A block that fails to encode is given up; n moves on all the same, so later time stamps stay
    // correct.
    if (auto error = encode_block(encoder, pcm, block_due_us(n), packets)) {
      spdlog::debug("AAC encode error: {}", *error);
    } else {
      for (auto& packet : packets) context.ring.push_audio(std::move(packet));
    }
    ++n;
  }
  end_aac_encoder(encoder);
  (void)media.shutdown();
}

}  // namespace pelko::audio_capture
