#include "replay/system_parts/system_engine_parts.h"

#include "replay/audio_capture/audio_run.h"
#include "replay/capture/capture_session.h"
#include "replay/capture/game_windows.h"
#include "replay/encoder/encoder_worker.h"

namespace pelko::replay {
namespace {

// The video half; the audio pipeline's parts wrap it and add the sound.
class SystemVideoParts final : public EngineParts {
 public:
  std::unique_ptr<CaptureRun> start_capture(CaptureStart start) override {
    return capture::start_capture(capture::system_capture_platform(), std::move(start));
  }
  std::unique_ptr<AudioRun> start_audio_pipeline(const core::AudioCaptureConfig&, std::shared_ptr<RingBuffer>,
                                                 StartInstant) override {
    return nullptr;  // never called: the audio pipeline's parts answer this
  }
  platform::NamedThread spawn_encoder_worker(EncoderWorkerStart start) override {
    return encoder::spawn_encoder_worker(std::move(start));
  }
};

}  // namespace

std::shared_ptr<EngineParts> system_engine_parts() {
  return std::make_shared<audio_capture::PipelineAudioParts>(std::make_shared<SystemVideoParts>());
}

}  // namespace pelko::replay

namespace pelko::replay {

std::optional<std::string> foreground_game() {
  auto platform = capture::system_capture_platform();
  return capture::classify_game_window(platform.desktop, platform.processes, platform.desktop.foreground_window());
}

}  // namespace pelko::replay
