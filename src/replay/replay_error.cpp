/*
 * Builds the engine's errors: each factory pairs one Kind with its finished text, so callers
 * supply only the value or detail that varies. Nothing is checked or thrown here; the caller
 * decides whether to throw the result, return it or report it.
 */
#include "replay/replay_error.h"

namespace pelko::replay {

// Only formats the value. The limits in the text repeat those tested in validate_config(), so the
// two must change together.
ReplayError ReplayError::invalid_bitrate(std::uint32_t mbps) {
  return {Kind::InvalidBitrate,
          "Invalid bitrate " + std::to_string(mbps) + " Mbps: must be between 5 and 50 Mbps"};
}

// As with the bitrate, the limits are tested in validate_config(): 181 is refused there and reads
// "Invalid buffer duration 181s: ..." here.
ReplayError ReplayError::invalid_buffer_duration(std::uint64_t secs) {
  return {Kind::InvalidBufferDuration, "Invalid buffer duration " + std::to_string(secs) +
                                           "s: must be between 30 and 180 seconds"};
}

ReplayError ReplayError::no_hardware_encoder() {
  return {Kind::NoHardwareEncoder,
          "No hardware encoder (NVENC or AMF) is available. Software fallback (x264) is strictly "
          "disabled."};
}

ReplayError ReplayError::encoder_init_failed(const std::string& detail) {
  return {Kind::EncoderInitFailed, "Hardware encoder initialization failed: " + detail};
}

ReplayError ReplayError::encode_failed(const std::string& detail) {
  return {Kind::EncodeFailed, "Hardware frame encoding failed: " + detail};
}

ReplayError ReplayError::capture_failed(const std::string& detail) {
  return {Kind::CaptureFailed, "WGC capture error: " + detail};
}

ReplayError ReplayError::target_not_found(const std::string& detail) {
  return {Kind::TargetNotFound, "Capture target not found: " + detail};
}

ReplayError ReplayError::muxing_failed(const std::string& detail) {
  return {Kind::MuxingFailed, "MP4 muxing failed: " + detail};
}

ReplayError ReplayError::already_running() {
  return {Kind::AlreadyRunning, "Replay engine is already running"};
}

ReplayError ReplayError::not_running() {
  return {Kind::NotRunning, "Replay engine is not running"};
}

}  // namespace pelko::replay
