#pragma once
// Removing the program's installation ("--uninstall").

namespace pelko::updater {

// Removes what the self-installer made (shortcuts, start-with-session entry, install folder);
// every failure is ignored. Nothing of an installation exists until the self-installer does.
void uninstall_self();

}  // namespace pelko::updater
