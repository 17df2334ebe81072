/*
 * Turns the hidden files of broken-off recordings into named MP4s. recover_recordings works
 * through one folder on the calling thread, file by file; RecoveryScans posts that work to the
 * blocking pool, at most once per folder, and hands each resulting path to its callback there.
 * Tickets from running_ let the destructor wait until the posted scans have ended.
 */
#include "replay/recording/recording_recovery.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "core/text.h"
#include "media/mp4/fragmented_writer.h"
#include "platform/file.h"
#include "platform/runtime.h"
#include "replay/recording/recording.h"

namespace pelko::replay {
namespace fs = std::filesystem;

std::vector<fs::path> recover_recordings(const fs::path& folder) {
  std::vector<std::string> names;
  try {
    names = platform::folder_entry_names(folder);
  } catch (const platform::FileError&) {
    return {};  // no folder, nothing to recover
  }
  std::vector<fs::path> recovered;
  for (const std::string& name : names) {
    const std::optional<std::uint64_t> unix_ms = recording_file_time(name);
    if (!unix_ms) continue;
    const fs::path path = folder / name;
    std::error_code ec;
    // symlink_status does not follow links, so a link is skipped even when it points at a regular
    // file, and a failed lookup counts as not regular.
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || is_running_recording(path)) continue;
    const std::string shown = core::lossy_utf8(path.string());
    try {
      // The rename comes last, so a file that cannot be finished keeps the hidden name by which a
      // later scan finds it.
      const media::mp4::FinishedCutFile finished = media::mp4::finish_cut_file(path);
      fs::path named = name_finished_recording(path, folder, *unix_ms);
      spdlog::info("recovered the unfinished recording {} as {}: {} fragments, {:.1f} s, {} torn bytes left out", shown,
                   core::lossy_utf8(named.string()), finished.fragments, finished.duration_seconds,
                   finished.dropped_bytes);
      recovered.push_back(std::move(named));
    } catch (const std::exception& e) {
      spdlog::warn("the unfinished recording {} could not be recovered and stays where it is: {}", shown, e.what());
    }
  }
  return recovered;
}

RecoveryScans::RecoveryScans(Recovered on_recovered) : on_recovered_(std::move(on_recovered)) {}

RecoveryScans::~RecoveryScans() { running_.wait_idle(); }

void RecoveryScans::scan_once(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    {
      // One folder reached by two spellings is scanned once.
      std::error_code ec;
      const fs::path resolved = fs::weakly_canonical(folder, ec);
      std::lock_guard lock(mutex_);
      if (scanned_.contains(folder) || (!ec && scanned_.contains(resolved))) continue;
      // Marked before the scan has run, so a second call in the meantime starts no other.
      scanned_.insert(folder);
      if (!ec) scanned_.insert(resolved);
    }
    // The ticket is taken before posting, so the destructor also waits for a scan still queued.
    platform::post_blocking([this, folder, ticket = running_.enter()] {
      for (const fs::path& path : recover_recordings(folder)) on_recovered_(path);
    });
  }
}

}  // namespace pelko::replay
