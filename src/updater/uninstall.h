#pragma once
// Removing the program's installation ("--uninstall"). Runs before any window system is
// touched, so it works without a display.

namespace pelko::updater {

// Removes the desktop shortcut, the applications-menu entry, the uninstall record, the autostart
// entry and then the install folder with everything in it (in this process; links inside are
// removed, never followed). Every failure is ignored and the next step still runs. The paths
// are computed afresh, so any copy of the program removes the installation.
void uninstall_self();

}  // namespace pelko::updater
