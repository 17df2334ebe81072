/*
 * Bundles what a capture thread shares with its surroundings as references, owning nothing, so
 * each referred object must outlive the context's use.
 */
#pragma once
#include <atomic>

#include "platform/audio.h"
#include "platform/clock.h"
#include "replay/audio_capture/audio_settings.h"
#include "replay/audio_capture/sample_queue.h"

namespace pelko::audio_capture {

// What a capture thread works on.
struct CaptureContext {
  const std::atomic<bool>& stop;
  const SharedAudioSettings& settings;
  SampleQueue& queue;
  platform::AudioSystem& audio;
  platform::Clock& clock;
};

}  // namespace pelko::audio_capture
