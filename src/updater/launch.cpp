/*
 * Settles the role of the process from its arguments first and its file name second, and deletes
 * the .old and .new files beside the executable. The overloads with parameters hold the logic;
 * those without feed them this process's own values.
 */
#include "updater/launch.h"

#include <system_error>

#include "core/text.h"
#include "platform/process.h"

namespace pelko::updater {

namespace {

std::optional<LaunchMode> switch_mode(const std::string& arg) {
  if (arg == "--setup") return LaunchMode::Setup;
  if (arg == "--uninstall") return LaunchMode::Uninstall;
  if (arg == "--skip-update" || arg == "--just-updated") return LaunchMode::SkipUpdate;
  return std::nullopt;
}

std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

LaunchMode detect_launch_mode(std::span<const std::string> args,
                              const std::optional<std::filesystem::path>& executable) {
  // Other arguments are passed over, so "x --uninstall --setup" gives Uninstall.
  for (const auto& arg : args) {
    if (auto mode = switch_mode(arg)) return *mode;
  }
  if (!executable || !executable->has_filename()) return LaunchMode::Normal;
  const auto name = executable->filename().string();
  if (!core::is_valid_utf8(name)) return LaunchMode::Normal;
  const auto lower = ascii_lower(name);
  // The first test looks at the start of the name, the second anywhere in it: "My-Setup.exe" means
  // Setup, "pelko" does not.
  if (lower.starts_with("pelkosetup") || lower.find("-setup") != std::string::npos) {
    return LaunchMode::Setup;
  }
  return LaunchMode::Normal;
}

LaunchMode detect_launch_mode() {
  const auto args = platform::command_line();
  // Taking subspan(1) of an empty span is undefined, so an empty command line is handled apart.
  const std::span<const std::string> after_program =
      args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  return detect_launch_mode(after_program, platform::current_executable());
}

void remove_update_leftovers(const std::filesystem::path& executable) {
  for (const char* suffix : {".old", ".new"}) {
    // A fresh code for each suffix; a missing file is no error to remove.
    std::error_code ignored;
    std::filesystem::remove(executable.string() + suffix, ignored);
  }
}

void remove_update_leftovers() {
  if (const auto executable = platform::current_executable()) remove_update_leftovers(*executable);
}

}  // namespace pelko::updater
