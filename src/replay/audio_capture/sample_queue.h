#pragma once
// One source's sound on its way to the mixer: interleaved stereo floats at 48 kHz, appended
// by the source's capture thread and taken from the front by the mixer. The queue knows when
// its sound was captured, so the mixer takes each block from the moment the block stands for,
// not from wherever a late or stalled capture thread left the queue.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>

#include "platform/clock.h"

namespace pelko::audio_capture {

// At most half a second of stereo sound waits in a queue.
inline constexpr std::size_t kQueueCapacityFloats = 48'000;

// Capture times jitter by a few milliseconds; within this much of a block's start the sound is
// taken as it comes, so a steady stream is never cut.
inline constexpr std::chrono::microseconds kAlignTolerance{5'000};

// How long `frames` stereo frames at 48 kHz last.
constexpr std::chrono::nanoseconds frames_duration(std::size_t frames) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(frames) * 1'000'000'000 / 48'000);
}

class SampleQueue {
 public:
  using time_point = platform::Clock::time_point;

  // Appends a whole chunk whose first frame was captured at captured_at, first dropping the
  // oldest samples that would push the queue past its capacity. A chunk is never cut, so one
  // longer than the capacity empties the queue.
  void append(std::span<const float> chunk, time_point captured_at);
  void clear();
  // Adds up to one block of sound, captured from block_start on, times gain into mix: sound
  // captured earlier is dropped unheard, and when the queue's sound starts later the head of
  // the block stays silent. A gain of 0.0001 or less takes the sound without adding it.
  // Returns how many floats were taken into the block.
  std::size_t mix_source_into(std::span<float> mix, float gain, time_point block_start);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<float> samples_;
  time_point end_time_{};  // when the sound just after the last sample was captured
};

}  // namespace pelko::audio_capture
