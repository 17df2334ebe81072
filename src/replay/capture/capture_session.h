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

#include "core/settings.h"
#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/gpu.h"
#include "platform/processes.h"
#include "platform/snapshot.h"
#include "replay/engine_parts.h"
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

// Told once, on the capture thread, when a capture that was running ends by itself (the
// captured item went away, or a frame could not be handled), with the CaptureFailed error.
using CaptureFailureHook = std::function<void(const replay::ReplayError&)>;

// Set when the capture is being stopped; the frame handler reads it at every frame.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What the frame handler starts with.
struct FrameHandlerStart {
  std::optional<replay::DeviceHandoffSender> device_handoff;
  replay::StartInstant start;
  std::shared_ptr<replay::FrameChannel> frames;
  replay::FrameRateCell frame_rate;
  replay::FrameCounter dropped_frames;
  StopFlag stop;
};

// Runs on the capture thread, one frame at a time: paces frames to the configured rate, copies
// each accepted frame into a free pooled texture and offers it to the encoder without waiting.
// It is the frame channel's sender: the channel closes when the handler goes.
class FrameHandler final : public platform::CaptureHandler {
 public:
  static constexpr std::size_t kPoolSize = 4;

  // Throws ReplayError (EncoderInitFailed) when the device cannot be shared between threads.
  FrameHandler(FrameHandlerStart start, platform::DevicePtr device, platform::Clock& clock,
               std::string closed_text, CaptureFailureHook on_failure);
  ~FrameHandler() override;
  FrameHandler(const FrameHandler&) = delete;
  FrameHandler& operator=(const FrameHandler&) = delete;

  // Throws ReplayError (CaptureFailed) when the pool cannot be built.
  void on_frame_arrived(const platform::Texture& frame, platform::FrameControl& control) override;
  void on_item_closed() override;
  void on_capture_failed(const std::string& text) override;

 private:
  void handle_frame(const platform::Texture& frame, platform::FrameControl& control);
  void rebuild_pool(const platform::Texture& frame);
  void report_failure(const replay::ReplayError& error);

  std::vector<std::shared_ptr<replay::PooledTexture>> pool_;
  replay::StartInstant start_;
  std::shared_ptr<replay::FrameChannel> frames_;
  platform::DevicePtr device_;
  platform::Clock& clock_;
  replay::FrameRateCell frame_rate_;
  replay::FrameCounter dropped_frames_;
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
class CaptureSession final : public replay::CaptureRun {
 public:
  CaptureSession(std::optional<platform::WindowHandle> game_window, std::string label, StopFlag stop,
                 std::unique_ptr<platform::CaptureControl> control);
  ~CaptureSession() override;
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  std::optional<platform::WindowHandle> game_window() const override { return game_window_; }
  const std::string& label() const override { return label_; }
  void stop() override;

 private:
  friend void stop_capture(CaptureSession& session);
  std::optional<platform::WindowHandle> game_window_;
  std::string label_;
  StopFlag stop_;
  std::unique_ptr<platform::CaptureControl> control_;
};

// Resolves start.config.target (only it and the framerate are read) and starts the capture.
// Throws ReplayError: TargetNotFound when the target cannot be found, CaptureFailed when the
// capture cannot start. On failure the device handoff is dropped unsent and the frame channel
// closed.
std::unique_ptr<CaptureSession> start_capture(const CapturePlatform& platform, replay::CaptureStart start);

// Ends the capture and waits for its thread; a failure is only logged. Idempotent.
void stop_capture(CaptureSession& session);

}  // namespace pelko::capture
