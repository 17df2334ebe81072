/*
 * Decides whether a window belongs to a game and what to call that game. classify_game_window
 * first rejects windows by state, title, program and size, then looks the program up in the
 * tables, and last accepts an unknown program whose window is about as large as its monitor. The
 * lower-cased name from process_exe_name is the key for both the exclusions and the tables.
 * enumerate_top_level_windows runs the same test over the capturable windows and stops at the
 * first hit.
 */
#include "replay/capture/game_windows.h"

#include <array>

#include "core/text.h"
#include "replay/capture/game_names.h"
#include "replay/capture/window_lookup.h"

namespace pelko::capture {
namespace {

// Entries are written in lower case because they are compared whole with a lower-cased name. A
// native program is also tried with ".exe" added, so "chrome" is caught by "chrome.exe".
constexpr std::array<std::string_view, 27> kExcludedProcesses = {
    "explorer.exe",        "searchhost.exe",  "shellexperiencehost.exe", "startmenuexperiencehost.exe",
    "applicationframehost.exe", "taskmgr.exe", "cmd.exe",                "powershell.exe",
    "pwsh.exe",            "windowsterminal.exe", "code.exe",            "devenv.exe",
    "antigravity.exe",     "chrome.exe",      "msedge.exe",              "msedgewebview2.exe",
    "firefox.exe",         "brave.exe",       "opera.exe",               "vivaldi.exe",
    "discord.exe",         "discordptb.exe",  "discordcanary.exe",       "spotify.exe",
    "steamwebhelper.exe",  "obs64.exe",       "notepad.exe",
};

// The executable must be lower case. It matches as the same name or, without ".exe", as a whole
// word of the program: the row "wow.exe" also takes "wow-64.exe".
struct KnownGame {
  std::string_view executable;
  std::string_view name;
};

// The first matching row wins.
constexpr std::array<KnownGame, 42> kKnownGames = {{
    {"robloxplayerbeta.exe", "Roblox"},
    {"eurotrucks2.exe", "Euro Truck Simulator 2"},
    {"javaw.exe", "Minecraft"},
    {"minecraft.windows.exe", "Minecraft"},
    {"cs2.exe", "Counter-Strike 2"},
    {"valorant-win64-shipping.exe", "VALORANT"},
    {"r5apex.exe", "Apex Legends"},
    {"fortniteclient-win64-shipping.exe", "Fortnite"},
    {"eldenring.exe", "ELDEN RING"},
    {"gta5.exe", "Grand Theft Auto V"},
    {"fivem.exe", "FiveM"},
    {"overwatch.exe", "Overwatch 2"},
    {"rocketleague.exe", "Rocket League"},
    {"rainbowsix.exe", "Rainbow Six Siege"},
    {"cod.exe", "Call of Duty"},
    {"helldivers2.exe", "HELLDIVERS 2"},
    {"deadlock.exe", "Deadlock"},
    {"rustclient.exe", "Rust"},
    {"marvel-win64-shipping.exe", "Marvel Rivals"},
    {"bg3.exe", "Baldur's Gate 3"},
    {"bg3_dx11.exe", "Baldur's Gate 3"},
    {"cyberpunk2077.exe", "Cyberpunk 2077"},
    {"league of legends.exe", "League of Legends"},
    {"dota2.exe", "Dota 2"},
    {"destiny2.exe", "Destiny 2"},
    {"escapefromtarkov.exe", "Escape from Tarkov"},
    {"warframe.x64.exe", "Warframe"},
    {"genshinimpact.exe", "Genshin Impact"},
    {"terraria.exe", "Terraria"},
    {"stardew valley.exe", "Stardew Valley"},
    {"hollow_knight.exe", "Hollow Knight"},
    {"lethal company.exe", "Lethal Company"},
    {"phasmophobia.exe", "Phasmophobia"},
    {"geometrydash.exe", "Geometry Dash"},
    {"osu!.exe", "osu!"},
    {"wow.exe", "World of Warcraft"},
    {"ffxiv_dx11.exe", "Final Fantasy XIV"},
    {"tf_win64.exe", "Team Fortress 2"},
    {"sotgame.exe", "Sea of Thieves"},
    {"dayz_x64.exe", "DayZ"},
    {"tslgame.exe", "PUBG"},
    {"haloinfinite.exe", "Halo Infinite"},
}};

// The Windows rows go first, and the title matters only to the Linux lookup: "java" matches no row
// here and becomes Minecraft only if the title has that word.
std::optional<std::string> known_game(const std::string& exe, const std::string& title) {
  for (const auto& row : kKnownGames) {
    if (program_matches_row(exe, row.executable)) return std::string(row.name);
  }
  return linux_game_name(exe, title);
}

}  // namespace

// A name that is nothing but ".exe" comes out empty, which contains_word treats as no match.
std::string strip_exe_suffix(std::string_view name) {
  while (name.ends_with(".exe")) name.remove_suffix(4);
  return std::string(name);
}

std::optional<std::string> process_exe_name(platform::Processes& processes, std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto path = processes.image_path(pid);
  if (!path) return std::nullopt;
  std::string text = core::lossy_utf8(*path);
  // A backslash is an ordinary character in a native file name, so the first character decides
  // which separator counts. "C:\Games\CS2.exe" ends up as "cs2.exe".
  auto cut = text.starts_with('/') ? text.find_last_of('/') : text.find_last_of('\\');
  // Without a separator the whole text is taken as the file name.
  if (cut != std::string::npos) text.erase(0, cut + 1);
  return core::lower_case(text);
}

std::optional<std::string> classify_game_window(platform::Desktop& desktop, platform::Processes& processes,
                                                platform::WindowHandle window) {
  // Handles may arrive unchecked, as the foreground window does from the preview, so zero, closed
  // and minimized windows are turned away before anything else is asked about them.
  if (window == 0 || !desktop.is_window(window) || desktop.is_minimized(window)) return std::nullopt;
  std::uint32_t pid = desktop.window_pid(window);
  if (pid == 0 || pid == processes.current_pid() || !desktop.is_visible(window)) return std::nullopt;
  auto style = desktop.window_style(window);
  if (!desktop.client_rect_readable(window) || style.child || style.tool_window) return std::nullopt;

  std::string title = core::lossy_utf8(desktop.window_title(window));
  if (title.empty()) return std::nullopt;

  // An unreadable program name becomes empty, which matches neither the exclusions nor the game
  // tables, so only the size test at the end can still accept the window.
  std::string exe = process_exe_name(processes, pid).value_or("");
  // This has to come before the size test, or a maximized browser would pass as a game.
  if (is_never_a_game(exe, kExcludedProcesses)) return std::nullopt;

  auto rect = desktop.window_rect(window);
  if (!rect) return std::nullopt;
  std::int32_t width = rect->width(), height = rect->height();
  // The minimum holds for known games too; exactly 320 by 240 passes.
  if (width < 320 || height < 240) return std::nullopt;

  if (auto name = known_game(exe, title)) return name;

  auto monitor = desktop.monitor_from_window(window);
  auto info = monitor ? desktop.monitor_info(*monitor) : std::nullopt;
  if (!info) return std::nullopt;
  std::int32_t monitor_width = info->monitor.width(), monitor_height = info->monitor.height();
  if (monitor_width <= 0 || monitor_height <= 0) return std::nullopt;
  // Only the size is compared, not the position. On a 1920 by 1080 monitor the window needs at
  // least 1824 by 1026, so one that leaves room for a taskbar can still pass. The title serves as
  // the name here, as no table has one.
  if (width >= monitor_width * 95 / 100 && height >= monitor_height * 95 / 100) return title;
  return std::nullopt;
}

std::optional<std::pair<platform::WindowHandle, std::string>> enumerate_top_level_windows(
    platform::Desktop& desktop, platform::Processes& processes) {
  auto windows = capturable_windows(desktop, processes);
  // Callers get the same empty result for a failed listing as for a list without a game.
  if (!windows) return std::nullopt;
  for (auto window : *windows)
    if (auto name = classify_game_window(desktop, processes, window)) return std::pair{window, *name};
  return std::nullopt;
}

}  // namespace pelko::capture
