#pragma once
// The overlay's shared state, its settings and the snapshot the overlay page renders.
//
// Showing builds the "overlay" window through the shell when it is missing, places it in the
// chosen corner of the game's monitor without taking the focus, sets the flags and emits
// "overlay-state"; a non-interactive show (a toast) lets clicks through and hides itself after
// the toast time unless a later show came.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/json_read.h"
#include "core/settings.h"
#include "discord/discord.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/shell.h"
#include "replay/replay_status.h"

namespace pelko::overlay {

inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kOverlayStateEvent = "overlay-state";

// The window's size and its distance from the edges of the work area, in logical pixels (as
// many physical ones on an unscaled display).
inline constexpr int kOverlayWidth = 348;
inline constexpr int kOverlayHeight = 456;
inline constexpr int kOverlayMargin = 20;
// The work area assumed when the monitor cannot be read.
inline constexpr platform::Rect kFallbackWorkArea{0, 0, 1920, 1040};
// Toast times are kept within these bounds.
inline constexpr std::uint64_t kMinToastSecs = 3;
inline constexpr std::uint64_t kMaxToastSecs = 20;

std::uint64_t clamp_toast_secs(std::uint64_t secs);

// The top-left corner of the window in the given corner of the work area (both logical).
std::pair<int, int> overlay_position(core::OverlayCorner corner, const platform::Rect& work);

// A rectangle of physical pixels in logical ones at the given scale (2 at 200 %).
platform::Rect logical_rect(const platform::Rect& physical, int scale);

// The work area of the monitor holding most of near_window (the primary monitor when it lies on
// none, or when no window is given); the fallback area when the monitor cannot be read. In
// physical pixels, as the desktop reports it.
platform::Rect overlay_work_area(platform::Desktop& desktop, std::optional<platform::WindowHandle> near_window);

struct OverlayConfig {
  bool enabled = true;          // the game watcher shows the overlay by itself
  bool auto_arm_buffer = true;  // the game watcher starts the replay buffer for a new game
  core::OverlayCorner corner = core::OverlayCorner::TopRight;
  std::uint64_t toast_duration_secs = 6;
  bool operator==(const OverlayConfig&) const = default;
};

// Every key is required; unknown keys are ignored; the array form holds exactly four values.
void from_json(const core::Json& json, OverlayConfig& config);
void to_json(core::OrderedJson& json, const OverlayConfig& config);

// What a snapshot reads of the replay manager, registered as application state beside it so the
// overlay needs nothing of the manager's inside:
//   app.manage(std::make_shared<ReplayReadout>(ReplayReadout{
//       [state] { return state->hotkey_settings(); }, [state] { return state->status(); }}));
struct ReplayReadout {
  std::function<core::HotkeySettings()> hotkey_settings;
  std::function<replay::ReplayStatus()> status;
};

// What the game watcher asks of the replay manager, registered beside it the same way.
struct ReplayArming {
  // The capture target in force: the running engine's, else the clip profile's.
  std::function<core::CaptureTarget()> capture_target;
  // Starts the engine with a copy of the stored clip profile; throws what the start throws.
  std::function<asio::awaitable<void>()> start_with_clip_profile;
};

struct OverlayState {
  bool visible = false;
  bool interactive = false;
  std::string detected_game;
  core::HotkeySettings hotkeys;
  replay::ReplayStatus replay_status;
  discord::DiscordStatus discord;
  bool operator==(const OverlayState&) const = default;
};

void to_json(core::OrderedJson& json, const OverlayState& state);

// The overlay's registered application state (parameter "overlay" of the commands). The desktop
// answers which monitor a game is on; the clock times the auto-hide.
class OverlayShared : public std::enable_shared_from_this<OverlayShared> {
 public:
  OverlayShared(std::shared_ptr<discord::DiscordShared> discord, platform::Desktop& desktop,
                platform::Clock& clock);

  OverlayConfig config() const;
  void set_config(const OverlayConfig& config);
  std::string detected_game() const;
  void set_detected_game(std::string game);

  const std::shared_ptr<discord::DiscordShared> discord;
  std::atomic<std::uint64_t> show_counter{0};  // the ticket of each show's auto-hide
  std::atomic<bool> visible{false};
  std::atomic<bool> interactive{false};
  platform::Desktop& desktop;
  platform::Clock& clock;

  // Shows and hides run one at a time: an auto-hide holds it from its ticket test to the end of
  // its hide, so a show that arrives in between is never hidden at once.
  std::mutex& show_hide_mutex() { return show_hide_mutex_; }

 private:
  std::mutex show_hide_mutex_;
  mutable std::shared_mutex config_mutex_;
  OverlayConfig config_;
  mutable std::shared_mutex game_mutex_;
  std::string detected_game_ = "Desktop";
};

// The default settings, hidden, detected game "Desktop"; this session's desktop and the system
// clock unless others are given.
std::shared_ptr<OverlayShared> new_overlay_state(std::shared_ptr<discord::DiscordShared> discord);
std::shared_ptr<OverlayShared> new_overlay_state(std::shared_ptr<discord::DiscordShared> discord,
                                                 platform::Desktop& desktop, platform::Clock& clock);

// A snapshot taken now. Without a registered ReplayReadout it carries the default hotkeys and
// the status of a stopped engine.
OverlayState overlay_state_snapshot(const OverlayShared& overlay, const platform::AppHandle& app);

// Sends "overlay-state" to every page; false when the shell could not send it.
bool emit_overlay_state(const platform::AppHandle& app, const OverlayState& state);

// Shows the overlay: a non-blank game name becomes the detected game (stored as given), the
// window is built when missing, styled, placed in the configured corner of the work area of
// near_window's monitor (none: the primary monitor) and shown without taking the focus; the
// flags are set and "overlay-state" is emitted. A non-interactive show lets clicks through and
// arms an auto-hide after the toast time. A window that cannot be built is logged and nothing
// else changes. The work runs on the shell's window thread (at once when called there).
void show_overlay(OverlayShared& overlay, const platform::AppHandle& app,
                  std::optional<platform::WindowHandle> near_window, std::optional<std::string> game,
                  bool interactive);

// Clears both flags, hides (unmaps, never closes) the window when it exists and emits
// "overlay-state". Runs on the shell's window thread like show_overlay.
void hide_overlay(OverlayShared& overlay, const platform::AppHandle& app);

// Waits until `deadline` on the overlay's clock, then hides the overlay when no show came since
// the one whose ticket this is and the overlay is not interactive.
asio::awaitable<void> overlay_auto_hide_task(platform::AppHandle app, std::shared_ptr<OverlayShared> overlay,
                                             std::uint64_t ticket, platform::Clock::time_point deadline);

// Waits on the given clock from a runtime task: a timer wait on the system clock; a clock that
// moves only when told to (tests) is waited for on a blocking thread.
asio::awaitable<void> wait_until(platform::Clock& clock, platform::Clock::time_point deadline);

}  // namespace pelko::overlay
