#include "replay/audio_capture/sample_queue.h"

#include <algorithm>

namespace pelko::audio_capture {

void SampleQueue::append(std::span<const float> chunk) {
  std::lock_guard lock(mutex_);
  std::size_t total = samples_.size() + chunk.size();
  if (total > kQueueCapacityFloats) {
    // Whole frames only: the excess is rounded down to an even count so left and right stay paired.
    std::size_t excess = (total & ~std::size_t{1}) - kQueueCapacityFloats;
    std::size_t drop = std::min(samples_.size(), excess);
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  samples_.insert(samples_.end(), chunk.begin(), chunk.end());
}

void SampleQueue::clear() {
  std::lock_guard lock(mutex_);
  samples_.clear();
}

std::size_t SampleQueue::mix_source_into(std::span<float> mix, float gain) {
  std::lock_guard lock(mutex_);
  std::size_t count = std::min(samples_.size(), mix.size());
  if (gain > 0.0001F) {
    for (std::size_t i = 0; i < count; ++i) mix[i] += samples_[i] * gain;
  }
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
  return count;
}

std::size_t SampleQueue::size() const {
  std::lock_guard lock(mutex_);
  return samples_.size();
}

}  // namespace pelko::audio_capture
