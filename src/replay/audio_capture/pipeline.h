#pragma once
// The sound half of one running engine: four capture threads, each filling its source's
// queue, and a mixer thread that mixes the queues in real time, encodes them to AAC and pushes
// the packets into the engine's ring beside the video. Audio never stops the engine: failures
// are logged and retried inside the threads.
#include <atomic>
#include <memory>
#include <vector>

#include "platform/aac_transform.h"
#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "replay/audio_capture/audio_settings.h"
#include "replay/audio_capture/process_loopback.h"
#include "replay/ring_buffer.h"

namespace pelko::audio_capture {

// The outside world the pipeline works with.
struct AudioServices {
  platform::AudioSystem& audio;
  platform::MediaFramework& media;
  platform::Clock& clock;
  ProcessDirectory processes;
};

// This computer's sound system, encoder, steady clock and processes.
AudioServices system_audio_services();

struct PipelineState;

struct AudioPipeline {
  std::vector<platform::NamedThread> threads;  // in start order; a thread that could not start is missing
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<SharedAudioSettings> settings;
  std::shared_ptr<PipelineState> state;  // queues and services the threads share
};

// Starts the five threads "audio-desktop-loopback", "audio-mic-capture", "audio-discord-loopback",
// "audio-game-loopback" and "audio-mixer-aac". Audio time stamps count from start, the engine's
// start instant, which video shares. Records the AAC bit-rate tier in the ring.
AudioPipeline start_audio_pipeline(AudioCaptureConfig config, std::shared_ptr<replay::RingBuffer> ring,
                                   platform::Clock::time_point start, const AudioServices& services);
AudioPipeline start_audio_pipeline(AudioCaptureConfig config, std::shared_ptr<replay::RingBuffer> ring,
                                   platform::Clock::time_point start);

// Puts new settings in force; every thread picks up the change by itself, nothing restarts.
void apply_audio_settings(AudioPipeline& pipeline, AudioCaptureConfig config, replay::RingBuffer& ring);

// Stops and joins the threads in start order. A second call returns at once.
void stop_audio_pipeline(AudioPipeline& pipeline);

}  // namespace pelko::audio_capture
