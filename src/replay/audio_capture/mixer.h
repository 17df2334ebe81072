#pragma once
// The mixer thread's work: blocks of 1,024 frames on an absolute schedule counted from the
// engine's start instant, the enabled sources mixed with their gains, limited, converted to
// 16-bit PCM, encoded to AAC and pushed into the ring. Block n holds the sound captured from
// its due time on, so it sits on the same time line as the video frames.
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/aac_transform.h"
#include "platform/clock.h"
#include "replay/audio_capture/audio_settings.h"
#include "replay/audio_capture/sample_queue.h"
#include "replay/ring_buffer.h"

namespace pelko::audio_capture {

// A block is mixed this long after its due time, when the sound captured during it has come
// through the sound server and the capture threads' polling into the queues.
inline constexpr std::uint64_t kMixDelayUs = 100'000;

// Blocks later than this are not produced at all: the schedule jumps to the present.
inline constexpr std::uint64_t kCatchUpThresholdUs = 250'000;

// Due time, and presentation time, of block n in microseconds after the start instant.
constexpr std::uint64_t block_due_us(std::uint64_t n) { return n * 1'024'000'000ULL / 48'000; }

// The block to work on when block n is examined elapsed_us after the start instant.
constexpr std::uint64_t catch_up_block(std::uint64_t n, std::uint64_t elapsed_us) {
  return elapsed_us > block_due_us(n) + kCatchUpThresholdUs ? elapsed_us * 48'000 / 1'024'000'000ULL : n;
}

// A volume setting as a gain: clamped to 0..2.
float source_gain(float volume);

// One mixed sample as 16-bit PCM: magnitudes above 0.95 go through tanh, then the value is
// clamped to -1..1 and scaled by 32,767, truncating toward zero.
std::int16_t limit_to_pcm(float sample);

struct MixerQueues {
  SampleQueue& desktop;
  SampleQueue& mic;
  SampleQueue& discord;
  SampleQueue& game;
};

struct MixerContext {
  const std::atomic<bool>& stop;
  const SharedAudioSettings& settings;
  replay::RingBuffer& ring;
  MixerQueues queues;
  platform::Clock::time_point start;
  platform::Clock& clock;
  platform::MediaFramework& media;
  // Called as each block begins, with its due time and the time on the schedule it began at,
  // that is less kMixDelayUs (for measurements).
  std::function<void(std::uint64_t due_us, std::uint64_t scheduled_us)> on_block;
};

// The body of the mixer thread; returns when the stop flag is set, or at once when no encoder
// can be started (the engine then records video only).
void run_audio_mixer(const MixerContext& context);

}  // namespace pelko::audio_capture
