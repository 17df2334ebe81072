#pragma once
// The recordings a crash or a power cut left unfinished in a clips folder, found and finished at
// the next start: each becomes a plain MP4 holding what it held up to its last whole fragment,
// under the name it would have had.
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "core/work_count.h"

namespace pelko::replay {

// Finishes every hidden recording in `folder` but those this process is writing, and returns the
// final paths in the order found. A file that holds no whole fragment, or that cannot be
// finished, stays where it is, with a warning in the log; nothing is ever deleted.
std::vector<std::filesystem::path> recover_recordings(const std::filesystem::path& folder);

// Runs recover_recordings once per folder per run, off the caller's thread.
class RecoveryScans {
 public:
  using Recovered = std::function<void(const std::filesystem::path& path)>;

  // on_recovered is told each recovered file's final path, on the scan's thread.
  explicit RecoveryScans(Recovered on_recovered);
  ~RecoveryScans();  // waits for the scans still running
  RecoveryScans(const RecoveryScans&) = delete;
  RecoveryScans& operator=(const RecoveryScans&) = delete;

  // Starts a scan, on the blocking pool, of each folder not scanned before.
  void scan_once(const std::vector<std::filesystem::path>& folders);

 private:
  Recovered on_recovered_;
  std::mutex mutex_;
  std::set<std::filesystem::path> scanned_;  // as given and as resolved
  core::WorkCount running_;
};

}  // namespace pelko::replay
