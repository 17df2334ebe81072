/*
 * Ties the claimed program instance to the desktop shell. The instance is held as application
 * state, each launch handed to it ends in bring_forward, and stop_taking_launches looks it up
 * there at exit. When no instance was registered, that exit step does nothing.
 */
#include "app/one_copy.h"

#include <spdlog/spdlog.h>

#include "app/app_context.h"
#include "platform/environment.h"

namespace pelko::app {

bool runs_once_per_user(updater::LaunchMode mode) {
  return mode == updater::LaunchMode::Normal || mode == updater::LaunchMode::SkipUpdate;
}

std::filesystem::path shared_data_folder() {
  return std::filesystem::path(platform::environment_variable("LOCALAPPDATA").value_or("")) / kIdentifier;
}

void take_handed_launches(const platform::AppHandle& app, std::shared_ptr<platform::ProgramInstance> instance) {
  app.manage(instance);
  instance->take_launches([app](const platform::HandedLaunch& launch) { bring_forward(app, launch); });
}

void stop_taking_launches(const platform::AppHandle& app) {
  if (auto instance = app.try_state<platform::ProgramInstance>()) instance->set_taking_launches(false);
}

void bring_forward(const platform::AppHandle& app, const platform::HandedLaunch& launch) {
  app.shell().run_on_window_thread([app, launch] {
    auto& shell = app.shell();
    // Chosen on the window thread when the task runs, so a splash that closed in the meantime is
    // not picked.
    const char* label = shell.window_exists("updater") ? "updater" : "main";
    spdlog::info("Pelko was started again: bringing the \"{}\" window forward", label);
    shell.present_window(label, launch.startup_id);
  });
}

}  // namespace pelko::app
