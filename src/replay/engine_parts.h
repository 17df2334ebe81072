#pragma once
// The seams between the replay manager and the media parts of one engine run: the capture,
// the audio pipeline and the encoder worker. The manager creates the channels, cells and
// counters below on every start and hands them to the parts through EngineParts; the real
// parts and the scripted test doubles both plug in here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/settings.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/gpu.h"
#include "platform/thread.h"
#include "replay/replay_error.h"
#include "replay/ring_buffer.h"

namespace pelko::replay {

// The time base of every media time of one run.
using StartInstant = platform::Clock::time_point;

// One texture of the capture's frame pool and whether a frame in flight holds it.
struct PooledTexture {
  explicit PooledTexture(platform::TexturePtr t) : texture(std::move(t)) {}
  platform::TexturePtr texture;
  std::atomic<std::uint8_t> in_use{0};
};

// A frame on its way from the capture to the encoder worker. Its pool slot stays taken for as
// long as the frame exists: destroying it (encoded, dropped, or left in a closed channel)
// frees the slot.
struct CapturedFrame {
  CapturedFrame(platform::TexturePtr texture, std::uint64_t pts_us, std::shared_ptr<PooledTexture> slot,
                std::uint32_t width, std::uint32_t height)
      : texture(std::move(texture)), pts_us(pts_us), slot(std::move(slot)), width(width), height(height) {}
  CapturedFrame(CapturedFrame&&) noexcept = default;
  CapturedFrame& operator=(CapturedFrame&& other) noexcept {
    release();
    texture = std::move(other.texture);
    pts_us = other.pts_us;
    slot = std::move(other.slot);
    width = other.width;
    height = other.height;
    return *this;
  }
  CapturedFrame(const CapturedFrame&) = delete;
  CapturedFrame& operator=(const CapturedFrame&) = delete;
  ~CapturedFrame() { release(); }

  platform::TexturePtr texture;
  std::uint64_t pts_us = 0;  // microseconds from the start instant to the frame's arrival
  std::shared_ptr<PooledTexture> slot;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

 private:
  void release() {
    if (slot) slot->in_use.store(0, std::memory_order_release);
    slot.reset();
  }
};

// frame_channel: capacity 4, from the capture to the encoder worker. Both ends share the
// channel; the capture closes it when it stops, which tells the worker no frame will come.
inline constexpr std::size_t kFrameChannelCapacity = 4;
using FrameChannel = platform::Channel<CapturedFrame>;

// device_handoff: the capture's graphics device, sent once to the encoder worker. Dropping the
// sender unsent (a capture that stopped first) tells the worker no device will come.
using DeviceHandoffSender = platform::OneShotSender<platform::DevicePtr>;
using DeviceHandoffReceiver = platform::OneShotReceiver<platform::DevicePtr>;

// Commands to the encoder worker, capacity 16.
inline constexpr std::size_t kEncoderCommandCapacity = 16;
// Reconfigure's reply: no error is success. Exactly one reply, unless the worker can no
// longer act, in which case the sender is dropped.
using ReconfigureReply = std::optional<ReplayError>;
struct EncoderReconfigure {
  core::ReplayConfig config;
  platform::OneShotSender<ReconfigureReply> reply;
};
// Stop: the worker stops encoding, acknowledges (or drops the sender) and its thread ends.
struct EncoderStop {
  platform::OneShotSender<std::monostate> ack;
};
using EncoderCommand = std::variant<EncoderReconfigure, EncoderStop>;
// The worker closes the channel when its thread ends, so a later send fails at once.
using EncoderCommandChannel = platform::Channel<EncoderCommand>;

// The ready reply: the encoder's name once the device arrived and the encoder is open, or
// the failure. At most one value; a worker that ends without one drops the sender.
using EncoderReady = std::variant<std::string, ReplayError>;
using ReadySender = platform::OneShotSender<EncoderReady>;
using ReadyReceiver = platform::OneShotReceiver<EncoderReady>;

// Frames per second now in force (30, 60 or 120); written by reconfiguration, read by the
// capture at every frame.
using FrameRateCell = std::shared_ptr<std::atomic<std::uint32_t>>;
// The encoded-frame and dropped-frame counters.
using FrameCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
// Set by the replay manager while a recording runs: the encoder keeps the frame size it encodes
// at, and captured frames of another size are scaled into it, so that one file holds them all.
using FrameSizeHold = std::shared_ptr<std::atomic<bool>>;

// Told the text of every failed frame encode; emits "replay-error".
using ErrorReporter = std::function<void(const std::string& text)>;

// A game window the capture is to follow, found by the active-game rebinding.
struct BoundGame {
  platform::WindowHandle window = 0;
  std::string display_name;
};

std::uint32_t frames_per_second(core::Framerate framerate);

// A running capture. Destroying it stops it.
class CaptureRun {
 public:
  virtual ~CaptureRun() = default;
  virtual const std::string& label() const = 0;
  // The captured game window, when an ActiveGame target captures one.
  virtual std::optional<platform::WindowHandle> game_window() const = 0;
  // Stops the capture and waits for its thread; a second call returns at once.
  virtual void stop() = 0;
};

// The running audio threads. Destroying it stops them.
class AudioRun {
 public:
  virtual ~AudioRun() = default;
  virtual void apply_settings(const core::AudioCaptureConfig& audio, RingBuffer& ring) = 0;
  // Stops and joins the audio threads; a second call returns at once.
  virtual void stop() = 0;
};

// Everything one start hands to the encoder worker.
struct EncoderWorkerStart {
  core::ReplayConfig config;
  DeviceHandoffReceiver device_handoff;
  std::shared_ptr<FrameChannel> frames;
  std::shared_ptr<EncoderCommandChannel> commands;
  ReadySender ready;
  std::shared_ptr<RingBuffer> ring;
  FrameCounter encoded_frames;
  ErrorReporter report_error;
  FrameSizeHold hold_frame_size;  // may be null: never held
};

// Everything one start hands to the capture.
struct CaptureStart {
  core::ReplayConfig config;  // only the target and the framerate are read
  std::shared_ptr<FrameChannel> frames;
  DeviceHandoffSender device_handoff;
  FrameRateCell frame_rate;
  FrameCounter dropped_frames;
  StartInstant start;
  std::optional<BoundGame> bound_game;
  // Told once, on the capture thread, when the capture ends by itself after it started (the
  // captured item went away, or frames could not be handled), with its CaptureFailed error.
  std::function<void(const ReplayError&)> on_capture_failed;
};

// The three media parts of an engine run, called by the replay manager in this order.
class EngineParts {
 public:
  virtual ~EngineParts() = default;
  // Returns once the capture runs. Throws ReplayError.
  virtual std::unique_ptr<CaptureRun> start_capture(CaptureStart start) = 0;
  // Never fails; failures are retried inside the audio threads.
  virtual std::unique_ptr<AudioRun> start_audio_pipeline(const core::AudioCaptureConfig& audio,
                                                         std::shared_ptr<RingBuffer> ring, StartInstant start) = 0;
  // Starts the thread "hw-encoder-worker". It ends by itself after a failure it reported on
  // the ready reply, when the device handoff closes without a device, and after Stop. Throws
  // ReplayError when the thread cannot be created.
  virtual platform::NamedThread spawn_encoder_worker(EncoderWorkerStart start) = 0;
};

}  // namespace pelko::replay
