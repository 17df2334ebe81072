#include "clips/clip_files.h"

#include <algorithm>
#include <fstream>
#include <map>

#include "clips/clip_folders.h"
#include "core/text.h"
#include "platform/file.h"

namespace pelko::clips {
namespace fs = std::filesystem;
namespace {

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw ClipError(os_error_text(ec));
}

bool exists_unfollowed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Removes a file (never a folder, even an empty one); the system's error on failure.
std::error_code remove_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) return std::make_error_code(std::errc::is_a_directory);
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

// The entries of a folder, or the system's text when it cannot be listed.
std::vector<std::string> entry_names(const fs::path& folder) {
  try {
    return platform::folder_entry_names(folder);
  } catch (const platform::FileError& e) {
    throw ClipError(e.what());
  }
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::string file_error_text(const platform::FileError& e) {
  return e.error_number != 0 ? platform::os_error_text(e.error_number) : std::string(e.what());
}

fs::path write_file_safely(const fs::path& folder, const std::string& name, std::span<const std::uint8_t> bytes,
                           Publish publish) {
  const fs::path place = folder.empty() ? fs::path(".") : folder;
  try {
    auto pending = platform::PendingFile::create(place, name);
    platform::OutputFile file = pending.take_file();
    const std::span<const std::uint8_t> pieces[] = {bytes};
    file.append(pieces);
    file.close();
    if (publish == Publish::ReplaceAtomically) return pending.publish_replacing(name);
    return pending.publish_new([&](int attempt) { return numbered_name(name, attempt); });
  } catch (const platform::FileError& e) {
    throw ClipError(file_error_text(e));
  }
}

// ----- delete and reveal -----

void delete_saved_clip(const std::string& path, std::span<const fs::path> clip_folders) {
  // A missing path goes on to the deletion, which reports the system's text for it.
  if (exists_unfollowed(path) && !is_in_clip_folders(path, clip_folders)) {
    throw ClipError("Failed to delete clip: " + std::string(kNotInClipFolderText));
  }
  if (const auto ec = remove_file(path)) throw ClipError("Failed to delete clip: " + os_error_text(ec));
}

void reveal_in_explorer(const std::optional<std::string>& path, const std::vector<fs::path>& creatable,
                        platform::FileManager& manager) {
  const std::string_view trimmed = path ? core::trim_white_space(*path) : std::string_view();
  const fs::path target = named_clips_folder(trimmed);
  std::optional<std::string> failure;
  const auto info = platform::file_info(target);
  if (info && info->regular) {
    failure = manager.show_file(target);
  } else if (info && info->directory) {
    failure = manager.open_folder(target);
  } else {
    std::error_code ec;
    const fs::path wanted = fs::absolute(target, ec).lexically_normal();
    const bool may_create = trimmed.empty() || std::any_of(creatable.begin(), creatable.end(), [&](const fs::path& f) {
                              std::error_code e;
                              return fs::absolute(f, e).lexically_normal() == wanted;
                            });
    fs::path open = target;
    if (may_create) {
      fs::create_directories(target, ec);  // a failure here still opens what there is
    } else {
      // A stale path creates nothing: the nearest folder that exists is shown.
      open = wanted;
      while (open.has_parent_path() && open != open.parent_path()) {
        open = open.parent_path();
        if (auto i = platform::file_info(open); i && i->directory) break;
      }
    }
    failure = manager.open_folder(open);
  }
  if (failure) throw ClipError(*failure);
}

// ----- rendered edits -----

std::string save_rendered_edit(std::span<const std::uint8_t> bytes, const std::string& project_name,
                               const std::string& extension, const std::optional<std::string>& output_directory,
                               std::uint64_t unix_ms) {
  const fs::path folder = named_clips_folder(output_directory.value_or(""));
  create_folder(folder);
  const std::string ext = lower_ascii(extension) == "mp4" ? "mp4" : "webm";
  const std::string name = edited_file_name(sanitize_file_stem(project_name), unix_ms, ext);
  return path_text(write_file_safely(folder, name, bytes, Publish::NeverReplace));
}

// ----- editor projects -----

void save_editor_project(const std::string& project_id, const std::string& json_data) {
  const std::string stem = sanitize_file_stem(project_id);
  if (stem.empty()) throw ClipError("Invalid project ID");
  const fs::path folder = editor_projects_dir();
  create_folder(folder);
  write_file_safely(folder, stem + ".json",
                    {reinterpret_cast<const std::uint8_t*>(json_data.data()), json_data.size()},
                    Publish::ReplaceAtomically);
}

void to_json(nlohmann::ordered_json& j, const StoredTextFile& entry) {
  j = nlohmann::ordered_json{{"file", entry.file}};
  if (entry.error) {
    j["error"] = *entry.error;
  } else {
    j["text"] = entry.text;
  }
}

std::string read_whole_file(const fs::path& path) {
  try {
    const auto file = platform::InputFile::open(path);
    std::string bytes;
    std::uint8_t chunk[65536];
    while (const std::size_t n = file.read_at(bytes.size(), chunk)) bytes.append(reinterpret_cast<const char*>(chunk), n);
    return bytes;
  } catch (const platform::FileError& e) {
    throw ClipError(file_error_text(e));
  }
}

StoredTextFile read_text_file(const fs::path& path) {
  StoredTextFile entry{path_text(path), {}, {}};
  try {
    std::string text = read_whole_file(path);
    if (!core::is_valid_utf8(text)) {
      entry.error = "File is not UTF-8 text";
    } else {
      entry.text = std::move(text);
    }
  } catch (const ClipError& e) {
    entry.error = e.what();
  }
  return entry;
}

std::vector<StoredTextFile> list_editor_project_files() {
  const fs::path folder = editor_projects_dir();
  std::vector<StoredTextFile> files;
  if (!platform::file_info(folder)) return files;
  for (const std::string& name : entry_names(folder)) {
    const auto ext = file_extension(name);
    if (!ext || lower_ascii(*ext) != "json") continue;
    const fs::path path = folder / name;
    const auto info = platform::file_info(path);
    if (!info || !info->regular) continue;
    files.push_back(read_text_file(path));
  }
  return files;
}

std::vector<std::string> list_editor_projects() {
  std::vector<std::string> projects;
  for (StoredTextFile& entry : list_editor_project_files()) {
    if (!entry.error) projects.push_back(std::move(entry.text));
  }
  return projects;
}

void delete_editor_project(const std::string& project_id) {
  const std::string stem = sanitize_file_stem(project_id);
  if (stem.empty()) return;
  const fs::path file = editor_projects_dir() / (stem + ".json");
  if (!exists_unfollowed(file)) return;
  if (const auto ec = remove_file(file)) throw ClipError(os_error_text(ec));
}

// ----- custom fonts -----

void to_json(nlohmann::ordered_json& j, const CustomFont& font) {
  j = nlohmann::ordered_json{{"family_name", font.family_name},
                             {"file_name", font.file_name},
                             {"file_path", font.file_path},
                             {"size_bytes", font.size_bytes}};
}

namespace {

// Beside the fonts, the name each file was imported under where that is not the file's own
// name (cleaning made it so, or the cleaned name was taken): a new import of the same name
// replaces its earlier file, and two names that clean alike keep a file each. A font without an
// entry was imported under its own name, or put into the folder by hand.
constexpr std::string_view kImportedFontNames = ".imported-names.json";

using ImportedFontNames = std::map<std::string, std::string>;  // stored name -> imported name

// The record as stored; a missing or damaged one counts as empty, and entries that could not
// name a font file of the folder are left out.
ImportedFontNames read_imported_font_names(const fs::path& folder) {
  std::ifstream in(folder / kImportedFontNames, std::ios::binary);
  const auto record = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  ImportedFontNames names;
  if (!record.is_object()) return names;
  for (const auto& [stored, imported] : record.items()) {
    if (imported.is_string() && sanitize_font_file_name(stored) == stored && is_supported_font_extension(stored)) {
      names[stored] = imported.get<std::string>();
    }
  }
  return names;
}

void write_imported_font_names(const fs::path& folder, const ImportedFontNames& names) {
  const std::string text = nlohmann::json(names).dump(2);
  write_file_safely(folder, std::string(kImportedFontNames),
                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, Publish::ReplaceAtomically);
}

// The file a font imported as `imported` is stored in: the one an earlier import of that name
// made, else the cleaned name or, when a font of another name has it, the first free numbered one.
std::string font_file_for(const fs::path& folder, const ImportedFontNames& names, const std::string& imported) {
  const std::string cleaned = sanitize_font_file_name(imported);
  const auto imported_as = [&](const std::string& stored) {
    const auto entry = names.find(stored);
    return entry == names.end() ? stored : entry->second;
  };
  if (exists_unfollowed(folder / cleaned) && imported_as(cleaned) == imported) return cleaned;
  for (const auto& [stored, name] : names)
    if (name == imported && exists_unfollowed(folder / stored)) return stored;
  for (int attempt = 1;; ++attempt) {
    std::string candidate = numbered_name(cleaned, attempt);
    if (!exists_unfollowed(folder / candidate)) return candidate;
  }
}

}  // namespace

CustomFont import_custom_font(const std::string& file_name, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) throw ClipError("Font file is empty");
  if (bytes.size() > kMaxFontBytes) throw ClipError("Font file exceeds 25 MB limit");
  const auto component = last_name_component(file_name);
  if (!component) throw ClipError("Invalid font filename");
  if (!is_supported_font_extension(sanitize_font_file_name(*component))) {
    throw ClipError("Unsupported font format. Use .ttf, .otf, .woff, or .woff2");
  }
  const fs::path folder = custom_fonts_dir();
  create_folder(folder);
  const ImportedFontNames names = read_imported_font_names(folder);
  const std::string stored = font_file_for(folder, names, *component);
  // The record first: a font stored without its entry would count as imported under the stored
  // name. Entries of fonts that are gone are dropped on the way.
  ImportedFontNames kept;
  for (const auto& [name, imported] : names)
    if (name != stored && exists_unfollowed(folder / name)) kept[name] = imported;
  if (stored != *component) kept[stored] = *component;
  if (kept != names) write_imported_font_names(folder, kept);
  const fs::path path = write_file_safely(folder, stored, bytes, Publish::ReplaceAtomically);
  return {font_family_from_file_name(stored), stored, path_text(path), bytes.size()};
}

