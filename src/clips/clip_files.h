#pragma once
// The clip library's file commands: delete and reveal a clip, save a rendered edit, keep
// editor projects and custom fonts. Each function throws ClipError with the page's text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/clip_names.h"
#include "platform/file.h"
#include "platform/file_manager.h"

namespace pelko::clips {

// A file operation's failure as the pages show it: the system's text with its error number.
std::string file_error_text(const platform::FileError& e);

// Writes bytes under a hidden temporary in the folder, checks every write and the close, then
// gives the file its name: the first free one of name, name_2, name_3, … (never replacing a
// file), or `name` itself replaced in one step. Returns the path. A failure leaves no file.
enum class Publish { NeverReplace, ReplaceAtomically };
std::filesystem::path write_file_safely(const std::filesystem::path& folder, const std::string& name,
                                        std::span<const std::uint8_t> bytes, Publish publish);

// delete_saved_clip: only entries of the clip folders, never a folder. The extension rule is
// checked by the caller before this runs.
void delete_saved_clip(const std::string& path, std::span<const std::filesystem::path> clip_folders);

// reveal_in_explorer. A missing target is created only when it is one of `creatable` (the clip
// folders); any other missing path opens its nearest existing parent.
void reveal_in_explorer(const std::optional<std::string>& path, const std::vector<std::filesystem::path>& creatable,
                        platform::FileManager& manager = platform::system_file_manager());

// save_rendered_edit, after the caller refused empty bytes.
std::string save_rendered_edit(std::span<const std::uint8_t> bytes, const std::string& project_name,
                               const std::string& extension, const std::optional<std::string>& output_directory,
                               std::uint64_t unix_ms);

// The editor's project store.
void save_editor_project(const std::string& project_id, const std::string& json_data);
// A file of the local data store: its path and text, or why it cannot be read (the system's
// text, or that it is not UTF-8). Written as {"file", "text"} or {"file", "error"}.
struct StoredTextFile {
  std::string file;
  std::string text;
  std::optional<std::string> error;
};
void to_json(nlohmann::ordered_json& j, const StoredTextFile& entry);
// The whole of a regular file's bytes; ClipError with the system's text.
std::string read_whole_file(const std::filesystem::path& path);
// The whole file as UTF-8 text, or why not.
StoredTextFile read_text_file(const std::filesystem::path& path);
// Every project file, in the folder's order; entries that are no regular file are left out.
std::vector<StoredTextFile> list_editor_project_files();
// The texts of the readable ones.
std::vector<std::string> list_editor_projects();
void delete_editor_project(const std::string& project_id);

// Custom fonts.
inline constexpr std::size_t kMaxFontBytes = 26'214'400;
struct CustomFont {
  std::string family_name;
  std::string file_name;
  std::string file_path;
  std::uint64_t size_bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const CustomFont& font);
// Stores the font under its cleaned name. The same name imported again replaces its own file;
// a name that cleans to a file imported under another name gets the first free numbered name.
CustomFont import_custom_font(const std::string& file_name, std::span<const std::uint8_t> bytes);
std::vector<CustomFont> list_custom_fonts();
void delete_custom_font(const std::string& file_name);
void open_custom_fonts_folder(platform::FileManager& manager = platform::system_file_manager());

}  // namespace pelko::clips
