/*
 * Plays a test's scripted events into a running capture. The test queues events on a CaptureFeed,
 * and a FeedSource built by the capture's source factory takes them out one at a time in next().
 * Both share the feed through a shared_ptr, with its mutex guarding the queue, flags and settings.
 * An event counts as handled when the source is asked for another or destroyed, which is what
 * wait_idle() relies on.
 */
#include "platform/fake/capture/scripted_capture.h"

#include <cstring>

namespace pelko::platform::fake {

class FeedSource final : public FrameSource {
 public:
  explicit FeedSource(std::shared_ptr<CaptureFeed> feed) : feed_(std::move(feed)) {}

  // Setting ended_ releases wait_idle() even with events still queued, since this source will not
  // take them any more.
  ~FeedSource() override {
    std::lock_guard lock(feed_->mutex_);
    feed_->ended_ = true;
    feed_->busy_ = false;
    feed_->changed_.notify_all();
  }

  DevicePtr device() override { return feed_->device_; }

  void set_min_update_interval(std::uint32_t interval_us) override {
    std::lock_guard lock(feed_->mutex_);
    feed_->settings_.min_update_interval_us = interval_us;
  }

  Event next(QuitSignal& quit) override {
    std::unique_lock lock(feed_->mutex_);
    feed_->busy_ = false;
    feed_->changed_.notify_all();
    // Pushing does not signal changed_, so an empty queue is polled, with the lock dropped for
    // each 1 ms wait to let a push in. Quit is looked at only while the queue is empty, so events
    // already queued are delivered first.
    while (feed_->events_.empty()) {
      lock.unlock();
      if (quit.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1))) return {Event::Kind::Quit};
      lock.lock();
    }
    auto event = std::move(feed_->events_.front());
    feed_->events_.pop_front();
    // Set under the same lock as the pop; otherwise wait_idle() could see an empty queue and
    // return before the event was handled.
    feed_->busy_ = true;
    lock.unlock();
    switch (event.kind) {
      case CaptureFeed::Event::Kind::Close:
        return {Event::Kind::ItemClosed};
      case CaptureFeed::Event::Kind::Fail:
        throw CaptureError(event.text);
      case CaptureFeed::Event::Kind::Frame:
        break;
    }
    // The source owns the texture, so the pointer returned below stays valid only until the next
    // Frame event or the source's destruction.
    frame_ = std::make_unique<Texture>(TextureDesc{event.width, event.height, PixelFormat::Bgra8});
    std::memset(frame_->plane(0), event.fill, frame_->byte_size());
    return {Event::Kind::Frame, frame_.get()};
  }

 private:
  std::shared_ptr<CaptureFeed> feed_;
  std::unique_ptr<Texture> frame_;
};

void CaptureFeed::push_frame(std::uint32_t width, std::uint32_t height, std::uint8_t fill) {
  std::lock_guard lock(mutex_);
  events_.push_back({Event::Kind::Frame, width, height, fill, {}});
}

void CaptureFeed::close_item() {
  std::lock_guard lock(mutex_);
  events_.push_back({Event::Kind::Close, 0, 0, 0, {}});
}

void CaptureFeed::fail(const std::string& text) {
  std::lock_guard lock(mutex_);
  events_.push_back({Event::Kind::Fail, 0, 0, 0, text});
}

CaptureSettings CaptureFeed::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void CaptureFeed::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_ || (events_.empty() && !busy_); });
}

std::unique_ptr<CaptureControl> ScriptedCapturer::start(const CaptureItem& item, const CaptureSettings& settings,
                                                        HandlerFactory make_handler) {
  auto feed = std::make_shared<CaptureFeed>();
  feed->item_ = item;
  feed->settings_ = settings;
  {
    // Recorded before start_failure is checked, so a failed start also counts in starts() and its
    // feed is what feed() returns.
    std::lock_guard lock(mutex_);
    feeds_.push_back(feed);
  }
  if (start_failure) throw CaptureError(*start_failure);
  return std::make_unique<CaptureControl>([feed] { return std::make_unique<FeedSource>(feed); },
                                          std::move(make_handler));
}

std::shared_ptr<CaptureFeed> ScriptedCapturer::feed() const {
  std::lock_guard lock(mutex_);
  return feeds_.empty() ? nullptr : feeds_.back();
}

std::size_t ScriptedCapturer::starts() const {
  std::lock_guard lock(mutex_);
  return feeds_.size();
}

}  // namespace pelko::platform::fake
