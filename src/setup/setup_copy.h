#pragma once
// Pelko's own copy of the main page's setup: the text the page hands over after each change of
// its preferences, favourites and share links, kept whole in "setup.json" in the local data
// folder (beside "projects" and "fonts"), so that a setup the web view's storage loses or damages
// can be brought back. Texts that could not be read are kept in its folder "unreadable-setup",
// where no file is ever replaced. Failures throw clips::ClipError with the page's text.
//
// The back end does not read the copy's fields: the page owns its form. It checks only that the
// copy is one JSON object, so that whatever it holds can be brought back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelko::setup {

std::filesystem::path setup_copy_file();
std::filesystem::path unreadable_setup_folder();

// Replaces the copy with `text` in one step (written beside it, then renamed over it), so that a
// crash leaves the earlier copy or this one, never a part. Text that is not a JSON object is
// refused, and the copy stays as it was.
void write_setup_copy(std::string_view text);

// The copy as stored: its text; no text when there is no copy; or why it cannot be used.
struct SetupCopy {
  std::string file;
  std::optional<std::string> text;
  std::optional<std::string> error;
};
// {"file", "text"} (text null when there is no copy) or {"file", "error"}.
void to_json(nlohmann::ordered_json& j, const SetupCopy& copy);

// A copy that cannot be used (not UTF-8, not a JSON object) is kept aside before it is reported,
// since the next write replaces it, and the error says where it went.
SetupCopy read_setup_copy(std::uint64_t unix_ms);

// Keeps bytes that could not be read in the unreadable-setup folder as "{stem}-{unix_ms}.{extension}",
// the stem being `name` cleaned to a file-name stem ("setup" when nothing is left); a taken name
// gets a number. Returns the file's path.
std::filesystem::path set_aside_unreadable(std::string_view name, std::string_view bytes, std::string_view extension,
                                           std::uint64_t unix_ms);

}  // namespace pelko::setup
