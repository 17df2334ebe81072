#pragma once
// The clip folders: the folders whose clip files the back end may delete, upload or hand to a
// page as bytes. They are the default clips folder and every folder that the back end saved,
// listed or exported clips into during this run. Outside callers (pages, scripts in them) can
// name any path; this rule keeps those commands to the user's clips.
//
// One rule for every command that destroys or sends a clip file: check with
// is_in_clip_folders() right before acting on the path.
#include <filesystem>

namespace pelko::clips {

// Adds a folder for the rest of the run. The folder is remembered with its links resolved; a
// folder that does not exist (yet) is remembered by its absolute path.
void remember_clip_folder(const std::filesystem::path& folder);

// True when `file` names a regular file (links followed), the folder that names it is a clip
// folder, and so is the folder that holds the file it resolves to: a link may neither lead
// out of the clip folders nor be used from outside to reach into them. Folders are compared
// with their links resolved. The default clips folder is worked out anew on every call.
bool is_in_clip_folders(const std::filesystem::path& file);

// Forgets every remembered folder (tests).
void forget_clip_folders();

}  // namespace pelko::clips
