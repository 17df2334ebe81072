#include "replay/encoder/encoder_worker.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <system_error>

#include "replay/encoder/amf_encoder.h"
#include "replay/encoder/error_throttle.h"
#include "replay/encoder/nvenc_encoder.h"
#include "replay/engine_parts.h"
#include "replay/replay_error.h"
#include "replay/replay_manager.h"

namespace pelko::encoder {

using replay::ReplayError;

namespace {

// How long the worker waits for a frame before it looks at its commands again: the bound
// on how late an idle worker answers a command.
constexpr auto kCommandPoll = std::chrono::milliseconds(10);

// Points converter and backend at a new size and rate together. If the backend refuses,
// the converter goes back to what it had, so the two never disagree about the size.
void resize(EncoderState& state, const core::ReplayConfig& config, EncodeSize size) {
  Nv12Converter& converter = *state.converter;
  const std::uint32_t old_width = converter.output_width(), old_height = converter.output_height();
  const std::uint32_t old_fps = converter.fps();
  converter.set_output(size.width, size.height, replay::frames_per_second(config.framerate));
  try {
    state.backend->reconfigure(config, size.width, size.height);
  } catch (...) {
    converter.set_output(old_width, old_height, old_fps);
    throw;
  }
}

std::unique_ptr<HardwareEncoder> open_backend(const platform::DevicePtr& device, const core::ReplayConfig& config,
                                              platform::LibraryLoader& loader) {
  switch (config.preferred_encoder) {
    case core::PreferredEncoder::AmdAmf:
      return AmfEncoder::open(device, config, loader);
    case core::PreferredEncoder::NvidiaNvenc:
      return NvencEncoder::open(device, config, loader);
    case core::PreferredEncoder::AutoHardware:
      break;
  }
  try {
    return NvencEncoder::open(device, config, loader);
  } catch (const ReplayError&) {
  }
  try {
    return AmfEncoder::open(device, config, loader);
  } catch (const ReplayError&) {
  }
  throw ReplayError::no_hardware_encoder();
}

}  // namespace

void set_multithread_protected(platform::Device& device) {
  try {
    device.set_multithread_protected(true);
  } catch (const platform::GpuError& e) {
    throw ReplayError::encoder_init_failed(std::string("ID3D11Multithread cast failed: ") + e.what());
  }
}

EncoderState init_hardware_encoder(const platform::DevicePtr& device, const core::ReplayConfig& config,
                                   platform::LibraryLoader& loader) {
  replay::validate_config(config);
  set_multithread_protected(*device);
  const EncodeSize size = encode_size(config.resolution);
  const std::uint32_t fps = replay::frames_per_second(config.framerate);
  EncoderState state;
  state.converter = std::make_unique<Nv12Converter>(device, size.width, size.height, fps);
  state.backend = open_backend(device, config, loader);
  state.config = config;
  state.frame_counter = 0;
  state.gop_length = fps;
  spdlog::info("Initialized strict GPU hardware encoder encoder=\"{}\" width={} height={} fps={} bitrate_mbps={}",
               state.backend->name(), size.width, size.height, fps, config.bitrate_mbps);
  return state;
}

FrameResult encode_captured_frame(EncoderState& state, const replay::CapturedFrame& frame, bool hold_size) {
  FrameResult result;
  try {
    // Held once a frame went out at the current size; the first frame still sets it.
    const bool held = hold_size && state.frame_counter > 0;
    const EncodeSize target = held ? state.backend->dimensions()
                                   : encode_size(state.config.resolution, EncodeSize{frame.width, frame.height});
    if (state.backend->dimensions() != target) {
      resize(state, state.config, target);
      state.frame_counter = 0;
      result.size_changed = true;
    }
    const bool keyframe = state.frame_counter % state.gop_length == 0;
    ++state.frame_counter;
    const std::uint32_t duration_us = frame_duration_us(state.config.framerate);
    if (frame.width == target.width && frame.height == target.height && state.backend->supports_bgra_input()) {
      result.packet = state.backend->encode_bgra(frame.texture, frame.pts_us, duration_us, keyframe);
    } else {
      platform::TexturePtr nv12 = state.converter->convert(frame.texture);
      result.packet = state.backend->encode_nv12(nv12, frame.pts_us, duration_us, keyframe);
    }
  } catch (const ReplayError& e) {
    result.error = e;
  }
  return result;
}

void reconfigure_encoder(EncoderState& state, const core::ReplayConfig& config) {
  replay::validate_config(config);
  // Native starts at 1920 × 1080 again; the next frame brings it to the captured size.
  resize(state, config, encode_size(config.resolution));
  state.gop_length = replay::frames_per_second(config.framerate);
  state.frame_counter = 0;
  state.config = config;
}

namespace {

class Worker {
 public:
  Worker(replay::EncoderWorkerStart start, WorkerEnvironment environment)
      : start_(std::move(start)), environment_(environment), throttle_(*environment.clock) {}

