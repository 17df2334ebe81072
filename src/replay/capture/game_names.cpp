#include "replay/capture/game_names.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "replay/capture/game_windows.h"

namespace pelko::capture {
namespace {

// The programs of a Linux desktop that own windows and are never games, by the file name of
// their program as the process shows it: a wrapper script's target, not the script. (A program
// written in a scripting language shows its interpreter, so it cannot be listed by its name.)
constexpr std::string_view kDesktopPrograms[] = {
    // Browsers.
    "firefox", "firefox-esr", "firefox-bin", "firefox.real", "librewolf", "waterfox", "floorp", "chromium",
    "chromium-browser", "chrome", "google-chrome", "google-chrome-stable", "brave", "brave-browser", "opera",
    "vivaldi", "vivaldi-bin", "msedge", "microsoft-edge", "epiphany", "falkon", "konqueror", "midori",
    // Terminals.
    "gnome-terminal-server", "gnome-terminal", "kgx", "ptyxis", "konsole", "yakuake", "xterm", "uxterm", "urxvt",
    "rxvt", "rxvt-unicode", "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "tilix",
    "alacritty", "kitty", "wezterm-gui", "foot", "st", "terminology", "tilda", "sakura",
    "cool-retro-term", "deepin-terminal", "io.elementary.terminal", "ghostty",
    // Editors and IDEs.
    "code", "code-oss", "code-insiders", "codium", "vscodium", "cursor", "zed", "zed-editor", "zeditor",
    "sublime_text", "atom", "gedit", "gnome-text-editor", "kate", "kwrite", "mousepad", "pluma", "xed",
    "featherpad", "geany", "emacs", "emacs-gtk", "emacs-lucid", "gvim", "vim.gtk3", "nvim-qt", "neovide", "idea",
    "pycharm", "clion", "webstorm", "phpstorm", "goland", "rider", "rustrover", "datagrip", "studio", "eclipse",
    "qtcreator", "kdevelop", "lapce", "antigravity", "notepadqq", "obsidian",
    // File managers.
    "nautilus", "dolphin", "thunar", "nemo", "nemo-desktop", "caja", "pcmanfm", "pcmanfm-qt", "spacefm",
    "krusader", "doublecmd", "io.elementary.files",
    // Office programs, documents and mail.
    "soffice.bin", "libreoffice", "oosplash", "evince", "okular", "atril", "xreader", "zathura", "papers",
    "desktopeditors", "wps", "abiword", "gnumeric", "thunderbird", "evolution", "geary",
    // Media players and image viewers.
    "vlc", "mpv", "celluloid", "totem", "smplayer", "haruna", "dragon", "parole", "kodi", "kodi.bin", "kodi-x11",
    "mplayer", "ffplay", "rhythmbox", "spotify", "audacious", "clementine", "strawberry", "elisa", "lollypop",
    "stremio", "jellyfinmediaplayer", "eog", "gwenview", "feh", "sxiv", "nsxiv", "ristretto", "shotwell", "gthumb",
    "loupe",
    // Chat clients.
    "discord", "discordptb", "discordcanary", "vesktop", "webcord", "slack", "teams", "teams-for-linux",
    "telegram-desktop", "signal-desktop", "element-desktop", "zoom", "skypeforlinux", "pidgin", "hexchat",
    "mattermost-desktop", "whatsapp-for-linux",
    // Streaming and creative tools.
    "obs", "gimp", "krita", "inkscape", "blender", "kdenlive", "shotcut", "audacity", "darktable",
    "simplescreenrecorder",
    // Game clients and launchers, which are not games themselves.
    "steam", "steamwebhelper", "heroic", "minecraft-launcher", "prismlauncher", "itch",
    // The desktop shell, window managers, compositors, panels, launchers and screen lockers.
    "gnome-shell", "plasmashell", "kwin_x11", "kwin_wayland", "mutter", "xfwm4", "xfdesktop", "xfce4-panel",
    "openbox", "marco", "muffin", "cinnamon", "budgie-wm", "budgie-panel", "mate-panel", "lxpanel", "lxqt-panel",
    "tint2", "polybar", "plank", "gala", "wingpanel", "krunner", "rofi", "ulauncher", "conky", "picom", "compton",
    "xcompmgr", "xorg", "xwayland", "xscreensaver", "gnome-screensaver", "light-locker", "i3lock", "xsecurelock",
    "xdg-desktop-portal-gtk", "xdg-desktop-portal-gnome", "xdg-desktop-portal-kde", "gnome-control-center",
    "systemsettings", "gnome-system-monitor", "plasma-systemmonitor", "pavucontrol",
    // This program.
    "pelko",
};

struct LinuxGame {
  std::string_view program;
  std::string_view title_word;  // empty: any title
  std::string_view name;        // empty: the window's title
};

// Linux names of games whose Windows names in the tables do not cover them.
constexpr LinuxGame kLinuxGames[] = {
    {"java", "minecraft", "Minecraft"},  // the Java edition; other Java programs are no game by name
    {"hl2_linux", "", ""},               // the Source engine's games: Half-Life 2, Portal, Garry's Mod, ...
    {"tf_linux64", "", "Team Fortress 2"},
    {"stardewvalley", "", "Stardew Valley"},
};

bool word_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || byte >= 0x80;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Between two bytes of a name: not both word bytes, or a number next to a letter ("cs2" is a word
// of "cs2launcher", a number closing a game's name).
bool word_boundary(char before, char after) {
  if (!word_byte(before) || !word_byte(after)) return true;
  return digit(before) != digit(after);
}

// "gimp-2.10" and "python3.11" count as "gimp" and "python": a trailing version with a dot in it
// goes, with the dash before it.
std::string_view without_version(std::string_view program) {
  const auto kept = program.find_last_not_of("0123456789.");
  if (kept == std::string_view::npos || kept + 1 == program.size()) return program;
  if (program.substr(kept + 1).find('.') == std::string_view::npos) return program;
  std::string_view rest = program.substr(0, kept + 1);
  if (rest.ends_with('-') || rest.ends_with('_')) rest.remove_suffix(1);
  return rest;
}

bool listed(std::span<const std::string_view> names, std::string_view program) {
  return std::find(names.begin(), names.end(), program) != names.end();
}

}  // namespace

bool contains_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const auto end = at + word.size();
    const bool starts = at == 0 || word_boundary(text[at - 1], word.front());
    const bool ends = end == text.size() || word_boundary(word.back(), text[end]);
    if (starts && ends) return true;
  }
  return false;
}

bool program_matches_row(std::string_view program, std::string_view row_executable) {
  if (program.empty()) return false;
  return program == row_executable || contains_word(program, strip_exe_suffix(row_executable));
}

bool is_never_a_game(std::string_view program, std::span<const std::string_view> windows_names) {
  if (program.empty()) return false;
  if (listed(windows_names, program)) return true;
  if (!program.ends_with(".exe") && listed(windows_names, std::string(program) + ".exe")) return true;
  return listed(kDesktopPrograms, program) || listed(kDesktopPrograms, without_version(program));
}

std::optional<std::string> linux_game_name(std::string_view program, std::string_view title) {
  for (const auto& row : kLinuxGames) {
    if (!program_matches_row(program, row.program)) continue;
    if (!row.title_word.empty() && !contains_word(core::lower_case(title), row.title_word)) continue;
    return std::string(row.name.empty() ? title : row.name);
  }
  return std::nullopt;
}

}  // namespace pelko::capture
