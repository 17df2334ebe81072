// The program's start: logging, the launch mode, the update leftovers, the application context
// and the desktop shell's event loop.
#include <cstdio>
#include <exception>
#include <optional>
#include <spdlog/spdlog.h>
#include <system_error>
#include <variant>

#include "app/app_context.h"
#include "app/command_table.h"
#include "app/one_copy.h"
#include "app/startup.h"
#include "app/uninstall_run.h"
#include "platform/desktop_app.h"
#include "platform/logging.h"
#include "platform/program_instance.h"
#include "platform/thread.h"
#include "updater/launch.h"

namespace pelko::app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// The windowed program runs once per user: this start holds the instance (none when it cannot be
// had here: the start goes on without), or it has handed its launch to the running copy or cannot,
// and ends with the exit code.
std::variant<std::shared_ptr<platform::ProgramInstance>, int> claim_instance(updater::LaunchMode mode,
                                                                             std::string_view startup_id) {
  if (!runs_once_per_user(mode)) return nullptr;
  auto claim = platform::claim_program_instance(kInstanceName, shared_data_folder(),
                                                platform::HandedLaunch{std::string(startup_id)}, kOtherCopyWait);
  if (auto* claimed = std::get_if<platform::InstanceClaimed>(&claim)) return std::move(claimed->instance);
  if (const auto* handed = std::get_if<platform::LaunchHandedOver>(&claim)) {
    spdlog::info("Pelko already runs (process {}): it takes this start", handed->pid);
    return 0;
  }
  if (const auto* busy = std::get_if<platform::InstanceBusy>(&claim)) {
    std::fprintf(stderr, "Pelko already runs and does not answer: %s\n", busy->reason.c_str());
    return 1;
  }
  spdlog::warn("cannot make sure that Pelko runs only once: {}", std::get<platform::InstanceUnavailable>(claim).reason);
  return nullptr;
}

}  // namespace

int run() {
  platform::init_logging();
  const updater::LaunchMode mode = updater::detect_launch_mode();
  if (mode == updater::LaunchMode::Uninstall) return run_uninstall();

  // The context is complete before the application is built; its builder gets a large stack.
  std::optional<platform::DesktopAppConfig> config;
  try {
    platform::NamedThread builder(
        "app-context",
        [&config] {
          try {
            config = build_app_context();
          } catch (const std::exception&) {
            config.reset();
          }
        },
        kContextStack);
    builder.join();
  } catch (const std::system_error&) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 1;
  }
  if (!config) {
    std::fputs("the generated application context failed during creation\n", stderr);
    return 1;
  }

  platform::DesktopAppHandlers handlers;
  // Once a window can be shown: a start without a display fails on its own, never held up by another.
  std::shared_ptr<platform::ProgramInstance> instance;
  handlers.before_build = [mode, &instance](std::string_view startup_id) -> std::optional<int> {
    auto claim = claim_instance(mode, startup_id);
    if (const int* code = std::get_if<int>(&claim)) return *code;
    instance = std::get<std::shared_ptr<platform::ProgramInstance>>(std::move(claim));
    // From here on this process is the one that runs: a quit signal ends it as its own quit does.
    platform::hold_quit_requests();
    updater::remove_update_leftovers();
    return std::nullopt;
  };
  handlers.setup = [mode, &instance](const platform::AppHandle& app) {
    setup(app, mode);
    if (instance) take_handed_launches(app, instance);
  };
  handlers.on_window_event = on_window_event;
  handlers.on_command = [](platform::CommandCall&& call) { return dispatch_command(std::move(call)); };
  handlers.before_exit = [](const platform::AppHandle& app) {
    stop_taking_launches(app);
    stop_engine_before_exit(app);
    stop_social_backend_before_exit(app);
  };
  handlers.on_app_operation = run_app_operation;
  try {
    return platform::run_desktop_app(std::move(*config), std::move(handlers));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running %s application: %s\n", kProductName, e.what());
    return 1;
  }
}

}  // namespace pelko::app
