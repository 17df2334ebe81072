#pragma once
// Environment variables by their Windows names, and the user's folders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::platform {

// Reads an environment variable by its Windows name, mapped to its Linux counterpart:
//   "USERPROFILE"  -> $USERPROFILE, else $HOME
//   "LOCALAPPDATA" -> $XDG_DATA_HOME, else $HOME/.local/share
// Any other name is read as it is. None when unset; a variable set to "" reads as "".
std::optional<std::string> environment_variable(std::string_view windows_name);

// The user's Videos folder: XDG_VIDEOS_DIR from user-dirs.dirs in $XDG_CONFIG_HOME (else
// ~/.config), else the variable XDG_VIDEOS_DIR, else ~/Videos. None when no home folder is known.
std::optional<std::filesystem::path> user_videos_folder();

// The user's desktop folder: XDG_DESKTOP_DIR from user-dirs.dirs in $XDG_CONFIG_HOME (else
// ~/.config), else the variable XDG_DESKTOP_DIR, else ~/Desktop. None when no home folder is known.
std::optional<std::filesystem::path> user_desktop_folder();

}  // namespace pelko::platform
