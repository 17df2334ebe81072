#pragma once
// Which role the process plays (installer, uninstaller or application), and the clean-up of what
// an earlier self-update left beside the executable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace pelko::updater {

enum class LaunchMode : std::uint8_t { Normal = 0, Setup = 1, Uninstall = 2, SkipUpdate = 3 };

// The first argument that is exactly one of the switches decides; without one, an installer-like
// executable name ("pelkosetup…" or containing "-setup", ASCII case-insensitive) means Setup.
// `args` are the arguments after the program name; `executable` is the running executable's path
// (none when it cannot be read, which gives Normal).
LaunchMode detect_launch_mode(std::span<const std::string> args,
                              const std::optional<std::filesystem::path>& executable);

// The same for this process.
LaunchMode detect_launch_mode();

// Deletes "<executable>.old", then "<executable>.new"; every failure is ignored.
void remove_update_leftovers(const std::filesystem::path& executable);

// The same beside this process's executable; nothing when its path cannot be read.
void remove_update_leftovers();

}  // namespace pelko::updater
