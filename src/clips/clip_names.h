#pragma once
// The naming rules of clip files, edited outputs and imported fonts, and the folders of the
// local data store.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace pelko::clips {

// A clip command that failed; what() is the text the page shows.
struct ClipError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The extension of a path's last component: the text after its last ".". None for a path
// without a file name, for "..", for a name without "." or whose only "." comes first
// (".mp4"), and for an extension that is not valid UTF-8.
std::optional<std::string> file_extension(std::string_view path);

// "mp4" or "webm" in any ASCII letter case.
bool is_clip_file(std::string_view path);

// Free text to a file-name stem: ASCII letters and digits kept, space, "-" and "_" each become
// "_", everything else dropped; "_" trimmed from both ends; at most 40 characters.
std::string sanitize_file_stem(std::string_view text);

// "Edited_{stem}_{unix_ms}.{extension}", or "Edited_{unix_ms}.{extension}" for an empty stem.
std::string edited_file_name(std::string_view stem, std::uint64_t unix_ms, std::string_view extension);

// The same name with "_{attempt}" before the extension from the second attempt on, for a
// name that is already taken.
std::string numbered_name(std::string_view name, int attempt);

// Milliseconds since 1970 by the system clock, truncated; 0 before 1970.
std::uint64_t unix_time_ms();

// Nanoseconds since 1970 to milliseconds, rounded down; 0 before 1970.
std::uint64_t unix_ms_from_ns(std::int64_t unix_ns);

// The path as UTF-8 text, malformed byte sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "{message} (os error {n})", the text of a failed system call.
std::string os_error_text(const std::error_code& error);

// Font files: "ttf", "otf", "woff" or "woff2" after ASCII lower-casing.
bool is_supported_font_extension(std::string_view file_name);
// The display name of a font file: its stem with "-" and "_" as blanks, white space collapsed;
// "Custom Font" when nothing is left.
std::string font_family_from_file_name(std::string_view file_name);
// ASCII letters, digits, blank, "-", "." and "_" kept; every other character becomes "_".
std::string sanitize_font_file_name(std::string_view name);
// The last component of a name in which both "\" and "/" separate; none when there is no usable
// component (empty, a bare root or drive, "..") or it is not valid UTF-8.
std::optional<std::string> last_name_component(std::string_view name);

// The local data folder: "Skorvix" under the platform's local application data folder, or
// inside the default clips folder when there is none. Worked out anew on every call.
std::filesystem::path local_data_folder();
std::filesystem::path editor_projects_dir();
std::filesystem::path custom_fonts_dir();
// The default clips folder (no output folder chosen).
std::filesystem::path default_clips_folder();
// The folder a page names for clips, as the engine reads its output folder: blank (after
// trimming white space) is the default clips folder, a leading "~" the home folder
// (replay::expand_home).
std::filesystem::path named_clips_folder(std::string_view text);

}  // namespace pelko::clips
