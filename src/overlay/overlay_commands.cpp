/*
 * Answers the page's overlay requests: each handler fetches the shared state registered as
 * "overlay", acts on it and replies once, with JSON for the two reads and null for the rest.
 * Showing and hiding are passed to the window thread, so a null reply does not mean the window has
 * changed yet.
 */
#include "overlay/overlay_commands.h"

#include "overlay/overlay.h"
#include "platform/params.h"

namespace pelko::overlay {

void get_overlay_state(platform::CommandCall& call) {
  platform::Params params(call);
  auto overlay = params.state<OverlayShared>("overlay");
  platform::reply_json(call, overlay_state_snapshot(*overlay, call.app));
}

void get_overlay_config(platform::CommandCall& call) {
  platform::Params params(call);
  auto overlay = params.state<OverlayShared>("overlay");
  platform::reply_json(call, overlay->config());
}

void update_overlay_config(platform::CommandCall& call) {
  platform::Params params(call);
  auto overlay = params.state<OverlayShared>("overlay");
  auto config = params.required<OverlayConfig>("config");
  // Clamped before storing, so get_overlay_config returns the value in force: 60 comes back as 20.
  config.toast_duration_secs = clamp_toast_secs(config.toast_duration_secs);
  overlay->set_config(config);
  platform::reply_null(call);
}

void trigger_overlay_preview(platform::CommandCall& call) {
  platform::Params params(call);
  auto overlay = params.state<OverlayShared>("overlay");
  auto game = params.optional<std::string>("gameName").value_or("Roblox");
  // Being interactive, the preview arms no auto-hide and stays until it is hidden or a later toast
  // replaces it.
  show_overlay(*overlay, call.app, std::nullopt, std::move(game), true);
  platform::reply_null(call);
}

void dismiss_overlay(platform::CommandCall& call) {
  platform::Params params(call);
  auto overlay = params.state<OverlayShared>("overlay");
  hide_overlay(*overlay, call.app);
  platform::reply_null(call);
}

}  // namespace pelko::overlay
