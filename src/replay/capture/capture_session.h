#pragma once
// The running capture of one engine run: resolves the configured target to a monitor or a
// window, names it for the status display, and feeds paced frames to the encoder worker.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "platform/capture.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/gpu.h"
#include "platform/processes.h"
#include "platform/snapshot.h"
#include "replay/replay_error.h"

namespace pelko::capture {

// The platform services capture works through; tests pass scripted ones.
struct CapturePlatform {
  platform::Desktop& desktop;
  platform::Processes& processes;
  platform::Capturer& capturer;
  platform::Clock& clock;
  platform::Snapshots& snapshots;
};

// The X11 desktop, capture and snapshots, /proc and the system clock.
CapturePlatform system_capture_platform();

// One texture of the frame pool and whether a frame in flight holds it.
struct PooledTexture {
  explicit PooledTexture(platform::TexturePtr t) : texture(std::move(t)) {}
  platform::TexturePtr texture;
  std::atomic<std::uint8_t> in_use{0};
};

// A frame on its way to the encoder worker. Its pool slot stays taken for as long as the
// frame exists: destroying the frame (encoded, dropped, or left in a closed channel) frees it.
class CapturedFrame {
 public:
  CapturedFrame(platform::TexturePtr texture, std::uint64_t pts_us, std::shared_ptr<PooledTexture> slot,
                std::uint32_t width, std::uint32_t height);
  CapturedFrame(CapturedFrame&& other) noexcept = default;
  CapturedFrame& operator=(CapturedFrame&& other) noexcept;
  CapturedFrame(const CapturedFrame&) = delete;
  CapturedFrame& operator=(const CapturedFrame&) = delete;
  ~CapturedFrame();

  platform::TexturePtr texture;
  std::uint64_t pts_us = 0;  // microseconds from the engine's start instant to the frame's arrival
  std::shared_ptr<PooledTexture> slot;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

 private:
  void release();
};

using FrameChannel = platform::Channel<CapturedFrame>;
using DeviceHandoff = platform::OneShotSender<platform::DevicePtr>;
using FrameRateCell = std::shared_ptr<std::atomic<std::uint32_t>>;
using DroppedFrameCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Frames per second of a frame rate setting.
std::uint32_t frames_per_second(app::Framerate framerate);

// A game the capture is to follow, as the active-game rebinding found it.
struct BoundGame {
  platform::WindowHandle window = 0;
  std::string display_name;
};

// Told once, on the capture thread, when a capture that was running ends by itself (the
// captured item went away, or a frame could not be handled), with the CaptureFailed error.
using CaptureFailureHook = std::function<void(const replay::ReplayError&)>;

// What the frame handler starts with.
struct FrameHandlerStart {
  std::optional<DeviceHandoff> device_handoff;
  platform::Clock::time_point start;
  std::shared_ptr<FrameChannel> frames;
  FrameRateCell frame_rate;
  DroppedFrameCounter dropped_frames;
  StopFlag stop;
};

// Runs on the capture thread, one frame at a time: paces frames to the configured rate, copies
// each accepted frame into a free pooled texture and offers it to the encoder without waiting.
class FrameHandler final : public platform::CaptureHandler {
 public:
  static constexpr std::size_t kPoolSize = 4;

  // Throws ReplayError (EncoderInitFailed) when the device cannot be shared between threads.
  FrameHandler(FrameHandlerStart start, platform::DevicePtr device, platform::Clock& clock,
               std::string closed_text, CaptureFailureHook on_failure);

  // Throws ReplayError (CaptureFailed) when the pool cannot be built.
  void on_frame_arrived(const platform::Texture& frame, platform::FrameControl& control) override;
  void on_item_closed() override;
  void on_capture_failed(const std::string& text) override;

 private:
  void handle_frame(const platform::Texture& frame, platform::FrameControl& control);
  void rebuild_pool(const platform::Texture& frame);
  void report_failure(const replay::ReplayError& error);

  std::vector<std::shared_ptr<PooledTexture>> pool_;
  platform::Clock::time_point start_;
  std::shared_ptr<FrameChannel> frames_;
  platform::DevicePtr device_;
  platform::Clock& clock_;
  FrameRateCell frame_rate_;
  DroppedFrameCounter dropped_frames_;
  StopFlag stop_;
  std::uint64_t last_pts_us_ = 0;
  std::uint32_t pool_width_ = 0;
  std::uint32_t pool_height_ = 0;
  std::uint32_t update_interval_fps_ = 0;  // the rate the capture's minimum interval was last set for
  std::string closed_text_;
  CaptureFailureHook on_failure_;
  bool failure_reported_ = false;
};

// The result of start_capture, kept while the engine runs. Destroying it stops the capture.
class CaptureSession {
 public:
  CaptureSession(std::optional<platform::WindowHandle> game_window, std::string label, StopFlag stop,
                 std::unique_ptr<platform::CaptureControl> control);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  const std::optional<platform::WindowHandle>& game_window() const { return game_window_; }
  const std::string& label() const { return label_; }

 private:
  friend void stop_capture(CaptureSession& session);
  std::optional<platform::WindowHandle> game_window_;
  std::string label_;
  StopFlag stop_;
  std::unique_ptr<platform::CaptureControl> control_;
};

// Resolves config.target (only it and config.framerate are read) and starts the capture.
// Throws ReplayError: TargetNotFound when the target cannot be found, CaptureFailed when the
// capture cannot start. On failure the device handoff is dropped unsent.
std::unique_ptr<CaptureSession> start_capture(const CapturePlatform& platform, const app::ReplayConfig& config,
                                              std::shared_ptr<FrameChannel> frames, DeviceHandoff device_handoff,
                                              FrameRateCell frame_rate, DroppedFrameCounter dropped_frames,
                                              platform::Clock::time_point start, std::optional<BoundGame> bound_game,
                                              CaptureFailureHook on_failure = {});

// Ends the capture and waits for its thread; a failure is only logged. Idempotent.
void stop_capture(CaptureSession& session);

}  // namespace pelko::capture
