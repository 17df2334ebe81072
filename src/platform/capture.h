#pragma once
// Screen and window capture: a monitor or a window is captured on a thread of the capture
// layer's own, which creates its device there, builds the caller's handler with it and hands
// it every frame, one call at a time, until the capture is stopped, the item goes away, the
// handler fails or the capture itself fails.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "platform/gpu.h"

namespace pelko::platform {

// A top-level window carrying this property (CARDINAL 1) is left out of our monitor captures:
// what lies below it shows instead. Other recorders still see it.
inline constexpr const char* kExcludeFromCaptureAtom = "_PELKO_EXCLUDE_FROM_CAPTURE";

struct CaptureItem {
  enum class Kind { Monitor, Window };
  Kind kind = Kind::Monitor;
  std::uint64_t handle = 0;  // a MonitorHandle or a WindowHandle
};

struct CaptureSettings {
  bool border_required = false;
  std::uint32_t min_update_interval_us = 16'666;
  PixelFormat pixel_format = PixelFormat::Bgra8;
};

// A failure of the capture layer itself; what() is the layer's text.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Handed to each on_frame_arrived call: a stop requested here ends the capture once the call
// has returned; a new minimum interval applies from the next frame on. It says when the frame's
// picture was taken, where the layer knows.
class FrameControl {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  explicit FrameControl(std::optional<time_point> taken_at = std::nullopt) : taken_at_(taken_at) {}
  std::optional<time_point> taken_at() const { return taken_at_; }
  void request_stop() { stop_ = true; }
  bool stop_requested() const { return stop_; }
  void set_min_update_interval(std::uint32_t interval_us) { interval_us_ = interval_us; }
  std::uint32_t new_min_update_interval() const { return interval_us_; }  // 0: unchanged

 private:
  std::optional<time_point> taken_at_;
  bool stop_ = false;
  std::uint32_t interval_us_ = 0;
};

class CaptureHandler {
 public:
  virtual ~CaptureHandler() = default;
  // The frame is valid for the call only. An exception ends the capture; it is kept and
  // rethrown by CaptureControl::join().
  virtual void on_frame_arrived(const Texture& frame, FrameControl& control) = 0;
  // The monitor or window went away; the capture ends after this call.
  virtual void on_item_closed() = 0;
  // The capture ended on a failure of the layer (not of this handler); join() rethrows it.
  virtual void on_capture_failed(const std::string& text) = 0;
};

// Builds the handler on the capture thread with the capture's device. An exception fails the
// start with "New handler error: " and its text.
using HandlerFactory = std::function<std::unique_ptr<CaptureHandler>(const DevicePtr& device)>;

// Raised to end a capture; the capture thread waits on it between frames.
class QuitSignal {
 public:
  void raise();
  bool raised() const;
  // Waits until the deadline or the signal; returns whether the signal is raised.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// One capture backend's source of frames, opened and used on the capture thread.
class FrameSource {
 public:
  struct Event {
    enum class Kind { Frame, ItemClosed, Quit };
    Kind kind = Kind::Quit;
    const Texture* frame = nullptr;  // for Frame: valid until the next call
    std::optional<std::chrono::steady_clock::time_point> taken_at{};  // for Frame: when its picture was taken
  };
  virtual ~FrameSource() = default;
  virtual DevicePtr device() = 0;
  // Waits for the next frame, the item's end or the quit signal. Throws CaptureError.
  virtual Event next(QuitSignal& quit) = 0;
  // Frames come no sooner than this apart from now on.
  virtual void set_min_update_interval(std::uint32_t interval_us) = 0;
};

// The handle of a running capture thread.
class CaptureControl {
 public:
  // Opens the source and builds the handler on a new thread; returns once the capture runs.
  // Throws CaptureError with the failure of either.
  CaptureControl(std::function<std::unique_ptr<FrameSource>()> open_source, HandlerFactory make_handler);
  // Stops and joins a capture that is still running; its outcome is dropped.
  ~CaptureControl();
  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;

  // Asks the thread to end after the frame in hand.
  void request_stop();
  // Whether the thread has ended, for any reason.
  bool finished() const;
  // Waits for the thread. Rethrows the handler's exception, or CaptureError for a failure of
  // the layer; returns normally for a clean end. A second call returns at once.
  void join();

 private:
  void run(FrameSource& source, CaptureHandler& handler);

  QuitSignal quit_;
  std::thread thread_;
  std::exception_ptr outcome_;
  std::atomic<bool> finished_{false};
  bool joined_ = false;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  // Throws CaptureError with the layer's text when the capture cannot start.
  virtual std::unique_ptr<CaptureControl> start(const CaptureItem& item, const CaptureSettings& settings,
                                                HandlerFactory make_handler) = 0;
};

// The capture layer of the session this process runs in.
Capturer& system_capturer();

}  // namespace pelko::platform
