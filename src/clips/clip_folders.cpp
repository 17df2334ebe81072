/*
 * Decides which folders count as clip folders and whether a path lies directly in one.
 * clip_folders() gathers the list and the two tests take it as a span, so a caller gets the list
 * first and passes it on. Both tests compare folders with their links resolved, and resolve the
 * list again on each call.
 */
#include "clips/clip_folders.h"

#include <algorithm>
#include <optional>

#include "core/settings.h"
#include "replay/replay_manager.h"

namespace pelko::clips {
namespace fs = std::filesystem;
namespace {

// The folder with its links resolved, or its absolute form while it does not exist.
std::optional<fs::path> resolved_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path resolved = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
  if (!ec) return resolved;
  resolved = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  return resolved.lexically_normal();
}

bool is_resolved_clip_folder(const fs::path& resolved, std::span<const fs::path> folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
    const auto candidate = resolved_folder(folder);
    return candidate && *candidate == resolved;
  });
}

}  // namespace

bool is_clip_folder(const fs::path& folder, std::span<const fs::path> folders) {
  const auto resolved = resolved_folder(folder);
  return resolved && is_resolved_clip_folder(*resolved, folders);
}

std::vector<fs::path> clip_folders(const platform::AppHandle& app) {
  std::vector<fs::path> folders = {replay::resolve_output_dir(core::ReplayConfig{})};
  // A null handle, or an application without the replay state, leaves the default folder alone in
  // the list. Duplicates are found by path as spelled.
  if (auto state = app ? app.try_state<replay::InstantReplayState>() : nullptr) {
    for (auto& folder : state->output_folders()) {
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
    }
  }
  return folders;
}

bool is_in_clip_folders(const fs::path& path, std::span<const fs::path> folders) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  // The parent is resolved separately because resolving the whole path follows a final link and
  // loses the folder it stands in. With /clips/a.mp4 linking to /other/b.mp4, named_in is /clips
  // and passes, but the target's parent /other does not. A path that cannot be resolved is
  // refused.
  const fs::path named_in = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), ec);
  if (ec) return false;
  return is_resolved_clip_folder(named_in, folders) && is_resolved_clip_folder(target.parent_path(), folders);
}

}  // namespace pelko::clips