  ~Worker() {
    // No command is left waiting on a worker that is gone: a Stop still gets its answer,
    // a Reconfigure's reply closes unanswered, and later sends fail at once.
    start_.commands->close();
    while (auto command = start_.commands->try_recv()) {
      if (auto* stop = std::get_if<replay::EncoderStop>(&*command)) stop->ack.send({});
    }
  }

  void run() {
    std::optional<platform::DevicePtr> device = start_.device_handoff.wait();
    if (!device || !*device) {
      start_.ready.send(ReplayError::capture_failed("WGC failed to supply a D3D11 device"));
      return;
    }
    try {
      state_.emplace(init_hardware_encoder(*device, start_.config, *environment_.loader));
    } catch (const ReplayError& e) {
      start_.ready.send(e);
      return;
    }
    start_.ready.send(state_->backend->name());
    loop();
    state_.reset();  // the backend and converter release their objects before the device goes
  }

 private:
  // Frames come first, but after every frame all pending commands are taken, so a command
  // is answered after at most one frame however fast frames arrive.
  void loop() {
    replay::FrameChannel& frames = *start_.frames;
    replay::EncoderCommandChannel& commands = *start_.commands;
    for (;;) {
      // The frame goes out of scope right after its encode, which frees its pool slot.
      if (auto frame = frames.recv_for(kCommandPoll)) {
        encode(*frame);
      } else if (frames.closed()) {
        return;
      }
      while (auto command = commands.try_recv()) {
        if (!obey(*command)) return;
      }
      if (commands.closed()) return;
    }
  }

  void encode(const replay::CapturedFrame& frame) {
    const bool hold = start_.hold_frame_size && start_.hold_frame_size->load(std::memory_order_acquire);
    FrameResult result = encode_captured_frame(*state_, frame, hold);
    // Groups of the old size must never be written under the new size's headers.
    if (result.size_changed) start_.ring->clear();
    if (result.packet) {
      if (result.packet->headers) start_.ring->set_codec_headers(std::move(*result.packet->headers));
      const std::uint64_t pts_us = result.packet->frame.pts_us;
      start_.ring->push_video(std::move(result.packet->frame));
      start_.encoded_frames->fetch_add(1, std::memory_order_relaxed);
      if (environment_.frame_stored) environment_.frame_stored(pts_us);
    }
    if (result.error) report(result.error->text());
  }

  void report(const std::string& text) {
    spdlog::error("Hardware encode error: {}", text);
    if (start_.report_error && throttle_.should_report(text)) start_.report_error(text);
  }

  // False when the worker is to stop.
  bool obey(replay::EncoderCommand& command) {
    if (auto* stop = std::get_if<replay::EncoderStop>(&command)) {
      stop->ack.send({});
      return false;
    }
    auto& reconfigure = std::get<replay::EncoderReconfigure>(command);
    try {
      reconfigure_encoder(*state_, reconfigure.config);
      start_.ring->clear();
      reconfigure.reply.send(std::nullopt);
    } catch (const ReplayError& e) {
      reconfigure.reply.send(e);
    }
    return true;
  }

  replay::EncoderWorkerStart start_;
  WorkerEnvironment environment_;
  ErrorThrottle throttle_;
  std::optional<EncoderState> state_;
};

}  // namespace

void run_encoder_worker(replay::EncoderWorkerStart start, WorkerEnvironment environment) {
  Worker(std::move(start), environment).run();
}

platform::NamedThread spawn_encoder_worker(replay::EncoderWorkerStart start, WorkerEnvironment environment) {
  // The thread body must be copyable; the start's one-shot ends are not.
  auto shared = std::make_shared<replay::EncoderWorkerStart>(std::move(start));
  try {
    return platform::NamedThread("hw-encoder-worker", [shared, environment] {
      run_encoder_worker(std::move(*shared), environment);
    });
  } catch (const std::system_error& e) {
    throw ReplayError::encoder_init_failed(e.what());
  }
}

}  // namespace pelko::encoder
