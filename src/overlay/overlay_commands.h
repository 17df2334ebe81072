#pragma once
// The overlay's page commands: its snapshot and settings, the preview and the dismissal.
#include "platform/shell.h"

namespace pelko::overlay {

void get_overlay_state(platform::CommandCall& call);
void get_overlay_config(platform::CommandCall& call);
// Stores the settings with the toast time clamped to 3..20 s; emits nothing and leaves an
// overlay on screen where it is (the next show uses them).
void update_overlay_config(platform::CommandCall& call);
// Shows the overlay interactive on the primary monitor, named by "gameName" ("Roblox" when it is
// absent or null; an empty name keeps the detected game).
void trigger_overlay_preview(platform::CommandCall& call);
void dismiss_overlay(platform::CommandCall& call);

}  // namespace pelko::overlay
