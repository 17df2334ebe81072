#pragma once
// The replay engine's status snapshot, the reply of "get_replay_status" and the replay_status
// member of the overlay's state.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_read.h"

namespace pelko::replay {

// Default-constructed it is the status of a stopped engine that never saved anything.
struct ReplayStatus {
  bool running = false;
  bool recording_active = false;
  double recording_elapsed_secs = 0.0;
  std::optional<std::string> active_encoder;  // none while stopped
  double buffered_duration_secs = 0.0;
  std::uint64_t buffered_bytes = 0;
  std::uint64_t gop_count = 0;
  std::uint64_t encoded_frames = 0;
  std::uint64_t dropped_frames = 0;
  std::optional<std::string> last_saved_path;       // kept across stops
  std::optional<std::string> active_capture_label;  // none while stopped
  // Why the last recording stopped by itself (a full disk, its folder removed) and where what it
  // recorded is kept; none once another recording starts.
  std::optional<std::string> recording_error;

  bool operator==(const ReplayStatus&) const = default;
};

// One object with the twelve keys in field order.
void to_json(core::OrderedJson& json, const ReplayStatus& status);

}  // namespace pelko::replay
