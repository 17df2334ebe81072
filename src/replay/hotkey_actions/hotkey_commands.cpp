/*
 * Serves the hotkey page by reading and replacing the replay manager's hotkey settings.
 */
#include "replay/hotkey_actions/hotkey_commands.h"

#include "overlay/overlay.h"
#include "platform/params.h"
#include "replay/replay_manager.h"

namespace pelko::replay {

void get_hotkey_settings(platform::CommandCall& call) {
  platform::Params params(call);
  auto state = params.state<InstantReplayState>("state");
  platform::reply_json(call, state->hotkey_settings());
}

void update_hotkey_settings(platform::CommandCall& call) {
  platform::Params params(call);
  auto state = params.state<InstantReplayState>("state");
  auto overlay = params.state<overlay::OverlayShared>("overlay");
  // Every parameter is fetched before anything is changed.
  auto settings = params.required<core::HotkeySettings>("settings");
  state->set_hotkey_settings(std::move(settings));
  // Taken after the settings are stored, so the snapshot is built on the new ones.
  overlay::emit_overlay_state(call.app, overlay::overlay_state_snapshot(*overlay, call.app));
  platform::reply_null(call);
}

}  // namespace pelko::replay
