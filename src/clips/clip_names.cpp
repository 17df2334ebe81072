/*
 * Turns untrusted or free text into file names, display names and folders for clips and fonts. The
 * extension tests share name_extension(); clip paths are first cut to their last component, while
 * font functions expect a bare file name. Letter tests and case folding cover ASCII alone and do
 * not depend on the locale. Apart from the clock and the folder functions, results follow from the
 * arguments; the folder functions go through replay::resolve_output_dir() or the environment, and
 * none here creates a folder.
 */
#include "clips/clip_names.h"

#include <chrono>

#include "core/settings.h"
#include "core/text.h"
#include "platform/environment.h"
#include "platform/file.h"
#include "replay/replay_manager.h"

namespace pelko::clips {
namespace fs = std::filesystem;
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The extension of one file name by the rule of file_extension().
std::optional<std::string> name_extension(std::string_view name) {
  // A name that ends in a dot, such as "clip.", has an empty extension, which is not the same as
  // none; "a.tar.gz" has "gz".
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

// The last component of a path in which only "/" separates (trailing separators ignored, as
// a path's file name would be read); "." counts as no name.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/videos/a.mp4/" has lost its final separator by now and gives "a.mp4". A backslash is an
  // ordinary character here, unlike in last_name_component().
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "/") return {};
  return name;
}

bool is_white_space_text(std::string_view piece) { return core::trim_white_space(piece).empty(); }

}  // namespace

std::optional<std::string> file_extension(std::string_view path) { return name_extension(last_component(path)); }

bool is_clip_file(std::string_view path) {
  const auto ext = file_extension(path);
  return ext && (equals_ascii_nocase(*ext, "mp4") || equals_ascii_nocase(*ext, "webm"));
}

// Works byte by byte, so a multi-byte character is dropped whole, none of its bytes being ASCII.
// Runs of "_" are not merged: "My clip - 2!" becomes "My_clip___2". As only ASCII is left, the cut
// at 40 cannot split a character.
std::string sanitize_file_stem(std::string_view text) {
  std::string stem;
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      stem += c;
    } else if (c == ' ' || c == '-' || c == '_') {
      stem += '_';
    }
  }
  const auto first = stem.find_first_not_of('_');
  // Nothing but "_", or nothing at all, was kept; edited_file_name() then leaves out the stem
  // together with its "_".
  if (first == std::string::npos) return {};
  const auto last = stem.find_last_not_of('_');
  stem = stem.substr(first, last - first + 1);
  if (stem.size() > 40) stem.resize(40);
  return stem;
}

std::string edited_file_name(std::string_view stem, std::uint64_t unix_ms, std::string_view extension) {
  std::string name = "Edited_";
  if (!stem.empty()) {
    name += stem;
    name += '_';
  }
  return name + std::to_string(unix_ms) + "." + std::string(extension);
}

// Attempt 1 is the name itself. For attempt 2 "a.b.mp4" becomes "a.b_2.mp4", while a name without
// a dot, or whose last dot comes first, takes the number at its end.
std::string numbered_name(std::string_view name, int attempt) {
  if (attempt <= 1) return std::string(name);
  const auto dot = name.rfind('.');
  const std::string suffix = "_" + std::to_string(attempt);
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + suffix;
  return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

std::uint64_t unix_time_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number if cast to
  // unsigned.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t unix_ms_from_ns(std::int64_t unix_ns) { return unix_ns > 0 ? static_cast<std::uint64_t>(unix_ns / 1'000'000) : 0; }

// For showing and for JSON: where bytes were replaced, the text no longer names the same file.
std::string path_text(const fs::path& path) { return core::lossy_utf8(path.native()); }

std::string os_error_text(const std::error_code& error) { return platform::os_error_text(error.value()); }

// Applies the extension rule without looking for separators, so pass a file name, not a path.
bool is_supported_font_extension(std::string_view file_name) {
  const auto ext = name_extension(file_name);
  if (!ext) return false;
  for (std::string_view ok : {"ttf", "otf", "woff", "woff2"})
    if (equals_ascii_nocase(*ext, ok)) return true;
  return false;
}

// "Open_Sans-Bold.ttf" becomes "Open Sans Bold". The part from the last dot on is removed only if
// name_extension() accepts it, so ".ttf" keeps its text.
std::string font_family_from_file_name(std::string_view file_name) {
  std::string_view stem = file_name;
  if (name_extension(file_name)) stem = file_name.substr(0, file_name.rfind('.'));
  std::string spaced(stem);
  for (char& c : spaced)
    if (c == '-' || c == '_') c = ' ';
  // Split at white space, one UTF-8 character at a time, and join the pieces with one blank.
  std::string family, word;
  std::size_t i = 0;
  while (i < spaced.size()) {
    // The first byte gives the character's length, so that a multi-byte character is tested for
    // white space whole. The min below keeps a sequence cut short at the end within the text.
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(spaced[i]);
    if (lead >= 0xf0) len = 4;
    else if (lead >= 0xe0) len = 3;
    else if (lead >= 0xc0) len = 2;
    len = std::min(len, spaced.size() - i);
    const std::string_view ch(spaced.data() + i, len);
    if (is_white_space_text(ch)) {
      if (!word.empty()) family += (family.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word += ch;
    }
    i += len;
  }
  // The last word has no white space after it to trigger the append in the loop.
  if (!word.empty()) family += (family.empty() ? "" : " ") + word;
  return family.empty() ? "Custom Font" : family;
}

// Separators become "_" too, so the result is a single path component. "Café 1.ttf" gives "Caf_
// 1.ttf". Different names can clean to the same result, as "é.ttf" and "ü.ttf" both do, so the
// caller must settle clashes.
std::string sanitize_font_file_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    const auto lead = static_cast<unsigned char>(c);
    if (lead < 0x80) {
      out += (is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_') ? c : '_';
      ++i;
      continue;
    }
    // One non-ASCII character (a valid UTF-8 sequence, checked by the caller) becomes one "_".
    std::size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    out += '_';
    i += std::min(len, name.size() - i);
  }
  return out;
}

std::optional<std::string> last_name_component(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  // Trailing separators are gone, so "fonts/" gives "fonts"; "C:\Fonts\a.ttf" gives "a.ttf" on any
  // platform.
  const auto sep = name.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  // A bare drive ("C:") names no file.
  const bool drive = last.size() == 2 && last[1] == ':' && ((last[0] | 0x20) >= 'a' && (last[0] | 0x20) <= 'z') &&
                     sep == std::string_view::npos;
  if (last.empty() || last == "." || last == ".." || drive || !core::is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

fs::path default_clips_folder() { return replay::resolve_output_dir(core::ReplayConfig{}); }

// The trimmed text is set as the output directory of an otherwise default configuration, so the
// page's folder is resolved by the same function as the default one.
fs::path named_clips_folder(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return default_clips_folder();
  core::ReplayConfig config;
  config.output_directory = fs::path(std::string(trimmed));
  return replay::resolve_output_dir(config);
}

// The projects and fonts folders both hang off this one, so a change here moves both stores.
fs::path local_data_folder() {
  if (auto base = platform::environment_variable("LOCALAPPDATA")) return fs::path(*base) / "Skorvix";
  return default_clips_folder() / "Skorvix";
}

fs::path editor_projects_dir() { return local_data_folder() / "projects"; }

fs::path custom_fonts_dir() { return local_data_folder() / "fonts"; }

}  // namespace pelko::clips
