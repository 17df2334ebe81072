#pragma once
// Small files only the user may read, such as a stored sign-in token.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::platform {

// The program's own settings folder: $XDG_CONFIG_HOME/Pelko, else ~/.config/Pelko. None when no
// home folder is known.
std::optional<std::filesystem::path> program_config_folder();

// Replaces the file at `path` with `bytes`. The folder is created readable by the user alone
// (0700) when missing; the bytes go to a temporary file of mode 0600 beside the target, which then
// takes the target's place, so a reader sees either the old or the new content. None on success,
// else the system's text.
std::optional<std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Like write_private_file, but only where no file is yet: the bytes appear there whole or not at
// all, and a file already there (another process's, made meanwhile) is never replaced. None on
// success, else the system's text ("File exists ..." when one was there).
std::optional<std::string> create_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or none when it is missing or unreadable.
std::optional<std::string> read_private_file(const std::filesystem::path& path);

// Deletes the file; a missing file is no error. None on success, else the system's text.
std::optional<std::string> remove_private_file(const std::filesystem::path& path);

}  // namespace pelko::platform
