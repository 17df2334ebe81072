#include "app/startup.h"

#include <spdlog/spdlog.h>

#include <charconv>

#include "discord/discord.h"
#include "overlay/game_watcher.h"
#include "replay/clip_chime.h"
#include "replay/hotkey_actions/hotkey_actions.h"
#include "replay/replay_manager.h"
#include "replay/system_parts/system_engine_parts.h"
#include "platform/environment.h"
#include "platform/runtime.h"
#include "social/local_backend.h"
#include "updater/install_location.h"

namespace pelko::app {
namespace {

// A splash or installer that cannot be built would leave a process without any visible window;
// the main window is shown instead, so the user can still reach the program (and close it).
void open_first_window(const platform::AppHandle& app, const platform::WindowDesc& desc) {
  if (auto error = app.shell().create_window(desc)) {
    spdlog::error("the \"{}\" window could not be built: {}; showing the main window instead", desc.label, *error);
    app.shell().show_window("main");
    app.shell().focus_window("main");
  }
}

// The splash and the installer: fixed-size, frameless, centred.
platform::WindowDesc fixed_page_window(std::string label, std::string url, std::string title, int width, int height) {
  platform::WindowDesc desc;
  desc.label = std::move(label);
  desc.url = std::move(url);
  desc.title = std::move(title);
  desc.width = width;
  desc.height = height;
  desc.resizable = false;
  desc.decorations = false;
  desc.center = true;
  return desc;
}

}  // namespace

platform::WindowDesc updater_window_desc() {
  platform::WindowDesc desc = fixed_page_window("updater", "updater.html", "Pelko", 340, 390);
  desc.always_on_top = true;
  return desc;
}

platform::WindowDesc installer_window_desc() {
  return fixed_page_window("installer", "installer.html", "Install Pelko", 476, 596);
}

std::shared_ptr<overlay::OverlayShared> register_state_objects(const platform::AppHandle& app,
                                                               std::shared_ptr<replay::EngineParts> parts) {
  auto discord = discord::start_discord_rpc();
  auto overlay = overlay::new_overlay_state(discord);

  replay::ReplayServices services;
  services.parts = std::move(parts);
  services.set_replay_mode = [discord](const replay::ReplayActivity& activity) {
    discord::discord_set_replay_mode(*discord, activity.active, activity.recording, activity.game, activity.specs);
  };
  services.foreground_game = replay::foreground_game;
  services.clip_saved_chime = [] {
    if (replay::clip_sound_enabled()) replay::play_clip_chime();
  };
  auto state = std::make_shared<replay::InstantReplayState>(app, std::move(services));
  app.manage(state);
  app.manage(std::make_shared<overlay::ReplayReadout>(
      overlay::ReplayReadout{[state] { return state->hotkey_settings(); }, [state] { return state->status(); }}));
  app.manage(std::make_shared<overlay::ReplayArming>(overlay::ReplayArming{
      [state] { return state->current_config(); },
      [state]() -> asio::awaitable<void> {
        auto starting = state->start(state->clip_profile(), std::nullopt, false);
        co_await std::move(starting);
      },
  }));
  app.manage(overlay);
  // After the registration: the tasks look the manager up whenever they act.
  replay::start_hotkey_tasks(app, *state);
  return overlay;
}

namespace {

// A run under test automation may stand in for Discord's web and API sites on a loopback port
// (`PELKO_DISCORD_LOOPBACK_PORT`); nothing else can move them, and never off this machine.
void use_test_discord_services(discord::DiscordShared& discord) {
  if (platform::environment_variable("PELKO_TEST_AUTOMATION") != "1") return;
  const auto port = platform::environment_variable("PELKO_DISCORD_LOOPBACK_PORT");
  if (!port) return;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
  if (error != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) {
    spdlog::warn("PELKO_DISCORD_LOOPBACK_PORT is not a port: {}", *port);
    return;
  }
  discord.use_loopback_services(static_cast<std::uint16_t>(value));
}

}  // namespace

void setup(const platform::AppHandle& app, updater::LaunchMode mode) {
  using updater::LaunchMode;
  // The state every command and task reaches, in every mode that gets here (the installer too).
  auto overlay = register_state_objects(app, replay::system_engine_parts());
  use_test_discord_services(*overlay->discord);
  // The main page asks for its social backend's address first thing; the installer has no use for it.
  if (mode != LaunchMode::Setup && social::build_uses_local_backend()) {
    app.manage(social::LocalBackend::start(updater::install_dir()));
  }

  switch (mode) {
    case LaunchMode::SkipUpdate:
      overlay::spawn_game_watcher(app, overlay);
      if (app.shell().window_exists("main")) {
        app.shell().show_window("main");
        app.shell().focus_window("main");
      }
      break;
    case LaunchMode::Setup:
      open_first_window(app, installer_window_desc());
      break;
    case LaunchMode::Normal:
      overlay::spawn_game_watcher(app, overlay);
      open_first_window(app, updater_window_desc());
      break;
    case LaunchMode::Uninstall:
      break;  // never builds the application
  }
}

void stop_engine_before_exit(const platform::AppHandle& app) {
  auto replay = app.try_state<replay::InstantReplayState>();
  if (!replay || !replay->status().running) return;
  try {
    platform::block_on(replay->stop());
  } catch (const std::exception& e) {
    spdlog::error("stopping the replay engine at exit failed: {}", e.what());
  }
}

void stop_social_backend_before_exit(const platform::AppHandle& app) {
  if (auto backend = app.try_state<social::LocalBackend>()) backend->stop();
}

void on_window_event(const platform::AppHandle& app, const platform::WindowEvent& event) {
  if (event.kind != platform::WindowEventKind::Destroyed) return;
  auto& shell = app.shell();
  if (event.label == "updater") {
    if (!(shell.window_exists("main") && shell.is_window_visible("main"))) shell.exit(0);
  } else if (event.label == "installer") {
    shell.exit(0);
  } else if (event.label == "main") {
    if (shell.window_exists("overlay")) shell.destroy_window("overlay");
  }
}

}  // namespace pelko::app
