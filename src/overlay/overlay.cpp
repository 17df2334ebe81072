/*
 * Puts the in-game overlay on screen and takes it off again, and keeps the settings and state its
 * page renders. Shows and hides are queued to the window thread and serialized there by one mutex;
 * each changes the window first or the flags first, then emits a snapshot that already carries the
 * new flags. A successful show takes a ticket from a shared counter, and a toast's detached timer
 * hides the window only if its ticket is still the latest. Settings and the detected game sit
 * behind their own locks and are handed out as copies.
 */
#include "overlay/overlay.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "core/text.h"
#include "platform/runtime.h"

namespace pelko::overlay {

namespace {

// The table is built once, on first use, and shared by every later read. A new setting needs an
// entry here and in to_json, or a written configuration could not be read back.
const std::vector<core::FieldReader<OverlayConfig>>& config_fields() {
  using C = OverlayConfig;
  static const std::vector<core::FieldReader<C>> fields = {
      {"enabled", true, [](const core::Json& j, C& c) { c.enabled = core::read_bool(j); }},
      {"auto_arm_buffer", true,
       [](const core::Json& j, C& c) { c.auto_arm_buffer = core::read_bool(j); }},
      {"corner", true, [](const core::Json& j, C& c) { c.corner = j.get<core::OverlayCorner>(); }},
      {"toast_duration_secs", true,
       [](const core::Json& j, C& c) { c.toast_duration_secs = core::read_u64(j); }},
  };
  return fields;
}

platform::WindowDesc overlay_window_desc() {
  platform::WindowDesc desc;
  desc.label = std::string(kOverlayWindow);
  desc.url = "overlay.html";
  desc.title = "Pelko Overlay";
  // These must be the sizes overlay_position subtracts, or the right and bottom corners would miss
  // their margin.
  desc.width = kOverlayWidth;
  desc.height = kOverlayHeight;
  desc.resizable = false;
  desc.decorations = false;
  desc.visible = false;  // every show places it first
  desc.center = false;
  desc.focus = false;  // never takes the focus from the game
  desc.always_on_top = true;
  desc.skip_taskbar = true;
  desc.transparent = true;
  return desc;
}

// Expects the caller to hold show_hide_mutex. With no window built yet it still clears the flags
// and emits, so the page hears of every hide, even a repeated one.
void hide_now(OverlayShared& overlay, const platform::AppHandle& app) {
  overlay.visible.exchange(false);
  overlay.interactive.exchange(false);
  auto& shell = app.shell();
  if (shell.window_exists(kOverlayWindow)) {
    shell.set_ignore_cursor_events(kOverlayWindow, true);
    shell.hide_window(kOverlayWindow);
  }
  emit_overlay_state(app, overlay_state_snapshot(overlay, app));
}

// Runs on the window thread with show_hide_mutex held. An early return on a failed build leaves
// flags and ticket alone, so a pending auto-hide stays valid.
void show_now(OverlayShared& overlay, const platform::AppHandle& app,
              std::optional<platform::WindowHandle> near_window, std::optional<std::string> game,
              bool interactive) {
  // Stored before the window is built, so the name is kept even if the build fails.
  if (game && !core::is_blank(*game)) overlay.set_detected_game(std::move(*game));
  auto& shell = app.shell();
  if (!shell.window_exists(kOverlayWindow)) {
    if (const auto error = shell.create_window(overlay_window_desc())) {
      spdlog::error("Failed to build overlay window on demand: {}", *error);
      return;
    }
    shell.apply_overlay_styles(kOverlayWindow);
    shell.set_ignore_cursor_events(kOverlayWindow, true);
    spdlog::info("In-game overlay window initialized on demand");
  }
  shell.apply_overlay_styles(kOverlayWindow);
  // One copy serves both the corner and the toast time, so a settings change midway cannot mix old
  // and new values.
  const OverlayConfig config = overlay.config();
  // The window keeps its logical size on a scaled display, and so does its margin.
  const int scale = shell.window_scale(kOverlayWindow);
  const auto [x, y] =
      overlay_position(config.corner, logical_rect(overlay_work_area(overlay.desktop, near_window), scale));
  // Set before the window appears, so a toast does not catch a click meant for the game.
  shell.set_ignore_cursor_events(kOverlayWindow, !interactive);
  shell.show_window_at(kOverlayWindow, x, y, kOverlayWidth, kOverlayHeight);
  overlay.visible.exchange(true);
  overlay.interactive.exchange(interactive);
  // Interactive shows take a ticket too, which cancels the auto-hide of an earlier toast. If that
  // toast held 4, the counter is now 5 and its timer does nothing.
  const std::uint64_t ticket = overlay.show_counter.fetch_add(1) + 1;
  emit_overlay_state(app, overlay_state_snapshot(overlay, app));
  if (!interactive) {
    // Clamped again because set_config stores whatever it is given: 0 waits 3 s, 60 waits 20 s.
    const auto deadline = overlay.clock.now() + std::chrono::seconds(clamp_toast_secs(config.toast_duration_secs));
    platform::spawn_detached(overlay_auto_hide_task(app, overlay.shared_from_this(), ticket, deadline));
  }
}

}  // namespace

std::uint64_t clamp_toast_secs(std::uint64_t secs) { return std::clamp(secs, kMinToastSecs, kMaxToastSecs); }

// On the fallback area of 1920 by 1040, TopRight gives x = 1920 - 368 = 1552 and y = 20, and
// BottomRight gives y = 1040 - 476 = 564.
std::pair<int, int> overlay_position(core::OverlayCorner corner, const platform::Rect& work) {
  switch (corner) {
    case core::OverlayCorner::TopLeft:
      return {work.left + kOverlayMargin, work.top + kOverlayMargin};
    case core::OverlayCorner::BottomRight:
      return {work.right - (kOverlayWidth + kOverlayMargin), work.bottom - (kOverlayHeight + kOverlayMargin)};
    case core::OverlayCorner::TopRight:
      break;
  }
  return {work.right - (kOverlayWidth + kOverlayMargin), work.top + kOverlayMargin};
}

// Integer division truncates towards zero, so negative values need their own branch to round down.
// At scale 2 a left edge of -1921 becomes -960 and a right edge of -1 becomes -1, both inside the
// physical area.
platform::Rect logical_rect(const platform::Rect& physical, int scale) {
  if (scale <= 1) return physical;
  // Rounded towards the rectangle's inside, also left of and above the primary monitor.
  const auto down = [scale](std::int32_t v) { return v >= 0 ? v / scale : -((-v + scale - 1) / scale); };
  const auto up = [&](std::int32_t v) { return -down(-v); };
  return {up(physical.left), up(physical.top), down(physical.right), down(physical.bottom)};
}

// A zero handle counts as no window. An empty or inverted work area is treated like an unreadable
// monitor, since no corner could be placed in it.
platform::Rect overlay_work_area(platform::Desktop& desktop, std::optional<platform::WindowHandle> near_window) {
  const auto monitor = near_window && *near_window != 0 ? desktop.monitor_from_window(*near_window)
                                                         : desktop.monitor_at_point(0, 0);
  const auto info = monitor ? desktop.monitor_info(*monitor) : std::nullopt;
  if (!info || info->work.width() <= 0 || info->work.height() <= 0) return kFallbackWorkArea;
  return info->work;
}

// Reads into a local first, so a read that throws leaves the caller's configuration untouched.
void from_json(const core::Json& json, OverlayConfig& config) {
  OverlayConfig read;
  core::read_record<OverlayConfig>(json, read, config_fields(), "struct OverlayConfig",
                                  config_fields().size());
  config = read;
}

void to_json(core::OrderedJson& json, const OverlayConfig& config) {
  json = core::OrderedJson{
      {"enabled", config.enabled},
      {"auto_arm_buffer", config.auto_arm_buffer},
      {"corner", config.corner},
      {"toast_duration_secs", config.toast_duration_secs},
  };
}

void to_json(core::OrderedJson& json, const OverlayState& state) {
  json = core::OrderedJson{
      {"visible", state.visible},
      {"interactive", state.interactive},
      {"detected_game", state.detected_game},
      {"hotkeys", state.hotkeys},
      {"replay_status", state.replay_status},
      {"discord", state.discord},
  };
}

// The desktop and clock are kept by reference and must outlive this object, including any
// auto-hide task still holding it.
OverlayShared::OverlayShared(std::shared_ptr<discord::DiscordShared> discord, platform::Desktop& desktop,
                             platform::Clock& clock)
    : discord(std::move(discord)), desktop(desktop), clock(clock) {}

OverlayConfig OverlayShared::config() const {
  std::shared_lock lock(config_mutex_);
  return config_;
}

void OverlayShared::set_config(const OverlayConfig& config) {
  std::unique_lock lock(config_mutex_);
  config_ = config;
}

std::string OverlayShared::detected_game() const {
  std::shared_lock lock(game_mutex_);
  return detected_game_;
}

void OverlayShared::set_detected_game(std::string game) {
  std::unique_lock lock(game_mutex_);
  detected_game_ = std::move(game);
}

std::shared_ptr<OverlayShared> new_overlay_state(std::shared_ptr<discord::DiscordShared> discord) {
  return new_overlay_state(std::move(discord), platform::system_desktop(), platform::system_clock());
}

// Shared ownership is required: show_overlay and hide_overlay call shared_from_this, which throws
// on an object no shared_ptr owns.
std::shared_ptr<OverlayShared> new_overlay_state(std::shared_ptr<discord::DiscordShared> discord,
                                                 platform::Desktop& desktop, platform::Clock& clock) {
  return std::make_shared<OverlayShared>(std::move(discord), desktop, clock);
}

// The game is read first because the Discord status is computed for that same name. Each part is
// read separately, without show_hide_mutex, which the show and hide paths already hold when they
// call this.
OverlayState overlay_state_snapshot(const OverlayShared& overlay, const platform::AppHandle& app) {
  OverlayState state;
  state.detected_game = overlay.detected_game();
  state.visible = overlay.visible.load();
  state.interactive = overlay.interactive.load();
  if (const auto replay = app.try_state<ReplayReadout>()) {
    state.hotkeys = replay->hotkey_settings();
    state.replay_status = replay->status();
  }
  state.discord = discord::discord_status_snapshot(*overlay.discord, state.detected_game);
  return state;
}

bool emit_overlay_state(const platform::AppHandle& app, const OverlayState& state) {
  return app.emit_json(kOverlayStateEvent, core::OrderedJson(state));
}

void show_overlay(OverlayShared& overlay, const platform::AppHandle& app,
                  std::optional<platform::WindowHandle> near_window, std::optional<std::string> game,
                  bool interactive) {
  // The lambda owns the state and the name because it may run after the caller has returned. The
  // mutex is not recursive and the work can run at once, so a caller on the window thread must not
  // hold it.
  app.shell().run_on_window_thread([overlay = overlay.shared_from_this(), app, near_window,
                                    game = std::move(game), interactive]() mutable {
    std::lock_guard lock(overlay->show_hide_mutex());
    show_now(*overlay, app, near_window, std::move(game), interactive);
  });
}

void hide_overlay(OverlayShared& overlay, const platform::AppHandle& app) {
  app.shell().run_on_window_thread([overlay = overlay.shared_from_this(), app] {
    std::lock_guard lock(overlay->show_hide_mutex());
    hide_now(*overlay, app);
  });
}

asio::awaitable<void> wait_until(platform::Clock& clock, platform::Clock::time_point deadline) {
  // The clock is recognised by address, so another Clock object takes the blocking path, which
  // keeps a thread busy until the deadline. That clock must outlive the wait.
  if (&clock == &platform::system_clock()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  } else {
    co_await platform::run_blocking([&clock, deadline] { clock.sleep_until(deadline); });
  }
}

// Parameters are taken by value because the detached coroutine outlives the show that started it.
asio::awaitable<void> overlay_auto_hide_task(platform::AppHandle app, std::shared_ptr<OverlayShared> overlay,
                                             std::uint64_t ticket, platform::Clock::time_point deadline) {
  co_await wait_until(overlay->clock, deadline);
  app.shell().run_on_window_thread([overlay, app, ticket] {
    std::lock_guard lock(overlay->show_hide_mutex());
    // Tested on the window thread under the mutex, not right after the wait, since a new show may
    // run between the two.
    if (overlay->show_counter.load() == ticket && !overlay->interactive.load()) hide_now(*overlay, app);
  });
}

}  // namespace pelko::overlay
