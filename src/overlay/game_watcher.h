#pragma once
// The foreground-game watcher: every few seconds it looks at the window in front and, when a new
// game comes to the front, names it, tells the Discord presence, arms the replay buffer when the
// settings ask for it and shows the overlay as a toast over the game.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/settings.h"
#include "overlay/overlay.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/processes.h"
#include "platform/shell.h"

namespace pelko::overlay {

struct KnownGame {
  std::string_view executable;
  std::string_view name;
};

// Programs that are never games, and the games the watcher knows by their program; both by the
// lower-cased Windows file name. The Linux names beside them, and how names compare, are shared
// with the capture's window classification (replay/capture/game_names.h).
extern const std::array<std::string_view, 23> kSkippedExecutables;
extern const std::array<KnownGame, 23> kKnownGames;

inline constexpr std::chrono::milliseconds kWatcherFirstWait{800};
inline constexpr std::chrono::milliseconds kWatcherEnabledPeriod{1400};
inline constexpr std::chrono::milliseconds kWatcherDisabledPeriod{2500};

// The game a foreground window belongs to, or none. `executable` is the lower-cased program file
// name (empty when it cannot be read); `target` is the capture target in force, whose window
// title admits any window containing it.
std::optional<std::string> classify_foreground_window(platform::Desktop& desktop, platform::WindowHandle window,
                                                      std::string_view executable,
                                                      const core::CaptureTarget& target);

class GameWatcher {
 public:
  GameWatcher(platform::AppHandle app, std::shared_ptr<OverlayShared> overlay, platform::Desktop& desktop,
              platform::Processes& processes);

  // Takes this process's id; called once before the first check.
  void begin();
  // One look at the foreground window with the tick's copy of the settings. Does nothing past the
  // foreground query while the same window stays in front.
  asio::awaitable<void> check(OverlayConfig config);

 private:
  asio::awaitable<void> new_game(std::uint32_t pid, platform::WindowHandle window, std::string name,
                                 const OverlayConfig& config);

  platform::AppHandle app_;
  std::shared_ptr<OverlayShared> overlay_;
  platform::Desktop& desktop_;
  platform::Processes& processes_;
  std::uint32_t own_pid_ = 0;
  platform::WindowHandle last_window_ = 0;
  std::uint32_t last_game_pid_ = 0;
};

// The task body: waits 0.8 s, then ticks forever: 1.4 s and a check while the overlay is
// enabled, 2.5 s and nothing while it is disabled. Waits are measured on `clock`.
asio::awaitable<void> game_watcher_loop(GameWatcher watcher, std::shared_ptr<OverlayShared> overlay,
                                        platform::Clock& clock, platform::Clock::time_point started);

// Starts the watcher as a detached task and returns at once.
void spawn_game_watcher(const platform::AppHandle& app, std::shared_ptr<OverlayShared> overlay);
void spawn_game_watcher(const platform::AppHandle& app, std::shared_ptr<OverlayShared> overlay,
                        platform::Desktop& desktop, platform::Processes& processes, platform::Clock& clock);

}  // namespace pelko::overlay
