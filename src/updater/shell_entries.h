#pragma once
// How the installed program meets the desktop, for the current user only: a desktop shortcut
// and an applications-menu entry (with an "Uninstall" action), the session autostart entry, and
// the uninstall record that lists what was installed. Failures are returned as texts; every
// caller ignores them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelko::updater {

inline constexpr std::string_view kEntryFileName = "Pelko.desktop";
inline constexpr std::string_view kIconFileName = "pelko.svg";
inline constexpr std::string_view kShortcutDescription = "Pelko — Instant Replay & Clip Studio";
inline constexpr std::string_view kMakerSite = "https://pelko.invalid/";

struct ShortcutPaths {
  std::optional<std::filesystem::path> desktop;       // <desktop folder>/Pelko.desktop
  std::optional<std::filesystem::path> applications;  // $XDG_DATA_HOME/applications/Pelko.desktop
};

// From the environment only; a path is none when its base folder cannot be known.
ShortcutPaths shortcut_paths();
// $XDG_CONFIG_HOME/autostart/Pelko.desktop (else ~/.config/…).
std::optional<std::filesystem::path> autostart_entry_path();
// $XDG_CONFIG_HOME/Pelko/uninstall.ini (else ~/.config/…).
std::optional<std::filesystem::path> uninstall_record_path();

// One argument of an Exec line: quoted, with ", `, $ and \ escaped, and % doubled.
std::string quote_exec_argument(std::string_view argument);
// A value of type string: backslash, new line, tab and carriage return escaped.
std::string escape_entry_value(std::string_view value);

// The text of the program's desktop entry; with_uninstall adds the "Uninstall" action.
std::string desktop_entry_text(const std::filesystem::path& target, const std::filesystem::path& working_folder,
                               bool with_uninstall);

// Writes (or replaces) one entry launching target, its folder created first.
std::optional<std::string> create_shortcut(const std::filesystem::path& entry, const std::filesystem::path& target,
                                           const std::filesystem::path& working_folder, bool with_uninstall);

// The size of the file in KiB, rounded down but at least 1; 4500 when it cannot be read.
std::uint32_t estimated_size_kib(const std::filesystem::path& file);

// The uninstall record's ten values in order: DisplayName, DisplayVersion, Publisher,
// URLInfoAbout, DisplayIcon, InstallLocation, UninstallString, NoModify, NoRepair, EstimatedSize.
std::string uninstall_record_text(const std::filesystem::path& executable, std::string_view version);
std::optional<std::string> register_uninstall_entry(const std::filesystem::path& executable, std::string_view version);

// Writes the autostart entry when on, removes it when off (a missing entry is no error).
std::optional<std::string> apply_auto_start(bool auto_start, const std::filesystem::path& executable);

// The program icon, written beside the installed executable for the entries to show.
std::optional<std::string> write_icon(const std::filesystem::path& folder);

}  // namespace pelko::updater
