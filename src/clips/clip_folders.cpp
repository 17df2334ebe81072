#include "clips/clip_folders.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/settings.h"
#include "replay/replay_manager.h"

namespace pelko::clips {
namespace fs = std::filesystem;
namespace {

std::mutex& folders_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<fs::path>& remembered() {
  static std::vector<fs::path> folders;
  return folders;
}

// The folder with its links resolved, or its absolute form while it does not exist.
std::optional<fs::path> resolved_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
  if (!ec) return resolved;
  resolved = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  return resolved.lexically_normal();
}

bool is_clip_folder(const fs::path& resolved) {
  if (auto default_folder = resolved_folder(replay::resolve_output_dir(core::ReplayConfig{}))) {
    if (*default_folder == resolved) return true;
  }
  std::lock_guard lock(folders_mutex());
  const auto& folders = remembered();
  return std::find(folders.begin(), folders.end(), resolved) != folders.end();
}

}  // namespace

void remember_clip_folder(const fs::path& folder) {
  auto resolved = resolved_folder(folder);
  if (!resolved) return;
  std::lock_guard lock(folders_mutex());
  auto& folders = remembered();
  if (std::find(folders.begin(), folders.end(), *resolved) == folders.end()) folders.push_back(std::move(*resolved));
}

bool is_in_clip_folders(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(file, ec))) return false;
  const fs::path target = fs::canonical(file, ec);
  if (ec) return false;
  const fs::path named_in = fs::canonical(file.has_parent_path() ? file.parent_path() : fs::path("."), ec);
  if (ec) return false;
  return is_clip_folder(named_in) && is_clip_folder(target.parent_path());
}

void forget_clip_folders() {
  std::lock_guard lock(folders_mutex());
  remembered().clear();
}

}  // namespace pelko::clips
