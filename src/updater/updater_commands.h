#pragma once
// The page commands of the update splash and the installer.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace pelko::updater {

// "updater_get_version": the built-in version text.
void updater_get_version(platform::CommandCall& call);
// "updater_check_and_run": the update flow on the blocking pool; after an applied update the
// application exits 550 ms later.
asio::awaitable<void> updater_check_and_run(platform::CommandCall& call);
// "get_installer_info": {version, install_dir, already_installed}.
void get_installer_info(platform::CommandCall& call);
// "run_pelko_installer" {options}: the installed executable's path or the installer's error.
asio::awaitable<void> run_pelko_installer(platform::CommandCall& call);
// "launch_installed_and_exit": starts the installed copy with "--skip-update", then the
// application exits 180 ms later.
void launch_installed_and_exit(platform::CommandCall& call);

// Starts the installed executable with "--skip-update"; the error text when it cannot start.
std::optional<std::string> launch_installed_copy();

}  // namespace pelko::updater
