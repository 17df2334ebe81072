/*
 * Builds the texts of the desktop entries, the uninstall record and the icon, and puts them under
 * the current user's folders. Paths come from the environment through base_folder, texts are built
 * as plain strings, and write_file is the single way to disk, so the entries, the record and the
 * icon share its replace-by-rename step. Nothing is cached: a changed environment changes the
 * paths on the next call. Functions that write return nullopt for success and a text for failure.
 */
#include "updater/shell_entries.h"

#include <fstream>
#include <system_error>

#include "platform/environment.h"

namespace pelko::updater {
namespace {

// Takes the variable only when it holds an absolute path; an unset, empty or relative value falls
// through to HOME. With HOME=/home/u and no XDG_CONFIG_HOME, ".config" gives /home/u/.config.
// Without a usable HOME either, there is no folder.
std::optional<std::filesystem::path> base_folder(std::string_view variable, std::string_view home_relative) {
  if (const char* value = std::getenv(std::string(variable).c_str()); value && *value == '/') {
    return std::filesystem::path(value);
  }
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / home_relative;
  return std::nullopt;
}

std::optional<std::filesystem::path> config_folder() { return base_folder("XDG_CONFIG_HOME", ".config"); }

// Written beside the final name and renamed over it, so a reader never sees half an entry.
std::optional<std::string> write_file(const std::filesystem::path& path, std::string_view text,
                                      std::filesystem::perms mode) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return "Failed creating shortcut folder: " + error.message();
  // The temporary file sits in the same folder as the final one, because a rename replaces a file
  // in one step only within one file system.
  const std::filesystem::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // Tested after close, so a failure that shows up only when buffered bytes are flushed counts
    // too. One test covers a failed open, write or close.
    if (!out) {
      std::filesystem::remove(temp, error);
      return "Failed writing " + path.string();
    }
  }
  // The mode is set before the rename, so the entry does not appear under its final name with the
  // default mode first.
  std::filesystem::permissions(temp, mode, error);
  std::filesystem::rename(temp, path, error);
  if (error) {
    // A second error code keeps the rename's own message for the text returned below.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return "Failed writing " + path.string() + ": " + error.message();
  }
  return std::nullopt;
}

// Mode 0744. The execute bit matters for entries on the desktop, which some desktop environments
// do not launch without it.
constexpr auto kEntryMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                            std::filesystem::perms::owner_exec | std::filesystem::perms::group_read |
                            std::filesystem::perms::others_read;
constexpr auto kRecordMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

constexpr std::string_view kIcon =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">)svg"
    R"svg(<stop offset="0" stop-color="#38bdf8"/><stop offset=".5" stop-color="#8b5cf6"/><stop offset="1" stop-color="#f472b6"/>)svg"
    R"svg(</linearGradient></defs><rect x="4" y="4" width="56" height="56" rx="16" fill="#070510"/>)svg"
    R"svg(<circle cx="32" cy="32" r="19" fill="none" stroke="url(#g)" stroke-width="5"/>)svg"
    R"svg(<path d="M27 22v20l16-10z" fill="url(#g)"/></svg>)svg"
    "\n";

}  // namespace

// The two paths are found independently, so one can be present while the other is none.
ShortcutPaths shortcut_paths() {
  ShortcutPaths paths;
  if (auto desktop = platform::user_desktop_folder()) paths.desktop = *desktop / kEntryFileName;
  if (auto data = base_folder("XDG_DATA_HOME", ".local/share")) paths.applications = *data / "applications" / kEntryFileName;
  return paths;
}

std::optional<std::filesystem::path> autostart_entry_path() {
  auto config = config_folder();
  if (!config) return std::nullopt;
  return *config / "autostart" / kEntryFileName;
}

std::optional<std::filesystem::path> uninstall_record_path() {
  auto config = config_folder();
  if (!config) return std::nullopt;
  return *config / "Pelko" / "uninstall.ini";
}

// The backslash goes before the special character, while a percent sign is followed by its double,
// since a single one starts a field code in an Exec line. A folder named a$b becomes a\$b, and 50%
// becomes 50%%.
std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  quoted += '"';
  return quoted;
}

