#pragma once
// One source's sound on its way to the mixer: interleaved stereo floats at 48 kHz, appended
// by the source's capture thread and taken from the front by the mixer.
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>

namespace pelko::audio_capture {

// At most half a second of stereo sound waits in a queue.
inline constexpr std::size_t kQueueCapacityFloats = 48'000;

class SampleQueue {
 public:
  // Appends a whole chunk, first dropping the oldest samples that would push the queue past
  // its capacity. A chunk is never cut, so one longer than the capacity empties the queue.
  void append(std::span<const float> chunk);
  void clear();
  // Takes up to mix.size() floats from the front, adding each times gain into mix; a gain of
  // 0.0001 or less takes them without adding. Returns how many were taken.
  std::size_t mix_source_into(std::span<float> mix, float gain);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<float> samples_;
};

}  // namespace pelko::audio_capture
