#pragma once
// The clip folders: the folders the user chose for clips, whose clip files the back end may
// delete, upload or hand to a page as bytes. They are the default clips folder and the output
// folders of the settings the page pushed (the engine's clip and recording profiles, and the
// settings of a running engine). Outside callers (pages, scripts in them) can name any path;
// this rule keeps those commands to the user's clips. Listing a folder, or writing an export
// into one, widens nothing.
//
// One rule for every command that destroys or sends a clip file: check with
// is_in_clip_folders() right before acting on the path.
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace pelko::clips {

// Why a command refuses a path that is_in_clip_folders() rejects, after the command's own
// leading words.
inline constexpr std::string_view kNotInClipFolderText = "the file is not in a clip folder";

// The clip folders as they stand now, from the replay engine registered with the application
// (the default clips folder alone when there is none).
std::vector<std::filesystem::path> clip_folders(const platform::AppHandle& app);

// True when `folder`, its links resolved, is one of `folders`.
bool is_clip_folder(const std::filesystem::path& folder, std::span<const std::filesystem::path> folders);

// True when the folder that names `path` is one of `folders`, and so is the folder that holds
// what it resolves to: a link may neither lead out of the clip folders nor be used from outside
// to reach into them. Folders are compared with their links resolved; sub-folders of a clip
// folder are not clip folders. Nothing is said about the kind of entry (a folder named x.mp4
// passes, and its command reports what the system says of it).
bool is_in_clip_folders(const std::filesystem::path& path, std::span<const std::filesystem::path> folders);

}  // namespace pelko::clips
