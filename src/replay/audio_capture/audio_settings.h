#pragma once
// The audio settings shared by the pipeline's threads: one record behind a reader-writer lock.
// Readers copy what they need and let go at once.
#include <mutex>
#include <shared_mutex>

#include "core/settings.h"

namespace pelko::audio_capture {

using core::AudioCaptureConfig;

class SharedAudioSettings {
 public:
  explicit SharedAudioSettings(AudioCaptureConfig config) : config_(std::move(config)) {}

  // Runs read(config) under the read lock and returns its result.
  template <class F>
  auto read(F&& read) const {
    std::shared_lock lock(mutex_);
    return read(config_);
  }
  AudioCaptureConfig copy() const {
    std::shared_lock lock(mutex_);
    return config_;
  }
  void replace(AudioCaptureConfig config) {
    std::unique_lock lock(mutex_);
    config_ = std::move(config);
  }

 private:
  mutable std::shared_mutex mutex_;
  AudioCaptureConfig config_;
};

}  // namespace pelko::audio_capture
