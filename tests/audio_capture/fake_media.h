#pragma once
// A scripted AAC transform: one output frame per input (after an optional delay) carrying the
// input's time unless told otherwise, with failures on request. It keeps every PCM block it
// was given so tests can see what the mixer produced.
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/aac_transform.h"

namespace pelko::audio_capture::testing {

struct MediaScript {
  platform::HResult startup{};
  std::set<std::uint32_t> refused_bitrates{};  // set_output_type fails for these
  std::uint32_t buffer_size = 0;
  int delay_inputs = 0;                      // inputs that give no output yet
  std::optional<std::int64_t> output_time{};   // all outputs carry this time (100 ns units)
  bool outputs_without_time = false;
};

class FakeMedia final : public platform::MediaFramework {
 public:
  explicit FakeMedia(MediaScript script = {}) : script_(std::move(script)) {}

  platform::HResult startup() override { return script_.startup; }
  platform::HResult shutdown() override {
    std::lock_guard lock(mutex_);
    ++shutdowns;
    return {};
  }
  platform::HResult create_aac_encoder(std::unique_ptr<platform::AacEncoderTransform>& encoder) override {
    encoder = std::make_unique<Transform>(*this);
    return {};
  }

  void set_script(MediaScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Bit rates of the encoders that were created, and how many streams were ended.
  std::vector<std::uint32_t> created() {
    std::lock_guard lock(mutex_);
    return created_;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  int ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::vector<std::vector<std::int16_t>> blocks() {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  int shutdowns = 0;

 private:
  class Transform final : public platform::AacEncoderTransform {
   public:
    explicit Transform(FakeMedia& media) : media_(media) {}
    platform::HResult set_output_type(const platform::AudioMediaType& type) override {
      std::lock_guard lock(media_.mutex_);
      std::uint32_t bitrate = type.avg_bytes_per_second * 8;
      ++media_.attempts_;
      if (media_.script_.refused_bitrates.contains(bitrate)) return platform::hr::kMediaInvalidType;
      media_.created_.push_back(bitrate);
      return {};
    }
    platform::HResult set_input_type(const platform::AudioMediaType&) override { return {}; }
    platform::HResult output_buffer_size(std::uint32_t& bytes) override {
      std::lock_guard lock(media_.mutex_);
      bytes = media_.script_.buffer_size;
      return {};
    }
    platform::HResult process_message(platform::TransformMessage message) override {
      std::lock_guard lock(media_.mutex_);
      if (message == platform::TransformMessage::EndOfStream) ++media_.ended_;
      return {};
    }
    platform::HResult process_input(const platform::InputSample& sample) override {
      std::lock_guard lock(media_.mutex_);
      std::vector<std::int16_t> pcm(sample.data.size() / 2);
      std::memcpy(pcm.data(), sample.data.data(), sample.data.size());
      media_.blocks_.push_back(std::move(pcm));
      if (inputs_++ < media_.script_.delay_inputs) return {};
      platform::OutputSample out;
      out.data = {0x21, 0x10, 0x04};
      if (!media_.script_.outputs_without_time) out.time = media_.script_.output_time.value_or(sample.time);
      ready_.push_back(std::move(out));
      return {};
    }
    platform::HResult process_output(std::uint32_t, platform::OutputSample& sample) override {
      if (ready_.empty()) return platform::hr::kTransformNeedMoreInput;
      sample = std::move(ready_.front());
      ready_.pop_front();
      return {};
    }

   private:
    FakeMedia& media_;
    int inputs_ = 0;
    std::deque<platform::OutputSample> ready_;
  };

  std::mutex mutex_;
  MediaScript script_;
  std::vector<std::uint32_t> created_;
  int attempts_ = 0;
  int ended_ = 0;
  std::vector<std::vector<std::int16_t>> blocks_;
};

}  // namespace pelko::audio_capture::testing
