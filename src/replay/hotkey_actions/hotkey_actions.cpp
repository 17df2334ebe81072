/*
 * Carries out the actions the keyboard hook sends and keeps the capture on the game in front.
 * start_hotkey_tasks joins the hook thread to a new channel and spawns two loops: one takes
 * actions from the channel, the other checks the foreground window periodically. An action ends as
 * an event to the application, while a check may end in rebind, which stops the engine and starts
 * it again with the same configuration. Both loops catch what a single round throws, so they go on
 * with the next.
 */
#include "replay/hotkey_actions/hotkey_actions.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "core/json_read.h"
#include "overlay/overlay.h"
#include "platform/runtime.h"
#include "replay/capture/game_windows.h"
#include "replay/replay_manager.h"

namespace pelko::replay {
namespace {

// Engine calls are created outside co_await expressions and handed over as named values:
// g++ 12 mishandles temporaries there.

asio::awaitable<void> announce_path(const platform::AppHandle& app, asio::awaitable<std::filesystem::path> operation) {
  // Only ReplayError becomes an event here; other exceptions pass through to the loop in
  // run_hotkey_actions, which logs them.
  std::optional<std::string> error;
  try {
    const std::filesystem::path saved = co_await std::move(operation);
    app.emit_json("replay-saved", core::Json(path_text(saved)));
    co_return;
  } catch (const ReplayError& e) {
    error = e.text();
  }
  app.emit_json("replay-error", core::Json(*error));
}

// Decides from the status at this moment. Stopping yields a file and so reports through
// announce_path; starting yields none and reports with a null payload.
asio::awaitable<void> toggle_recording(const platform::AppHandle& app, InstantReplayState& state) {
  if (state.status().recording_active) {
    auto stopping = state.stop_recording();
    co_await announce_path(app, std::move(stopping));
    co_return;
  }
  std::optional<std::string> error;
  try {
    auto starting = state.start_recording(state.record_profile());
    co_await std::move(starting);
    app.emit_json("recording-started", core::Json(nullptr));
    co_return;
  } catch (const ReplayError& e) {
    error = e.text();
  }
  app.emit_json("replay-error", core::Json(*error));
}

void toggle_overlay(const platform::AppHandle& app, platform::Desktop& desktop) {
  auto overlay = app.try_state<overlay::OverlayShared>();
  if (!overlay) return;
  // Hides only an overlay that is both visible and interactive. One that is visible but not
  // interactive is shown again as interactive.
  if (overlay->visible.load() && overlay->interactive.load()) {
    overlay::hide_overlay(*overlay, app);
    return;
  }
  // Read before show_overlay runs, so showing the overlay cannot change which window is named. A
  // zero handle is passed on as no window.
  std::optional<std::uint64_t> foreground;
  if (auto window = desktop.foreground_window(); window != 0) foreground = window;
  overlay::show_overlay(*overlay, app, foreground, std::nullopt, true);
}

// Clears the rebind flag however the rebind ends.
struct RebindClaim {
  std::atomic<bool>& flag;
  ~RebindClaim() { flag.store(false); }
};

// Stop, then start on the new target, then fall back to waiting without a game. The flag admits
// one rebind at a time, and a second caller leaves at once without touching it.
asio::awaitable<void> rebind(InstantReplayState& state, std::optional<BoundGame> game) {
  bool idle = false;
  if (!state.rebind_in_progress().compare_exchange_strong(idle, true)) co_return;
  // Created only after the exchange succeeded; made earlier, a losing caller would clear the
  // winner's flag on its way out.
  RebindClaim claim{state.rebind_in_progress()};
  // Asked again after the claim, because the capture found by check_active_game may have ended in
  // between.
  auto capture = state.active_game_capture();
  if (!capture) co_return;

  // A failed stop does not end the rebind: the start below is tried regardless and reports its own
  // error.
  try {
    auto stopping = state.stop();
    co_await std::move(stopping);
  } catch (const ReplayError&) {
  }
  // The text is carried out of the handler because C++ forbids co_await inside a catch block, and
  // the fallback has to await.
  std::optional<std::string> error;
  try {
    auto starting = state.start(capture->config, std::move(game), false);
    co_await std::move(starting);
    co_return;
  } catch (const ReplayError& e) {
    error = e.text();
  }
  spdlog::warn("Active-game rebind failed ({}); retrying standby fallback", *error);
  try {
    // Without a game an ActiveGame capture waits for one by itself.
    auto standby = state.start(capture->config, std::nullopt, false);
    co_await std::move(standby);
  } catch (const ReplayError&) {
  }
}

}  // namespace

// The handle and the action are taken by value so that they live in the coroutine frame across
// suspensions. The helpers take references into this frame, which is sound because each is awaited
// here before it ends.
asio::awaitable<void> handle_hotkey_action(platform::AppHandle app, HotkeyAction action, platform::Desktop& desktop) {
  auto state = app.try_state<InstantReplayState>();
  if (!state) {
    spdlog::warn("hotkey ignored: the replay manager is not ready yet");
    co_return;
  }
  if (const auto* save = std::get_if<SaveClip>(&action)) {
    auto saving = state->save_clip(save->duration_secs);
    co_await announce_path(app, std::move(saving));
  } else if (std::holds_alternative<ToggleRecording>(action)) {
    co_await toggle_recording(app, *state);
  } else {
    toggle_overlay(app, desktop);
  }
}

asio::awaitable<void> run_hotkey_actions(platform::AppHandle app, std::shared_ptr<HotkeyActionChannel> actions) {
  while (auto action = co_await actions->async_recv()) {
    try {
      auto handling = handle_hotkey_action(app, *action, platform::system_desktop());
      co_await std::move(handling);
    } catch (const std::exception& e) {
      // The task lives as long as the program: one failed action must not end it.
      spdlog::error("hotkey action failed: {}", e.what());
    }
  }
}

// The outer optional says whether to move, the inner one where to. A game in front that is not the
// bound window gives that game. Any other window in front, such as a browser, changes nothing
// while the bound window exists; once it is gone, the result is an engaged outer with an empty
// inner.
std::optional<std::optional<BoundGame>> active_game_rebind_target(platform::Desktop& desktop,
                                                                   platform::Processes& processes,
                                                                   std::optional<platform::WindowHandle> bound_window) {
  const platform::WindowHandle foreground = desktop.foreground_window();
  if (auto name = capture::classify_game_window(desktop, processes, foreground)) {
    if (bound_window == foreground) return std::nullopt;
    return std::optional<BoundGame>(BoundGame{foreground, std::move(*name)});
  }
  // A capture already waiting without a window is not "gone", so it is not restarted at every
  // check.
  const bool bound_game_gone = bound_window && (*bound_window == 0 || !desktop.is_window(*bound_window));
  if (bound_game_gone) return std::optional<BoundGame>();
  return std::nullopt;
}

asio::awaitable<void> check_active_game(platform::AppHandle app, platform::Desktop& desktop,
                                        platform::Processes& processes) {
  auto state = app.try_state<InstantReplayState>();
  if (!state) co_return;
  auto capture = state->active_game_capture();
  if (!capture) co_return;
  auto target = active_game_rebind_target(desktop, processes, capture->game_window);
  if (!target) co_return;
  co_await rebind(*state, std::move(*target));
}

asio::awaitable<void> watch_active_game(platform::AppHandle app, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    // Advances from the planned time, not from now, so the rhythm does not drift. With 1,500 ms, a
    // first check that takes 4 s finds the times 1.5 s and 3 s already past and runs both at once.
    due += period;
    try {
      auto checking = check_active_game(app, platform::system_desktop(), platform::system_processes());
      co_await std::move(checking);
    } catch (const std::exception& e) {
      spdlog::error("active-game check failed: {}", e.what());
    }
  }
}

// The hook keeps the channel of the first call. A second call would start a reader on a channel
// the hook never sends to, and a second watcher.
void start_hotkey_tasks(const platform::AppHandle& app, InstantReplayState& state) {
  auto actions = std::make_shared<HotkeyActionChannel>();
  start_hotkey_thread(state.shared_hotkeys(), actions);
  platform::spawn_detached(run_hotkey_actions(app, actions));
  platform::spawn_detached(watch_active_game(app));
}

}  // namespace pelko::replay
