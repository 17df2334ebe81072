#include "overlay/overlay.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "core/text.h"

namespace pelko::overlay {

namespace {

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
  desc.width = 348;
  desc.height = 456;
  desc.resizable = false;
  desc.decorations = false;
  desc.center = false;
  desc.focus = false;  // never takes the focus from the game
  desc.always_on_top = true;
  desc.skip_taskbar = true;
  desc.transparent = true;
  return desc;
}

}  // namespace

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

OverlayShared::OverlayShared(std::shared_ptr<discord::DiscordShared> discord)
    : discord(std::move(discord)) {}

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
  return std::make_shared<OverlayShared>(std::move(discord));
}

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
                  std::optional<std::uint64_t> /*near_window*/, std::optional<std::string> game,
                  bool interactive) {
  if (game && !core::is_blank(*game)) overlay.set_detected_game(std::move(*game));
  overlay.show_counter.fetch_add(1);
  auto& shell = app.shell();
  if (!shell.window_exists(kOverlayWindow)) {
    if (const auto error = shell.create_window(overlay_window_desc())) {
      spdlog::error("Failed to build the overlay window: {}", *error);
      return;
    }
  }
  shell.show_window(kOverlayWindow);
  overlay.visible.exchange(true);
  overlay.interactive.exchange(interactive);
  emit_overlay_state(app, overlay_state_snapshot(overlay, app));
}

void hide_overlay(OverlayShared& overlay, const platform::AppHandle& app) {
  overlay.visible.exchange(false);
  overlay.interactive.exchange(false);
  auto& shell = app.shell();
  if (shell.window_exists(kOverlayWindow)) shell.hide_window(kOverlayWindow);
  emit_overlay_state(app, overlay_state_snapshot(overlay, app));
}

}  // namespace pelko::overlay
