#pragma once
// The "--uninstall" run as the program composes it: the installation goes, the user's data stays,
// and a note on standard output says which.
#include <vector>

#include "updater/uninstall.h"

namespace pelko::app {

// The user's places that an uninstall keeps: clips, editor projects, fonts and the copy of the
// setup, the social backend's data, settings.
std::vector<updater::KeptPlace> places_kept_by_uninstall();

// Uninstalls and prints the note. Returns the exit code (always 0).
int run_uninstall();

}  // namespace pelko::app
