/*
 * Settles the user's folder text into one absolute path and proves that clips can be written
 * there. chosen_clips_folder() works on the text alone; prepare_clips_folder() calls it first,
 * then touches the disk. Failures reach the caller as ClipError.
 */
#include "clips/clip_output_folder.h"

#include <string>

#include "clips/clip_files.h"
#include "clips/clip_names.h"
#include "core/text.h"

namespace pelko::clips {
namespace fs = std::filesystem;
namespace {

std::string in_quotes(const fs::path& folder) { return "\"" + path_text(folder) + "\""; }

// Builds the error without throwing it; callers write the throw.
ClipError unusable(const fs::path& folder, const std::string& reason) {
  return ClipError("Cannot save clips in " + in_quotes(folder) + ": " + reason);
}

}  // namespace

fs::path chosen_clips_folder(std::string_view text) {
  const fs::path named = named_clips_folder(text);
  if (!named.is_absolute()) {
    throw ClipError(in_quotes(std::string(core::trim_white_space(text))) +
                    " is not a full folder path. Start it with / (or with ~/ for a folder in your home folder).");
  }
  fs::path folder = named.lexically_normal();
  // Normalizing keeps a final separator: "/videos/clips/" has no file name, and its parent path is
  // "/videos/clips". The root "/" has no relative part and stays as it is.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

fs::path prepare_clips_folder(std::string_view text) {
  const fs::path folder = chosen_clips_folder(text);
  if (const auto info = platform::file_info(folder); info && !info->directory) {
    throw unusable(folder, "it is a file, not a folder");
  }
  std::error_code ec;
  // An existing folder is no error here, so the writing test below is what shows that it can be
  // used.
  fs::create_directories(folder, ec);
  if (ec) throw unusable(folder, os_error_text(ec));
  try {
    // Removed again when it goes out of scope: only whether it could be made matters.
    auto probe = platform::PendingFile::create(folder, ".pelko-write-check");
    probe.take_file().close();
  } catch (const platform::FileError& e) {
    throw unusable(folder, file_error_text(e));
  }
  return folder;
}

}  // namespace pelko::clips
