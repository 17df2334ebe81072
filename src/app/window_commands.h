#pragma once
// Page commands that act on the application's windows.
#include "platform/shell.h"

namespace pelko::app {

// The splash's hand-over: shows, restores and focuses "main", then destroys "updater" (main is
// visible first, so the window rules keep the program running). Window failures are ignored.
void updater_finish_and_show_main(platform::CommandCall& call);

}  // namespace pelko::app
