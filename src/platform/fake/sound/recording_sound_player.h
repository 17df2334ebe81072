#pragma once
// A sound player for tests: remembers what it was asked to play and plays nothing.
#include <mutex>
#include <vector>

#include "platform/sound.h"

namespace pelko::platform {

class RecordingSoundPlayer final : public SoundPlayer {
 public:
  bool play_wav_async(std::span<const std::uint8_t> wav) override {
    std::lock_guard lock(mutex_);
    played_.push_back(wav);
    return true;
  }
  std::vector<std::span<const std::uint8_t>> played() const {
    std::lock_guard lock(mutex_);
    return played_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::span<const std::uint8_t>> played_;
};

}  // namespace pelko::platform
