/*
 * Holds one source's sound between its capture thread and the mixer, with a mutex held for each
 * operation. Just one time is stored, that of the queue's end, and the front's time is worked out
 * from the sample count, so dropping samples at the front needs no bookkeeping. Appending sets the
 * end anew; mixing compares the derived front with the block's start to skip, delay or take the
 * sound.
 */
#include "replay/audio_capture/sample_queue.h"

#include <algorithm>

namespace pelko::audio_capture {
namespace {

// Whole stereo frames in a span of time, as a count of floats.
std::size_t floats_in(std::chrono::nanoseconds span) {
  // Doubling after the division keeps the count even: 10 ms is 480 frames, so 960 floats.
  return static_cast<std::size_t>(span.count() * 48'000 / 1'000'000'000) * 2;
}

}  // namespace

void SampleQueue::append(std::span<const float> chunk, time_point captured_at) {
  std::lock_guard lock(mutex_);
  std::size_t total = samples_.size() + chunk.size();
  if (total > kQueueCapacityFloats) {
    // Whole frames only: the excess is rounded down to an even count so left and right stay paired.
    std::size_t excess = (total & ~std::size_t{1}) - kQueueCapacityFloats;
    // With 47,000 floats queued and 2,000 arriving, the oldest 1,000 go.
    std::size_t drop = std::min(samples_.size(), excess);
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  samples_.insert(samples_.end(), chunk.begin(), chunk.end());
  // Set from the newest chunk alone, so differences between sample count and capture times do not
  // add up.
  end_time_ = captured_at + frames_duration(chunk.size() / 2);
}

void SampleQueue::clear() {
  std::lock_guard lock(mutex_);
  samples_.clear();
}

std::size_t SampleQueue::mix_source_into(std::span<float> mix, float gain, time_point block_start) {
  std::lock_guard lock(mutex_);
  std::size_t offset = 0;
  if (!samples_.empty()) {
    const time_point front_time = end_time_ - frames_duration(samples_.size() / 2);
    if (front_time + kAlignTolerance < block_start) {
      std::size_t stale = std::min(samples_.size(), floats_in(block_start - front_time));
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(stale));
    } else if (front_time > block_start + kAlignTolerance) {
      // Sound that starts 10 ms after the block does leaves the block's first 960 floats
      // untouched.
      offset = std::min(mix.size(), floats_in(front_time - block_start));
    }
  }
  std::size_t count = std::min(samples_.size(), mix.size() - offset);
  if (gain > 0.0001F) {
    for (std::size_t i = 0; i < count; ++i) mix[offset + i] += samples_[i] * gain;
  }
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
  return count;
}

std::size_t SampleQueue::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

}  // namespace pelko::audio_capture
