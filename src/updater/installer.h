#pragma once
// The self-installer: copies the running executable (and what it loads from its folder) into
// the install folder, writes the chosen entries and the uninstall record, and reports five
// steps on "installer://progress".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.h"

namespace pelko::updater {

inline constexpr std::string_view kInstallerProgressEvent = "installer://progress";

struct InstallOptions {
  bool desktop_shortcut = true;
  bool start_menu_shortcut = true;
  bool auto_start = false;
};
// Object form; missing keys keep their defaults, unknown keys are ignored, values must be booleans.
void from_json(const nlohmann::json& json, InstallOptions& options);

struct InstallProgress {
  std::uint8_t step = 1;
  std::uint8_t percent = 0;
  std::string message;
  std::string detail;
  bool done = false;
};
std::string to_json_text(const InstallProgress& progress);

// Returns whether the event went out; callers ignore it.
bool emit_installer_progress(const platform::AppHandle& app, const InstallProgress& progress);

// What the installer needs from outside: the source executable and the pauses between steps.
struct InstallerEnvironment {
  std::optional<std::filesystem::path> source;  // the running executable; none: unknown
  std::function<void(std::chrono::milliseconds)> pause;
};
// This process's executable, and real sleeps.
InstallerEnvironment this_process_installer_environment();

struct InstallOutcome {
  std::optional<std::string> installed;  // the installed executable's path on success
  std::string error;                     // the error text otherwise
};
// Blocks for the file work and 720 ms of pauses (980 ms when running copies were ended first).
InstallOutcome run_installer(const platform::AppHandle& app, const InstallOptions& options,
                             const InstallerEnvironment& environment);

}  // namespace pelko::updater
