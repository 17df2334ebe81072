/*
 * Polls the foreground window, decides whether it is a game, and on a new game starts the replay
 * buffer if configured, passes the name to Discord and shows the overlay. A detached coroutine
 * owns the watcher and runs one check at a time, so its remembered window and process need no
 * lock. The window handle filters out repeated polls of the same window, while the process ID
 * keeps one game from being announced again when focus moves between its windows.
 */
#include "overlay/game_watcher.h"

#include <chrono>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "discord/discord.h"
#include "platform/runtime.h"
#include "replay/capture/game_names.h"
#include "replay/capture/game_windows.h"

namespace pelko::overlay {

const std::array<std::string_view, 23> kSkippedExecutables = {
    "cmd.exe",          "pwsh.exe",           "code.exe",           "brave.exe",
    "opera.exe",        "obs64.exe",          "devenv.exe",         "chrome.exe",
    "msedge.exe",       "taskmgr.exe",        "firefox.exe",        "discord.exe",
    "spotify.exe",      "notepad.exe",        "explorer.exe",       "searchhost.exe",
    "powershell.exe",   "msedgewebview2.exe", "steamwebhelper.exe", "windowsterminal.exe",
    "shellexperiencehost.exe", "applicationframehost.exe", "startmenuexperiencehost.exe",
};

// Searched from the top, and the first matching row gives the name. Several executables may share
// one name, as the two Minecraft rows do.
const std::array<KnownGame, 23> kKnownGames = {{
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
}};

namespace {

std::optional<std::string> known_game(std::string_view executable, std::string_view title) {
  for (const auto& row : kKnownGames) {
    if (capture::program_matches_row(executable, row.executable)) return std::string(row.name);
  }
  return capture::linux_game_name(executable, title);
}

// Compares sizes only, not positions. On a 1920x1080 monitor a 1920x1080 window passes and so does
// a larger one, but 1920x1040 fails. A window with no monitor of its own is measured against the
// one at the desktop's origin, and a missing rectangle or an empty monitor counts as not covering.
bool covers_its_monitor(platform::Desktop& desktop, platform::WindowHandle window) {
  const auto rect = desktop.window_rect(window);
  if (!rect) return false;
  auto monitor = desktop.monitor_from_window(window);
  if (!monitor) monitor = desktop.monitor_at_point(0, 0);
  const auto info = monitor ? desktop.monitor_info(*monitor) : std::nullopt;
  if (!info) return false;
  const auto width = info->monitor.width(), height = info->monitor.height();
  return width > 0 && height > 0 && rect->width() >= width && rect->height() >= height;
}

}  // namespace

// Returns the name to show, or none when the window is not taken for a game. The order of the
// tests matters: the user's chosen title comes first, then the skip list, then known names, and
// last the full-monitor guess. The skip list has to precede that guess, or a full-screen browser
// would pass as a game.
std::optional<std::string> classify_foreground_window(platform::Desktop& desktop, platform::WindowHandle window,
                                                      std::string_view executable,
                                                      const core::CaptureTarget& target) {
  const std::string title(core::trim_white_space(core::lossy_utf8(desktop.window_title(window))));
  if (title.empty()) return std::nullopt;
  // A case-insensitive substring match, so a target of "notepad" accepts "Untitled - Notepad"
  // although notepad.exe is on the skip list. The window's whole title is returned, not the
  // target's text.
  if (const auto* by_title = std::get_if<core::CaptureTarget::WindowByTitle>(&target.kind);
      by_title && !by_title->title.empty() &&
      core::lower_case(title).find(core::lower_case(by_title->title)) != std::string::npos) {
    return title;
  }
  if (capture::is_never_a_game(executable, kSkippedExecutables)) return std::nullopt;
  if (auto name = known_game(executable, title)) return name;
  if (covers_its_monitor(desktop, window)) return title;
  return std::nullopt;
}

GameWatcher::GameWatcher(platform::AppHandle app, std::shared_ptr<OverlayShared> overlay,
                         platform::Desktop& desktop, platform::Processes& processes)
    : app_(std::move(app)), overlay_(std::move(overlay)), desktop_(desktop), processes_(processes) {}

// Forgets the last window and game, so the next check looks at whatever is in front as new.
void GameWatcher::begin() {
  own_pid_ = processes_.current_pid();
  last_window_ = 0;
  last_game_pid_ = 0;
}

asio::awaitable<void> GameWatcher::check(OverlayConfig config) {
  const platform::WindowHandle window = desktop_.foreground_window();
  if (window == 0 || window == last_window_) co_return;
  // Stored before the process is examined, so a window that is rejected below is not examined
  // again on each poll. A title that changes while the window stays in front is therefore not
  // noticed until focus leaves and returns.
  last_window_ = window;
  const std::uint32_t pid = desktop_.window_pid(window);
  // Our own windows leave last_game_pid alone: game, our window, game is still one game.
  if (pid == 0 || pid == own_pid_) co_return;

  // Stays at its default when no capture target is available.
  core::CaptureTarget target;
  if (const auto arming = app_.try_state<ReplayArming>(); arming && arming->capture_target) {
    target = arming->capture_target();
  }
  const std::string executable = capture::process_exe_name(processes_, pid).value_or("");
  auto game = classify_foreground_window(desktop_, window, executable, target);
  if (!game) {
    // Another program's non-game window ends the game's turn: game, browser, game announces the
    // game twice.
    last_game_pid_ = 0;
    co_return;
  }
  // A different window of the game already announced, or a return to it from one of our own
  // windows.
  if (pid == last_game_pid_) co_return;
  co_await new_game(pid, window, std::move(*game), config);
}

// config refers to the copy held by check(), which stays alive because check() awaits this
// coroutine.
asio::awaitable<void> GameWatcher::new_game(std::uint32_t pid, platform::WindowHandle window, std::string name,
                                            const OverlayConfig& config) {
  // Set first, so a failure below is not retried while this game stays in front.
  last_game_pid_ = pid;
  if (config.auto_arm_buffer) {
    const auto readout = app_.try_state<ReplayReadout>();
    const auto arming = app_.try_state<ReplayArming>();
    // A buffer that is already running is left as it is; the game is still announced below.
    if (readout && arming && arming->start_with_clip_profile && !readout->status().running) {
      try {
        const auto began = std::chrono::steady_clock::now();
        auto starting = arming->start_with_clip_profile();
        co_await std::move(starting);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        spdlog::info("Replay buffer armed for {} in {} ms", name, took.count());
      } catch (const std::exception&) {
        // A failed start leaves the engine stopped; the overlay still names the game.
      }
    }
  }
  discord::discord_set_detected_game(*overlay_->discord, name);
  // Comes last because it moves name away, which the log line and the Discord call still need.
  show_overlay(*overlay_, app_, window, std::move(name), false);
}

asio::awaitable<void> game_watcher_loop(GameWatcher watcher, std::shared_ptr<OverlayShared> overlay,
                                        platform::Clock& clock, platform::Clock::time_point started) {
  co_await wait_until(clock, started + kWatcherFirstWait);
  watcher.begin();
  for (;;) {
    // Read afresh each round but before the wait, so a setting changed during the wait takes
    // effect one round later. While the overlay is disabled, the loop only waits and reads the
    // settings again.
    const OverlayConfig config = overlay->config();
    if (!config.enabled) {
      co_await wait_until(clock, clock.now() + kWatcherDisabledPeriod);
      continue;
    }
    co_await wait_until(clock, clock.now() + kWatcherEnabledPeriod);
    auto checking = watcher.check(config);
    co_await std::move(checking);
  }
}

void spawn_game_watcher(const platform::AppHandle& app, std::shared_ptr<OverlayShared> overlay) {
  spawn_game_watcher(app, std::move(overlay), platform::system_desktop(), platform::system_processes(),
                     platform::system_clock());
}

// The loop has no exit of its own and keeps references to desktop, processes and clock, so these
// must outlive it.
void spawn_game_watcher(const platform::AppHandle& app, std::shared_ptr<OverlayShared> overlay,
                        platform::Desktop& desktop, platform::Processes& processes, platform::Clock& clock) {
  // Copies overlay, since the next statement moves it into the loop.
  GameWatcher watcher(app, overlay, desktop, processes);
  // The start time is read here, so the first wait counts from the spawn, not from when the
  // coroutine first gets to run.
  platform::spawn_detached(game_watcher_loop(std::move(watcher), std::move(overlay), clock, clock.now()));
}

}  // namespace pelko::overlay
