/*
 * Turns capture times into the sample durations and positions of a clip's tracks. Each sample
 * lasts until the next one starts; the last keeps its own duration.
 */
#include "replay/sample_timing.h"

#include <algorithm>

namespace pelko::replay {
namespace {

// At least 1, so samples with equal times still advance.
std::uint32_t clamp_duration(std::uint64_t duration) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(duration, 1, UINT32_MAX));
}

}  // namespace

std::vector<TimedSample> video_samples(std::span<const EncodedFrame* const> frames) {
  std::vector<TimedSample> samples;
  samples.reserve(frames.size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::uint64_t duration = frames[i]->duration_us;
    if (i + 1 < frames.size()) duration = saturating_sub(frames[i + 1]->pts_us, frames[i]->pts_us);
    const std::uint32_t written = clamp_duration(duration);
    samples.push_back({&frames[i]->data, written, frames[i]->keyframe, at});
    at += written;
  }
  return samples;
}

std::vector<TimedSample> audio_samples(std::span<const AudioPacket* const> packets, std::uint64_t origin_us) {
  auto position = [&](const AudioPacket* p) {
    // Adding half the divisor rounds to the nearest sample: a product of 1,499,999 gives 1, and
    // 1,500,000 gives 2.
    return (saturating_sub(p->pts_us, origin_us) * kAudioTrackRate + 500'000) / 1'000'000;
  };
  std::vector<TimedSample> samples;
  samples.reserve(packets.size());
  std::uint64_t at = packets.empty() ? 0 : position(packets.front());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::uint64_t duration = packets[i]->duration;
    // Measured from the position already written, not the packet's own, so a clamped duration is
    // made up by later packets instead of shifting them all.
    if (i + 1 < packets.size()) duration = saturating_sub(position(packets[i + 1]), at);
    const std::uint32_t written = clamp_duration(duration);
    samples.push_back({&packets[i]->data, written, true, at});
    at += written;
  }
  return samples;
}

}  // namespace pelko::replay
