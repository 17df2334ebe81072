#pragma once
// The hotkey page commands.
#include "platform/shell.h"

namespace pelko::replay {

// → the normalised settings in force.
void get_hotkey_settings(platform::CommandCall& call);
// {settings} → null; stores the normalised settings and sends the overlay its new snapshot.
void update_hotkey_settings(platform::CommandCall& call);

}  // namespace pelko::replay
