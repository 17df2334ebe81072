#pragma once
// How long each stored frame and AAC packet lasts in a file: durations follow the timestamps, so
// frames dropped during capture leave their time in the file and the sound cannot drift from the
// picture. Clips and recordings both write their samples from these.
#include <cstdint>
#include <span>
#include <vector>

#include "replay/ring_buffer.h"

namespace pelko::replay {

// The sound's track rate.
inline constexpr std::uint32_t kAudioTrackRate = 48'000;
// Sound up to this long after the last frame's end still belongs to a file.
inline constexpr std::uint64_t kSoundTailUs = 50'000;

struct TimedSample {
  const SharedBytes* data = nullptr;
  std::uint32_t duration = 0;  // track ticks
  bool sync = false;
  std::uint64_t start = 0;  // track ticks (see each function)
};

// The bytes of a stored frame or packet (none for a missing buffer).
inline std::span<const std::uint8_t> sample_bytes(const TimedSample& sample) {
  return *sample.data ? std::span<const std::uint8_t>(**sample.data) : std::span<const std::uint8_t>();
}

// Frames in microseconds: each lasts until the next one's timestamp, the last keeps its own
// duration, and 0 is written as 1. start counts from the first frame.
std::vector<TimedSample> video_samples(std::span<const EncodedFrame* const> frames);

// Packets in 48 kHz ticks: each position is rounded from the packet's own timestamp, counted from
// origin_us, so rounding never accumulates; each packet lasts until the next one's position, the
// last keeps its own sample count, and 0 is written as 1. start is the position from origin_us.
std::vector<TimedSample> audio_samples(std::span<const AudioPacket* const> packets, std::uint64_t origin_us);

}  // namespace pelko::replay
