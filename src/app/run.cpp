// The program's start: logging, the launch mode, the update leftovers, the application context
// and the desktop shell's event loop.
#include <cstdio>
#include <exception>
#include <optional>
#include <spdlog/spdlog.h>
#include <system_error>

#include "app/app_context.h"
#include "app/command_table.h"
#include "app/startup.h"
#include "app/uninstall_run.h"
#include "platform/desktop_app.h"
#include "platform/logging.h"
#include "platform/thread.h"
#include "updater/launch.h"

namespace pelko::app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

}  // namespace

int run() {
  platform::init_logging();
  const updater::LaunchMode mode = updater::detect_launch_mode();
  if (mode == updater::LaunchMode::Uninstall) return run_uninstall();
  updater::remove_update_leftovers();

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
  handlers.setup = [mode](const platform::AppHandle& app) { setup(app, mode); };
  handlers.on_window_event = on_window_event;
  handlers.on_command = [](platform::CommandCall&& call) { return dispatch_command(std::move(call)); };
  handlers.before_exit = [](const platform::AppHandle& app) {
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
