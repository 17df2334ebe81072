#pragma once
// What happens after the keyboard hook recognised a chord, and the watcher that keeps an
// ActiveGame engine on the game in front. Both run as detached tasks for the life of the
// process and find the replay manager (and the overlay) through the application's registered
// state each time they act, so they never hold it themselves.
#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "platform/desktop.h"
#include "platform/processes.h"
#include "platform/shell.h"
#include "replay/engine_parts.h"
#include "replay/hotkey.h"

namespace pelko::replay {

class InstantReplayState;

inline constexpr std::chrono::milliseconds kActiveGameCheckPeriod{1500};

// Carries out one action and turns its outcome into "replay-saved", "replay-error" or
// "recording-started". `desktop` names the foreground window for the overlay.
asio::awaitable<void> handle_hotkey_action(platform::AppHandle app, HotkeyAction action, platform::Desktop& desktop);

// Takes the actions one at a time, each finished before the next; returns when the channel is
// closed and drained.
asio::awaitable<void> run_hotkey_actions(platform::AppHandle app, std::shared_ptr<HotkeyActionChannel> actions);

// Where the watcher would move the capture: a game to bind to, or none to wait for one.
// Nothing (outer empty) when the capture already follows the right window.
std::optional<std::optional<BoundGame>> active_game_rebind_target(platform::Desktop& desktop,
                                                                   platform::Processes& processes,
                                                                   std::optional<platform::WindowHandle> bound_window);

// One check of the watcher: restarts a running ActiveGame engine (not recording) bound to the
// game in front, or without a game once the captured one is gone.
asio::awaitable<void> check_active_game(platform::AppHandle app, platform::Desktop& desktop,
                                        platform::Processes& processes);

// check_active_game at once and then every period; late checks run back to back, none skipped.
asio::awaitable<void> watch_active_game(platform::AppHandle app, std::chrono::milliseconds period = kActiveGameCheckPeriod);

// Starts the hook thread on the manager's shared settings and the two tasks. Call once, after
// the manager is registered.
void start_hotkey_tasks(const platform::AppHandle& app, InstantReplayState& state);

}  // namespace pelko::replay
