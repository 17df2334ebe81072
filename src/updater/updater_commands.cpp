#include "updater/updater_commands.h"

#include <chrono>
#include <thread>

#include "platform/params.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "updater/install_location.h"
#include "updater/installer.h"
#include "updater/successor_start.h"
#include "updater/update_endpoint.h"
#include "updater/update_flow.h"
#include "updater/version.h"

namespace pelko::updater {
namespace {

// Ends the application after a pause, on a thread of its own, holding a handle of its own.
void exit_after(const platform::AppHandle& app, std::chrono::milliseconds delay) {
  std::thread([app, delay] {
    std::this_thread::sleep_for(delay);
    app.shell().exit(0);
  }).detach();
}

}  // namespace

void updater_get_version(platform::CommandCall& call) { platform::reply_string(call, kCurrentVersion); }

asio::awaitable<void> updater_check_and_run(platform::CommandCall& call) {
  platform::AppHandle app = call.app;
  // A named job: a lambda temporary inside the co_await expression is destroyed twice by g++ 12.
  auto check = [app] {
    // The new version takes this copy's place: it must not hand its start back to this one.
    SuccessorStarter starter(platform::system_process_starter(), app.try_state<platform::ProgramInstance>());
    return check_and_apply_update(app, update_endpoint(), platform::current_executable(), starter);
  };
  UpdateCheckResult result = co_await platform::run_blocking(std::move(check));
  if (result.updated) exit_after(app, std::chrono::milliseconds(550));
  platform::reply_json(call, result);
}

void get_installer_info(platform::CommandCall& call) {
  std::error_code error;
  const bool installed = std::filesystem::exists(installed_executable(), error);
  nlohmann::ordered_json info;
  info["version"] = kCurrentVersion;
  info["install_dir"] = install_dir().string();
  info["already_installed"] = installed;
  // The page's only update claim, made by a build that has an update server.
  const auto endpoint = update_endpoint();
  info["update_note"] = endpoint.manifest_url.empty() ? nlohmann::ordered_json(nullptr)
                                                      : nlohmann::ordered_json("Automatic updates enabled via " + endpoint.host);
  platform::reply_json(call, info);
}

asio::awaitable<void> run_pelko_installer(platform::CommandCall& call) {
  platform::Params params(call);
  const auto options = params.required<InstallOptions>("options");
  platform::AppHandle app = call.app;
  auto install = [app, options] { return run_installer(app, options, this_process_installer_environment()); };
  InstallOutcome outcome = co_await platform::run_blocking(std::move(install));
  if (outcome.installed) {
    platform::reply_string(call, *outcome.installed);
  } else {
    platform::reply_error(call, outcome.error);
  }
}

std::optional<std::string> launch_installed_copy() {
  if (auto failure = platform::system_process_starter().start(installed_executable().string(), {"--skip-update"})) {
    return "Failed launching Pelko: " + failure->text;
  }
  return std::nullopt;
}

void launch_installed_and_exit(platform::CommandCall& call) {
  platform::Params params(call);
  if (auto error = launch_installed_copy()) {
    platform::reply_error(call, *error);
    return;
  }
  exit_after(params.app(), std::chrono::milliseconds(180));
  platform::reply_null(call);
}

}  // namespace pelko::updater