std::vector<CustomFont> list_custom_fonts() {
  const fs::path folder = custom_fonts_dir();
  std::vector<CustomFont> fonts;
  if (!platform::file_info(folder)) return fonts;
  for (const std::string& name : entry_names(folder)) {
    const fs::path path = folder / name;
    const auto info = platform::file_info(path);
    if (!info || info->directory) continue;
    if (!is_supported_font_extension(name) || !core::is_valid_utf8(name)) continue;
    fonts.push_back({font_family_from_file_name(name), name, path_text(path), info->size});
  }
  std::stable_sort(fonts.begin(), fonts.end(), [](const CustomFont& a, const CustomFont& b) {
    return core::lower_case(a.family_name) < core::lower_case(b.family_name);
  });
  return fonts;
}

void delete_custom_font(const std::string& file_name) {
  const auto component = last_name_component(file_name);
  if (!component) throw ClipError("Invalid font filename");
  const fs::path target = custom_fonts_dir() / *component;
  if (!exists_unfollowed(target)) return;
  if (const auto ec = remove_file(target)) throw ClipError(os_error_text(ec));
}

void open_custom_fonts_folder(platform::FileManager& manager) {
  const fs::path folder = custom_fonts_dir();
  create_folder(folder);
  if (auto failure = manager.open_folder(folder)) throw ClipError(*failure);
}

}  // namespace pelko::clips
