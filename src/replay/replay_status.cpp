/*
 * Turns a status snapshot into one JSON object, field by field in declaration order.
 */
#include "replay/replay_status.h"

namespace pelko::replay {

void to_json(core::OrderedJson& json, const ReplayStatus& status) {
  // The assignment replaces whatever json held. The four optional fields go through
  // core::optional_to_json, so their keys are written whether or not they have a value.
  json = core::OrderedJson{
      {"running", status.running},
      {"recording_active", status.recording_active},
      {"recording_elapsed_secs", status.recording_elapsed_secs},
      {"active_encoder", core::optional_to_json(status.active_encoder)},
      {"buffered_duration_secs", status.buffered_duration_secs},
      {"buffered_bytes", status.buffered_bytes},
      {"gop_count", status.gop_count},
      {"encoded_frames", status.encoded_frames},
      {"dropped_frames", status.dropped_frames},
      {"last_saved_path", core::optional_to_json(status.last_saved_path)},
      {"active_capture_label", core::optional_to_json(status.active_capture_label)},
      {"recording_error", core::optional_to_json(status.recording_error)},
  };
}

}  // namespace pelko::replay
