#pragma once
// The encoder worker "hw-encoder-worker" of one engine run: it receives the capture's
// device, opens a hardware encoder on it, reports ready, then converts and encodes the
// captured frames into the ring, obeying Reconfigure and Stop between frames.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/settings.h"
#include "platform/clock.h"
#include "platform/dynamic_library.h"
#include "platform/gpu.h"
#include "platform/thread.h"
#include "replay/encoder/hardware_encoder.h"
#include "replay/encoder/nv12_converter.h"
#include "replay/engine_parts.h"

namespace pelko::encoder {

// The worker's encoder, used only on its thread.
struct EncoderState {
  std::unique_ptr<Nv12Converter> converter;
  core::ReplayConfig config;  // the settings in force
  std::unique_ptr<HardwareEncoder> backend;
  std::uint64_t frame_counter = 0;  // frames given to the encoder since the last (re)configuration
  std::uint64_t gop_length = 0;     // one keyframe per second
};

// Where the worker finds its runtimes and its time; tests substitute both.
struct WorkerEnvironment {
  platform::LibraryLoader* loader = &platform::system_loader();
  platform::Clock* clock = &platform::system_clock();
  // Told the pts of every frame right after it is in the ring (measurements only).
  std::function<void(std::uint64_t pts_us)> frame_stored;
};

// Each throws ReplayError.
void set_multithread_protected(platform::Device& device);
EncoderState init_hardware_encoder(const platform::DevicePtr& device, const core::ReplayConfig& config,
                                   platform::LibraryLoader& loader);

struct FrameResult {
  std::optional<replay::EncodedPacket> packet;  // none when the encoder gave nothing
  std::optional<replay::ReplayError> error;     // the frame failed
  // The encode size followed a new captured size (even if the frame then failed): what the
  // ring holds is of the old size.
  bool size_changed = false;
};
// With hold_size, once a frame has been encoded at the current size, frames of another captured
// size are scaled into it instead of resizing the encoder.
FrameResult encode_captured_frame(EncoderState& state, const replay::CapturedFrame& frame, bool hold_size = false);
void reconfigure_encoder(EncoderState& state, const core::ReplayConfig& config);

// The thread body.
void run_encoder_worker(replay::EncoderWorkerStart start, WorkerEnvironment environment = {});
// Starts "hw-encoder-worker"; throws ReplayError (EncoderInitFailed) with the system's text
// when the thread cannot be created.
platform::NamedThread spawn_encoder_worker(replay::EncoderWorkerStart start, WorkerEnvironment environment = {});

}  // namespace pelko::encoder
