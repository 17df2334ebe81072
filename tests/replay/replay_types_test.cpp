/*
 * Fixes the exact wording of the engine's errors and the exact JSON of its status, using plain
 * values and no engine. A table pairs each error factory with its kind and text, and two statuses
 * with opposite optional fields are dumped and compared as whole strings. Changing a word, a key
 * or the order of keys therefore fails here.
 */
#include <gtest/gtest.h>

#include "replay/replay_error.h"
#include "replay/replay_status.h"

namespace pelko::replay {
namespace {

TEST(ReplayError, EachVariantHasItsText) {
  using K = ReplayError::Kind;
  // Factories with an argument place it inside a fixed sentence, so invalid_bitrate(4) reads
  // "Invalid bitrate 4 Mbps: ...", while the others always give the same text.
  const struct {
    ReplayError error;
    K kind;
    const char* text;
  } cases[] = {
      {ReplayError::invalid_bitrate(4), K::InvalidBitrate,
       "Invalid bitrate 4 Mbps: must be between 5 and 50 Mbps"},
      {ReplayError::invalid_buffer_duration(181), K::InvalidBufferDuration,
       "Invalid buffer duration 181s: must be between 30 and 180 seconds"},
      {ReplayError::no_hardware_encoder(), K::NoHardwareEncoder,
       "No hardware encoder (NVENC or AMF) is available. Software fallback (x264) is strictly "
       "disabled."},
      {ReplayError::encoder_init_failed("no device"), K::EncoderInitFailed,
       "Hardware encoder initialization failed: no device"},
      {ReplayError::encode_failed("status 8"), K::EncodeFailed,
       "Hardware frame encoding failed: status 8"},
      {ReplayError::capture_failed("closed"), K::CaptureFailed, "WGC capture error: closed"},
      {ReplayError::target_not_found("Window title cannot be empty"), K::TargetNotFound,
       "Capture target not found: Window title cannot be empty"},
      {ReplayError::muxing_failed("disk full"), K::MuxingFailed, "MP4 muxing failed: disk full"},
      {ReplayError::already_running(), K::AlreadyRunning, "Replay engine is already running"},
      {ReplayError::not_running(), K::NotRunning, "Replay engine is not running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    // what() returns a C string, so STREQ is needed to compare characters and not pointers.
    EXPECT_STREQ(c.error.what(), c.text);
  }
  // Catching by the base class shows that a handler knowing only std::exception still gets the
  // full text.
  try {
    throw ReplayError::not_running();
  } catch (const std::exception& thrown) {
    EXPECT_STREQ(thrown.what(), "Replay engine is not running");
  }
}

TEST(ReplayStatus, WritesTwelveKeysInOrder) {
  ReplayStatus stopped;
  stopped.last_saved_path = "/v/InstantReplays/Clip_30s_1700000000000.mp4";
  // Order is part of the check: a JSON type that sorts its keys would put active_capture_label
  // first.
  EXPECT_EQ(core::OrderedJson(stopped).dump(),
            R"({"running":false,"recording_active":false,"recording_elapsed_secs":0.0,)"
            R"("active_encoder":null,"buffered_duration_secs":0.0,"buffered_bytes":0,)"
            R"("gop_count":0,"encoded_frames":0,"dropped_frames":0,)"
            R"("last_saved_path":"/v/InstantReplays/Clip_30s_1700000000000.mp4",)"
            R"("active_capture_label":null,"recording_error":null})");

  // Designated initialisers must follow the order of declaration, so moving a field in the struct
  // breaks this list. The byte count is the largest 64-bit unsigned value, which a detour through
  // double would round, so it shows that the number is written as an integer.
  const ReplayStatus running{.running = true,
                             .recording_active = true,
                             .recording_elapsed_secs = 12.5,
                             .active_encoder = "NVENC H.264",
                             .buffered_duration_secs = 59.966666,
                             .buffered_bytes = 18446744073709551615ULL,
                             .gop_count = 60,
                             .encoded_frames = 3600,
                             .dropped_frames = 2,
                             .last_saved_path = std::nullopt,
                             .active_capture_label = "Active Game: Game",
                             .recording_error = "Recording stopped: the disk is full"};
  EXPECT_EQ(core::OrderedJson(running).dump(),
            R"({"running":true,"recording_active":true,"recording_elapsed_secs":12.5,)"
            R"("active_encoder":"NVENC H.264","buffered_duration_secs":59.966666,)"
            R"("buffered_bytes":18446744073709551615,"gop_count":60,"encoded_frames":3600,)"
            R"("dropped_frames":2,"last_saved_path":null,)"
            R"("active_capture_label":"Active Game: Game","recording_error":"Recording stopped: the disk is full"})");
}

}  // namespace
}  // namespace pelko::replay
