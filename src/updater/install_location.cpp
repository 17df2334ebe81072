/*
 * Derives the install paths from the environment at each call, keeping nothing between calls, and
 * compares files by what is on disk rather than by path text.
 */
#include "updater/install_location.h"

#include <system_error>

#include "core/text.h"
#include "platform/environment.h"

namespace pelko::updater {

std::filesystem::path install_dir() {
  const auto data = platform::environment_variable("LOCALAPPDATA");
  if (data && core::is_valid_utf8(*data) && !core::is_blank(*data)) return std::filesystem::path(*data) / "Pelko";
  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  return temp / "Pelko";
}

std::filesystem::path installed_executable() { return install_dir() / kExecutableName; }

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  // With the error code form, a file that does not exist yet gives false instead of an exception.
  const bool same = std::filesystem::equivalent(a, b, error);
  return !error && same;
}

bool is_install_folder(const std::filesystem::path& folder) { return same_file(folder, install_dir()); }

}  // namespace pelko::updater
