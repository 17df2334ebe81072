#pragma once
// The overlay's shared state, its settings and the snapshot the overlay page renders.
//
// This is the seam the rest of the program builds against. Showing builds the "overlay" window
// through the shell when it is missing, shows it, sets the flags and emits "overlay-state";
// placing it by its corner on a monitor, keeping it out of captures and the auto-hide of
// non-interactive shows come with the overlay window itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/json_read.h"
#include "core/settings.h"
#include "discord/discord.h"
#include "platform/shell.h"
#include "replay/replay_status.h"

namespace pelko::overlay {

inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kOverlayStateEvent = "overlay-state";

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

// The overlay's registered application state (parameter "overlay" of the commands).
class OverlayShared {
 public:
  explicit OverlayShared(std::shared_ptr<discord::DiscordShared> discord);

  OverlayConfig config() const;
  void set_config(const OverlayConfig& config);
  std::string detected_game() const;
  void set_detected_game(std::string game);

  const std::shared_ptr<discord::DiscordShared> discord;
  std::atomic<std::uint64_t> show_counter{0};  // the ticket of each show's auto-hide
  std::atomic<bool> visible{false};
  std::atomic<bool> interactive{false};

 private:
  mutable std::shared_mutex config_mutex_;
  OverlayConfig config_;
  mutable std::shared_mutex game_mutex_;
  std::string detected_game_ = "Desktop";
};

// The default settings, hidden, detected game "Desktop".
std::shared_ptr<OverlayShared> new_overlay_state(std::shared_ptr<discord::DiscordShared> discord);

// A snapshot taken now. Without a registered ReplayReadout it carries the default hotkeys and
// the status of a stopped engine.
OverlayState overlay_state_snapshot(const OverlayShared& overlay, const platform::AppHandle& app);

// Sends "overlay-state" to every page; false when the shell could not send it.
bool emit_overlay_state(const platform::AppHandle& app, const OverlayState& state);

// Shows the overlay: a non-blank game name becomes the detected game (stored as given), the
// window is built when missing and shown, the flags are set and "overlay-state" is emitted.
// `near_window` names the window whose monitor is to receive the overlay (none: the primary
// monitor); it matters once the overlay is placed. A window that cannot be built is logged.
void show_overlay(OverlayShared& overlay, const platform::AppHandle& app,
                  std::optional<std::uint64_t> near_window, std::optional<std::string> game,
                  bool interactive);

// Clears both flags, hides the window when it exists and emits "overlay-state".
void hide_overlay(OverlayShared& overlay, const platform::AppHandle& app);

}  // namespace pelko::overlay
