/*
 * Builds the state shared by the sound threads, starts the threads and later joins them. Capture
 * threads write to the queues in the shared state and the mixer thread reads from them; the stop
 * flag and the settings are the two channels through which the owner steers them. Each thread body
 * holds shared handles to what it uses, so it does not depend on the AudioPipeline object staying
 * in place. Stopping sets the flag first and then waits for the threads.
 */
#include "replay/audio_capture/pipeline.h"

#include <exception>
#include <functional>
#include <spdlog/spdlog.h>
#include <string>
#include <system_error>

#include "replay/audio_capture/aac_encoder.h"
#include "replay/audio_capture/endpoint_capture.h"
#include "replay/audio_capture/mixer.h"
#include "replay/audio_capture/sample_queue.h"

namespace pelko::audio_capture {

// Owns the four queues and shares ownership of the ring. The services inside are mostly
// references, so the sound system, media framework and clock must outlive the threads.
struct PipelineState {
  PipelineState(AudioServices s, std::shared_ptr<replay::RingBuffer> r, platform::Clock::time_point t)
      : services(std::move(s)), ring(std::move(r)), start(t) {}
  AudioServices services;
  std::shared_ptr<replay::RingBuffer> ring;
  platform::Clock::time_point start;
  SampleQueue desktop, mic, discord, game;
};

namespace {

// Runs a thread body; a failure ends only that thread.
void guarded(const char* name, const std::function<void()>& body) {
  // An exception that leaves a thread function would terminate the whole process, so it is caught
  // and logged here.
  try {
    body();
  } catch (const std::exception& e) {
    spdlog::warn("{} ended: {}", name, e.what());
  }
}

}  // namespace

AudioServices system_audio_services() {
  return {platform::audio_system(), platform::media_framework(), platform::system_clock(), system_process_directory()};
}

AudioPipeline start_audio_pipeline(AudioCaptureConfig config, std::shared_ptr<replay::RingBuffer> ring,
                                   platform::Clock::time_point start) {
  return start_audio_pipeline(std::move(config), std::move(ring), start, system_audio_services());
}

AudioPipeline start_audio_pipeline(AudioCaptureConfig config, std::shared_ptr<replay::RingBuffer> ring,
                                   platform::Clock::time_point start, const AudioServices& services) {
  AudioPipeline pipeline;
  pipeline.stop = std::make_shared<std::atomic<bool>>(false);
  // The tier must be worked out before config is moved into the shared settings on the next line.
  const std::uint32_t tier = core::aac_bitrate_tier(config.bitrate_kbps);
  pipeline.settings = std::make_shared<SharedAudioSettings>(std::move(config));
  ring->set_audio_bitrate(tier);
  pipeline.state = std::make_shared<PipelineState>(services, ring, start);

  // Each thread keeps what it works on alive through these shared handles.
  auto stop = pipeline.stop;
  auto settings = pipeline.settings;
  auto state = pipeline.state;
  // Makes a thread body for one endpoint. The queue is captured by reference, which holds good
  // because it is a member of the state whose shared handle is copied into the same body.
  auto endpoint = [=](EndpointSource source, SampleQueue& queue) {
    return [=, &queue] {
      capture_endpoint_audio(source, {*stop, *settings, queue, state->services.audio, state->services.clock});
    };
  };
  auto loopback = [=](LoopbackSource source, SampleQueue& queue) {
    return [=, &queue] {
      capture_process_loopback(source, {*stop, *settings, queue, state->services.audio, state->services.clock},
                               state->services.processes);
    };
  };
  // The context is a temporary that lives until the call returns, which is as long as the mixer
  // runs. The empty last member means no measuring callback.
  auto mixer = [=] {
    run_audio_mixer({*stop,
                     *settings,
                     *state->ring,
                     {state->desktop, state->mic, state->discord, state->game},
                     state->start,
                     state->services.clock,
                     state->services.media,
                     {}});
  };
  const std::pair<const char*, std::function<void()>> bodies[] = {
      {"audio-desktop-loopback", endpoint(EndpointSource::Desktop, state->desktop)},
      {"audio-mic-capture", endpoint(EndpointSource::Microphone, state->mic)},
      {"audio-discord-loopback", loopback(LoopbackSource::Discord, state->discord)},
      {"audio-game-loopback", loopback(LoopbackSource::Game, state->game)},
      {"audio-mixer-aac", mixer},
  };
  for (const auto& [name, body] : bodies) {
    try {
      // Name and body are copied into the thread's function, because the array they come from is
      // gone when this function returns while the threads run on.
      pipeline.threads.emplace_back(name, [name = name, body = body] { guarded(name, body); });
    } catch (const std::system_error&) {
      // A thread that cannot be created is left out; the other sources still run.
    }
  }
  return pipeline;
}

void apply_audio_settings(AudioPipeline& pipeline, AudioCaptureConfig config, replay::RingBuffer& ring) {
  // Reads the bit rate before config is moved away. The mixer compares tiers at each block and
  // changes its encoder by itself.
  ring.set_audio_bitrate(core::aac_bitrate_tier(config.bitrate_kbps));
  pipeline.settings->replace(std::move(config));
}

void stop_audio_pipeline(AudioPipeline& pipeline) {
  // The flag has to be set before joining, since the thread loops end on it. A pipeline that was
  // never started has no flag and no threads.
  if (pipeline.stop) pipeline.stop->store(true);
  // Taking the threads out leaves the pipeline's list empty, so a repeated call finds nothing to
  // join. A join may last as long as the thread's current sleep or activation wait.
  auto threads = std::move(pipeline.threads);
  pipeline.threads.clear();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace pelko::audio_capture
