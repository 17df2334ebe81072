#pragma once
// Removing the program's installation ("--uninstall"). Runs before any window system is
// touched, so it works without a display.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelko::updater {

// A place of the user's that the uninstaller leaves alone and names in its note.
struct KeptPlace {
  std::string what;  // "Your clips"
  std::filesystem::path where;
};

// Moves what of the user's still lies in the install folder out of it; returns the files in the
// folder that could not be moved, which then stay.
using RescueUserData = std::function<std::vector<std::filesystem::path>()>;

// Ends the running copies of the installed executable (only processes whose program is that
// file, never this one), lets `rescue` move the user's data out of the install folder, then
// removes the desktop shortcut, the applications-menu entry, the uninstall record, the autostart
// entry and the install folder with everything in it but what `rescue` could not move (links
// inside are removed, never followed). Every failure is ignored and the next step still runs. The
// paths are computed afresh, so any copy of the program removes the installation. Returns the
// note for the user: what was removed, and which of the `kept` places exist and were kept.
std::string uninstall_self(const std::vector<KeptPlace>& kept = {}, const RescueUserData& rescue = {});

}  // namespace pelko::updater
