#pragma once
// The audio pipeline as the replay manager runs it: one engine run's audio threads.
#include <memory>

#include "replay/audio_capture/pipeline.h"
#include "replay/engine_parts.h"

namespace pelko::audio_capture {

class PipelineAudioRun final : public replay::AudioRun {
 public:
  PipelineAudioRun(const app::AudioCaptureConfig& audio, std::shared_ptr<replay::RingBuffer> ring,
                   replay::StartInstant start, const AudioServices& services);
  ~PipelineAudioRun() override;
  void apply_settings(const app::AudioCaptureConfig& audio, replay::RingBuffer& ring) override;
  void stop() override;

 private:
  AudioPipeline pipeline_;
};

// Starts the audio threads of an engine run on this computer's sound system.
std::unique_ptr<replay::AudioRun> start_audio_run(const app::AudioCaptureConfig& audio,
                                                  std::shared_ptr<replay::RingBuffer> ring, replay::StartInstant start);

}  // namespace pelko::audio_capture
