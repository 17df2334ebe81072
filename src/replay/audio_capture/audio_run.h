#pragma once
// The audio pipeline as the replay manager runs it: one engine run's audio threads.
#include <memory>

#include "replay/audio_capture/pipeline.h"
#include "replay/engine_parts.h"

namespace pelko::audio_capture {

class PipelineAudioRun final : public replay::AudioRun {
 public:
  PipelineAudioRun(const core::AudioCaptureConfig& audio, std::shared_ptr<replay::RingBuffer> ring,
                   replay::StartInstant start, const AudioServices& services);
  ~PipelineAudioRun() override;
  void apply_settings(const core::AudioCaptureConfig& audio, replay::RingBuffer& ring) override;
  void stop() override;

 private:
  AudioPipeline pipeline_;
};

// Engine parts whose audio is the pipeline, with the capture and the encoder worker of others
// (the real ones, or the scripted video of tools and tests).
class PipelineAudioParts final : public replay::EngineParts {
 public:
  explicit PipelineAudioParts(std::shared_ptr<replay::EngineParts> video) : video_(std::move(video)) {}
  std::unique_ptr<replay::CaptureRun> start_capture(replay::CaptureStart start) override {
    return video_->start_capture(std::move(start));
  }
  std::unique_ptr<replay::AudioRun> start_audio_pipeline(const core::AudioCaptureConfig& audio,
                                                         std::shared_ptr<replay::RingBuffer> ring,
                                                         replay::StartInstant start) override;
  platform::NamedThread spawn_encoder_worker(replay::EncoderWorkerStart start) override {
    return video_->spawn_encoder_worker(std::move(start));
  }

 private:
  std::shared_ptr<replay::EngineParts> video_;
};

// Starts the audio threads of an engine run on this computer's sound system.
std::unique_ptr<replay::AudioRun> start_audio_run(const core::AudioCaptureConfig& audio,
                                                  std::shared_ptr<replay::RingBuffer> ring, replay::StartInstant start);

}  // namespace pelko::audio_capture
