#pragma once
// A capture layer for tests: each started capture reads a feed of scripted events (frames,
// the item closing, a failure of the layer) that the test pushes.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture.h"

namespace pelko::platform::fake {

class CaptureFeed {
 public:
  // A BGRA frame of the given size, every byte set to `fill`.
  void push_frame(std::uint32_t width, std::uint32_t height, std::uint8_t fill = 0);
  void close_item();
  void fail(const std::string& text);
  // Waits until every pushed event has been handled or the capture has ended.
  void wait_idle();

  // The capture's device, made at start; tests switch its failures.
  DevicePtr device() const { return device_; }
  const CaptureItem& item() const { return item_; }
  // The settings the capture started with, and the interval it was last given.
  CaptureSettings settings() const;

 private:
  friend class ScriptedCapturer;
  friend class FeedSource;
  struct Event {
    enum class Kind { Frame, Close, Fail } kind;
    std::uint32_t width = 0, height = 0;
    std::uint8_t fill = 0;
    std::string text;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  bool busy_ = false;  // an event is being handled
  bool ended_ = false;
  DevicePtr device_ = std::make_shared<Device>();
  CaptureItem item_;
  CaptureSettings settings_;
};

class ScriptedCapturer final : public Capturer {
 public:
  // When set, every start fails with this text.
  std::optional<std::string> start_failure;

  std::unique_ptr<CaptureControl> start(const CaptureItem& item, const CaptureSettings& settings,
                                        HandlerFactory make_handler) override;

  // The feed of the latest capture started; null before the first.
  std::shared_ptr<CaptureFeed> feed() const;
  std::size_t starts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<CaptureFeed>> feeds_;
};

}  // namespace pelko::platform::fake
