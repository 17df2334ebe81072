/*
 * Chooses the replay engine's parts from the options, registers the application's state objects
 * with them, and can then redirect the Discord services to a loopback port. Commands rely on that
 * state, so this runs before the first step.
 */
#include "states.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/startup.h"
#include "replay/audio_capture/audio_run.h"
#include "replay/fake/fake_engine_parts.h"
#include "replay/system_parts/system_engine_parts.h"

namespace pelko::tools {

void build_states(const platform::AppHandle& app, const StateOptions& options) {
  std::shared_ptr<replay::EngineParts> parts;
  if (options.fake_media) {
    parts = std::make_shared<replay::fake::FakeEngineParts>();
    // Wraps the fake parts rather than replacing them; without fake_media, real_audio is not
    // looked at.
    if (options.real_audio) parts = std::make_shared<audio_capture::PipelineAudioParts>(parts);
  } else {
    parts = replay::system_engine_parts();
  }
  auto overlay = app::register_state_objects(app, std::move(parts));
  // Tests stand in for Discord's web and API sites on a local port.
  if (const char* port = std::getenv("PELKO_CALL_DISCORD_PORT")) {
    overlay->discord->use_loopback_services(static_cast<std::uint16_t>(std::stoi(port)));
  }
}

}  // namespace pelko::tools
