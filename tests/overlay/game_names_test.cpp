// Games and the programs of a Linux desktop, by the real paths of their processes, through both
// classifiers: the capture's window classification and the overlay's game watcher agree on them.
#include <gtest/gtest.h>

#include "overlay/game_watcher.h"
#include "platform/fake/capture/scripted_desktop.h"
#include "replay/capture/game_windows.h"
#include "updated_program.h"

namespace pelko::overlay {
namespace {

using platform::Rect;
using platform::fake::ScriptedDesktop;

constexpr Rect kFullScreen{0, 0, 1920, 1080};
constexpr Rect kSmall{100, 100, 1380, 820};

struct Seen {
  std::optional<std::string> by_capture;
  std::optional<std::string> by_watcher;
};

// One window of process `pid`, alone on a 1920×1080 monitor, its program as `processes` tell.
Seen classify(platform::Processes& processes, std::uint32_t pid, const std::string& title, const Rect& rect) {
  ScriptedDesktop desktop;
  desktop.monitor_list = {ScriptedDesktop::primary_monitor()};
  desktop.window_list = {{.handle = 7, .pid = pid, .title = title, .rect = rect}};
  const auto executable = capture::process_exe_name(processes, pid).value_or("");
  return {capture::classify_game_window(desktop, processes, 7),
          classify_foreground_window(desktop, 7, executable, core::CaptureTarget{})};
}

// One window of a process with the given program path.
Seen classify(const std::optional<std::string>& image_path, const std::string& title, const Rect& rect) {
  ScriptedDesktop processes;
  processes.process_list[70] = {image_path, std::nullopt};
  return classify(processes, 70, title, rect);
}

// Each of these covers the whole screen (a full-screen video, a kiosk page, a maximised editor
// without decorations) and is still no game.
TEST(GameNames, LinuxDesktopProgramsAreNoGamesEvenFullScreen) {
  const std::pair<const char*, const char*> programs[] = {
      // Browsers.
      {"/usr/lib/firefox-esr/firefox-esr", "Trailer - YouTube — Mozilla Firefox"},
      {"/snap/firefox/4336/usr/lib/firefox/firefox", "Fortnite gameplay - YouTube — Mozilla Firefox"},
      {"/usr/lib/chromium/chromium", "Spinning Cubes Demo - Chromium"},
      {"/opt/google/chrome/chrome", "Counter-Strike 2 - Google Chrome"},
      {"/opt/brave.com/brave/brave", "Twitch - Brave"},
      {"/opt/vivaldi/vivaldi-bin", "Vivaldi"},
      {"/opt/microsoft/msedge/msedge", "New tab - Microsoft Edge"},
      {"/usr/bin/epiphany", "Web"},
      // Terminals.
      {"/usr/libexec/gnome-terminal-server", "user@host: ~"},
      {"/usr/bin/konsole", "~ : bash — Konsole"},
      {"/usr/bin/xterm", "xterm fullscreen"},
      {"/usr/bin/alacritty", "Alacritty"},
      {"/usr/bin/kitty", "kitty"},
      {"/usr/bin/xfce4-terminal", "Terminal - user@host:~"},
      // Editors and IDEs.
      {"/usr/share/code/code", "cod notes - Visual Studio Code"},
      {"/usr/share/codium/codium", "main.cpp - pelko - VSCodium"},
      {"/opt/vscodium-bin/vscodium", "main.cpp - VSCodium"},
      {"/opt/sublime_text/sublime_text", "notes.txt - Sublime Text"},
      {"/usr/bin/gedit", "notes.txt - gedit"},
      {"/opt/idea-IC/bin/idea", "pelko – game_names.cpp"},
      {"/usr/bin/emacs-gtk", "emacs@host"},
      // File managers.
      {"/usr/bin/nautilus", "Home"},
      {"/usr/bin/dolphin", "Home — Dolphin"},
      {"/usr/bin/thunar", "Home - Thunar"},
      // Office programs and documents.
      {"/usr/lib/libreoffice/program/soffice.bin", "Untitled 1 - LibreOffice Calc"},
      {"/usr/bin/evince", "manual.pdf"},
      {"/usr/lib/thunderbird/thunderbird", "Inbox - Mozilla Thunderbird"},
      // Media players and viewers.
      {"/usr/bin/vlc", "movie.mkv - VLC media player"},
      {"/usr/bin/mpv", "clip.mp4 - mpv"},
      {"/usr/bin/totem", "Videos"},
      {"/usr/share/spotify/spotify", "Spotify Premium"},
      {"/usr/bin/eog", "screenshot.png"},
      // Chat clients.
      {"/usr/share/discord/Discord", "#general | Gaming - Discord"},
      {"/usr/lib/slack/slack", "Slack | general"},
      {"/usr/bin/telegram-desktop", "Telegram"},
      // Streaming, creative tools and the game client.
      {"/usr/bin/obs", "OBS 30.0.2 - Profile: Untitled - Scenes: Untitled"},
      {"/usr/bin/gimp-2.10", "[Untitled]-1.0 (RGB color 8-bit gamma integer, GIMP built-in sRGB, 1 layer) 1920x1080 – GIMP"},
      {"/home/u/.local/share/Steam/ubuntu12_32/steam", "Steam"},
      {"/home/u/.local/share/Steam/ubuntu12_64/steamwebhelper", "Steam Big Picture Mode"},
      // The desktop shell and compositors.
      {"/usr/bin/gnome-shell", "gnome-shell"},
      {"/usr/bin/plasmashell", "Desktop — Plasma"},
      {"/usr/bin/xfdesktop", "Desktop"},
      {"/usr/bin/picom", "picom"},
      {"/usr/bin/xscreensaver", "screensaver"},
      // This program.
      {"/opt/pelko/pelko", "Pelko"},
  };
  static_assert(std::size(programs) >= 30);
  for (const auto& [path, title] : programs) {
    const Seen seen = classify(path, title, kFullScreen);
    EXPECT_EQ(seen.by_capture, std::nullopt) << path;
    EXPECT_EQ(seen.by_watcher, std::nullopt) << path;
  }
}

// An update replaced the browser's file while it runs: the system adds " (deleted)" to its
// program's name, and the browser is still no game.
TEST(GameNames, ABrowserUpdatedWhileItRunsIsStillNoGame) {
  const testing::UpdatedProgram browser("/bin/sleep", "firefox");
  auto& processes = platform::system_processes();
  EXPECT_EQ(capture::process_exe_name(processes, browser.pid()), "firefox");
  const Seen seen = classify(processes, browser.pid(), "Trailer - YouTube — Mozilla Firefox", kFullScreen);
  EXPECT_EQ(seen.by_capture, std::nullopt);
  EXPECT_EQ(seen.by_watcher, std::nullopt);
}

TEST(GameNames, GamesByTheirWindowsAndLinuxNames) {
  // The watcher's table is shorter than the capture's: it knows no Terraria.
  const struct {
    const char* what;
    const char* image_path;
    const char* title;
    std::optional<std::string> by_watcher;
    std::optional<std::string> by_capture;
  } rows[] = {
      {"native Counter-Strike 2",
       "/home/u/.local/share/Steam/steamapps/common/Counter-Strike Global Offensive/game/bin/linuxsteamrt64/cs2",
       "Counter-Strike 2", "Counter-Strike 2", "Counter-Strike 2"},
      {"a Source engine game is named by its title",
       "/home/u/.local/share/Steam/steamapps/common/Half-Life 2/hl2_linux", "Half-Life 2 - OpenGL",
       "Half-Life 2 - OpenGL", "Half-Life 2 - OpenGL"},
      {"native Team Fortress 2", "/home/u/.local/share/Steam/steamapps/common/Team Fortress 2/tf_linux64",
       "Team Fortress 2 - Vulkan", "Team Fortress 2", "Team Fortress 2"},
      {"Minecraft under java", "/usr/lib/jvm/java-17-openjdk-amd64/bin/java", "Minecraft* 1.20.4 - Singleplayer",
       "Minecraft", "Minecraft"},
      {"a Proton game shows its .exe",
       "Z:\\home\\u\\.local\\share\\Steam\\steamapps\\common\\ELDEN RING\\Game\\eldenring.exe", "ELDEN RING™",
       "ELDEN RING", "ELDEN RING"},
      {"a Proton game in capitals", "C:\\Program Files\\Cyberpunk 2077\\bin\\x64\\Cyberpunk2077.exe",
       "Cyberpunk 2077", "Cyberpunk 2077", "Cyberpunk 2077"},
      {"native Stardew Valley", "/home/u/.local/share/Steam/steamapps/common/Stardew Valley/StardewValley",
       "Stardew Valley", "Stardew Valley", "Stardew Valley"},
      {"a word of a longer program name", "/games/Terraria/Terraria.bin.x86_64", "Terraria: Dig Peon, Dig!",
       std::nullopt, "Terraria"},
      {"javaw is Minecraft whatever the title", "C:\\Program Files\\Java\\bin\\javaw.exe", "Launcher",
       "Minecraft", "Minecraft"},
  };
  for (const auto& row : rows) {
    const Seen seen = classify(row.image_path, row.title, kSmall);
    EXPECT_EQ(seen.by_watcher, row.by_watcher) << row.what;
    EXPECT_EQ(seen.by_capture, row.by_capture) << row.what;
  }
  // Every game of the watcher's table, as a Windows program run through a compatibility layer.
  for (const auto& game : kKnownGames) {
    const Seen seen = classify("Z:\\games\\" + std::string(game.executable), "Some Game", kSmall);
    EXPECT_EQ(seen.by_watcher, std::string(game.name)) << game.executable;
    EXPECT_EQ(seen.by_capture, std::string(game.name)) << game.executable;
  }
}

// A game's name counts only as a whole word of the program's name, never inside another word.
TEST(GameNames, NamesInsideOtherWordsAreNoGames) {
  const std::pair<const char*, const char*> programs[] = {
      {"/usr/local/bin/codium-insiders", "small editor"},  // "cod" inside codium
      {"/opt/vscodium-nightly/vscodium-nightly", "small editor"},
      {"/usr/bin/coder", "small tool"},
      {"C:\\Games\\xcs2.exe", "Launcher"},  // "cs2" inside a longer word
      {"/usr/bin/wowserver", "a server console"},
      {"/usr/lib/jvm/bin/java", "Main.java - my project"},  // java without Minecraft in the title
  };
  for (const auto& [path, title] : programs) {
    const Seen seen = classify(path, title, kSmall);
    EXPECT_EQ(seen.by_capture, std::nullopt) << path;
    EXPECT_EQ(seen.by_watcher, std::nullopt) << path;
  }
  // Separated by punctuation a name is a word again.
  EXPECT_EQ(classify("C:\\cod\\cod_mw.exe", "Modern Warfare", kSmall).by_watcher, "Call of Duty");
  EXPECT_EQ(classify("Z:\\bg3\\bg3_dx11.exe", "Baldur's Gate 3", kSmall).by_capture, "Baldur's Gate 3");
  // A number next to a letter ends a word too: the game's own launcher still names the game.
  EXPECT_EQ(classify("C:\\Games\\cs2launcher.exe", "Launcher", kSmall).by_watcher, "Counter-Strike 2");
}

}  // namespace
}  // namespace pelko::overlay
