#include "states.h"

#include "discord/discord.h"
#include "overlay/overlay.h"
#include "replay/audio_capture/audio_run.h"
#include "replay/fake/fake_engine_parts.h"
#include "replay/replay_manager.h"

namespace pelko::tools {

void build_states(const platform::AppHandle& app, const StateOptions& options) {
  auto discord = discord::start_discord_rpc();
  app.manage(overlay::new_overlay_state(std::move(discord)));

  if (options.fake_media) {
    replay::ReplayServices services;
    services.parts = std::make_shared<replay::fake::FakeEngineParts>();
    if (options.real_audio) services.parts = std::make_shared<audio_capture::PipelineAudioParts>(services.parts);
    services.set_replay_mode = [app](const replay::ReplayActivity& activity) {
      if (auto overlay = app.try_state<overlay::OverlayShared>()) {
        discord::discord_set_replay_mode(*overlay->discord, activity.active, activity.recording, activity.game,
                                         activity.specs);
      }
    };
    app.manage(std::make_shared<replay::InstantReplayState>(app, std::move(services)));
  }
}

}  // namespace pelko::tools
