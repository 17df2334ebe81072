#pragma once
// The clips folder the user chooses in the settings. It is settled here, in the back end, into one
// absolute folder that the page stores and hands to the engine, the Library and the editor alike,
// so that all of them write and read the same place.
#include <filesystem>
#include <string_view>

namespace pelko::clips {

// The absolute folder the text names, without looking at the disk: blank (after trimming white
// space) is the default clips folder and a leading "~" the home folder (named_clips_folder). Any
// other folder that is not absolute is refused with ClipError: it would mean a different place for
// each folder the program happens to be started from. The result is lexically normal, without a
// final separator.
std::filesystem::path chosen_clips_folder(std::string_view text);

// chosen_clips_folder, made with its missing parents and proven writable by creating a file in it
// and removing it again. ClipError with the reason when it is not a folder, cannot be made or
// cannot be written; nothing is left behind but the folders that were made.
std::filesystem::path prepare_clips_folder(std::string_view text);

}  // namespace pelko::clips
