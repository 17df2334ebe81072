/*
 * Ties an audio pipeline's life to an object: construction starts it, and stop or destruction ends
 * it. The engine parts go through start_audio_run, which supplies the system's audio services,
 * while the constructor takes whichever services it is given. New settings are applied to the
 * existing pipeline, without building another.
 */
#include "replay/audio_capture/audio_run.h"

namespace pelko::audio_capture {

PipelineAudioRun::PipelineAudioRun(const core::AudioCaptureConfig& audio, std::shared_ptr<replay::RingBuffer> ring,
                                   replay::StartInstant start, const AudioServices& services)
    : pipeline_(start_audio_pipeline(audio, std::move(ring), start, services)) {}

// After an explicit stop this stops the same pipeline a second time, so stop_audio_pipeline has to
// accept one already stopped.
PipelineAudioRun::~PipelineAudioRun() { stop(); }

void PipelineAudioRun::apply_settings(const core::AudioCaptureConfig& audio, replay::RingBuffer& ring) {
  apply_audio_settings(pipeline_, audio, ring);
}

void PipelineAudioRun::stop() { stop_audio_pipeline(pipeline_); }

std::unique_ptr<replay::AudioRun> start_audio_run(const core::AudioCaptureConfig& audio,
                                                  std::shared_ptr<replay::RingBuffer> ring,
                                                  replay::StartInstant start) {
  return std::make_unique<PipelineAudioRun>(audio, std::move(ring), start, system_audio_services());
}

std::unique_ptr<replay::AudioRun> PipelineAudioParts::start_audio_pipeline(const core::AudioCaptureConfig& audio,
                                                                           std::shared_ptr<replay::RingBuffer> ring,
                                                                           replay::StartInstant start) {
  return start_audio_run(audio, std::move(ring), start);
}

}  // namespace pelko::audio_capture
