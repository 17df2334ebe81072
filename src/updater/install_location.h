#pragma once
// Where the program is installed, and whether a file is the installed one.
#include <array>
#include <filesystem>
#include <string_view>

namespace pelko::updater {

// The installed executable's file name: the installer writes it, the update flow swaps it, the
// uninstaller removes it and the installer ends the processes running it.
inline constexpr std::string_view kExecutableName = "pelko";

// What the executable loads from its own folder, copied beside it so the installed copy runs on
// its own: the media element folder and the stand-in encoder runtimes.
inline constexpr std::array<std::string_view, 3> kCompanionFiles = {"gstreamer", "nvEncodeAPI64.dll", "amfrt64.dll"};

// $XDG_DATA_HOME/Pelko (else ~/.local/share/Pelko); when neither is known, or the value is not
// text or only white space, the temporary folder + "Pelko".
std::filesystem::path install_dir();

// install_dir() / kExecutableName.
std::filesystem::path installed_executable();

// The same file (device and inode); false when either cannot be read.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether folder is install_dir() (the same folder on disk).
bool is_install_folder(const std::filesystem::path& folder);

}  // namespace pelko::updater