// Keeps a value on one line, so a line break in a path cannot begin a new key or group.
std::string escape_entry_value(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string desktop_entry_text(const std::filesystem::path& target, const std::filesystem::path& working_folder,
                               bool with_uninstall) {
  // Two layers apply in a fixed order: argument quoting here, then string escaping when the line
  // is written. A reader undoes them in reverse. The path /opt/a$b is quoted as "/opt/a\$b" and
  // stands in the file as "/opt/a\\$b".
  const std::string exec = quote_exec_argument(target.string());
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Pelko\n";
  text += "Comment=" + escape_entry_value(kShortcutDescription) + "\n";
  text += "Exec=" + escape_entry_value(exec) + "\n";
  text += "Path=" + escape_entry_value(working_folder.string()) + "\n";
  // The icon is looked for beside the target, so write_icon has to be given that same folder for
  // it to show.
  text += "Icon=" + escape_entry_value((target.parent_path() / kIconFileName).string()) + "\n";
  text += "Terminal=false\nCategories=AudioVideo;Video;Recorder;\n";
  // The action group has to come last, because keys belong to the group header above them; a main
  // key added after this block would land in the action.
  if (with_uninstall) {
    text += "Actions=Uninstall;\n\n[Desktop Action Uninstall]\nName=Uninstall Pelko\n";
    // The option is appended outside the quotes, so it arrives as an argument of its own and not
    // as part of the program's path.
    text += "Exec=" + escape_entry_value(exec + " --uninstall") + "\n";
  }
  return text;
}

std::optional<std::string> create_shortcut(const std::filesystem::path& entry, const std::filesystem::path& target,
                                           const std::filesystem::path& working_folder, bool with_uninstall) {
  return write_file(entry, desktop_entry_text(target, working_folder, with_uninstall), kEntryMode);
}

std::uint32_t estimated_size_kib(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) return 4500;
  const auto kib = size / 1024;
  // 1536 bytes give 1 and 500 bytes give 0, raised to 1. The cap keeps sizes beyond 32 bits from
  // wrapping in the cast.
  return kib == 0 ? 1 : static_cast<std::uint32_t>(std::min<std::uintmax_t>(kib, UINT32_MAX));
}

std::string uninstall_record_text(const std::filesystem::path& executable, std::string_view version) {
  const std::string exe = executable.string();
  // Each value goes through the same escaping as the desktop entries, which keeps the record at
  // one line per name.
  const auto value = [](std::string_view name, std::string_view text) {
    return std::string(name) + "=" + escape_entry_value(text) + "\n";
  };
  std::string text = "[Uninstall]\n";
  text += value("DisplayName", "Pelko");
  text += value("DisplayVersion", version);
  text += value("Publisher", "Pelko Studio");
  text += value("URLInfoAbout", kMakerSite);
  text += value("DisplayIcon", exe + ",0");
  text += value("InstallLocation", executable.has_parent_path() ? executable.parent_path().string() : "");
  // The quotes keep a path with spaces together as one word, with the option outside them.
  text += value("UninstallString", "\"" + exe + "\" --uninstall");
  text += value("NoModify", "1");
  text += value("NoRepair", "1");
  text += value("EstimatedSize", std::to_string(estimated_size_kib(executable)));
  return text;
}

std::optional<std::string> register_uninstall_entry(const std::filesystem::path& executable, std::string_view version) {
  const auto record = uninstall_record_path();
  if (!record) return "No configuration folder for the uninstall record";
  return write_file(*record, uninstall_record_text(executable, version), kRecordMode);
}

// The configuration folder is needed in both directions, so without one even switching off returns
// a text. The entry starts the program in its own folder and has no uninstall action.
std::optional<std::string> apply_auto_start(bool auto_start, const std::filesystem::path& executable) {
  const auto entry = autostart_entry_path();
  if (!entry) return "No configuration folder for the autostart entry";
  if (auto_start) return write_file(*entry, desktop_entry_text(executable, executable.parent_path(), false), kEntryMode);
  std::error_code ignored;
  std::filesystem::remove(*entry, ignored);
  return std::nullopt;
}

std::optional<std::string> write_icon(const std::filesystem::path& folder) {
  // Widens the owner-only record mode to 0644, so other users' processes may read the icon.
  return write_file(folder / kIconFileName, kIcon, kRecordMode | std::filesystem::perms::group_read |
                                                        std::filesystem::perms::others_read);
}

}  // namespace pelko::updater
