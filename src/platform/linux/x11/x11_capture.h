#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <memory>

#include "platform/capture.h"
#include "platform/gpu.h"

namespace pelko::platform::x11 {

// An image in a shared-memory segment that the X server writes into, seen as a BGRA texture.
class ShmImage {
 public:
  // Throws CaptureError when the segment or image cannot be made, or pixels are not 32-bit BGRX.
  ShmImage(Display* display, Visual* visual, int depth, int width, int height);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* image() { return image_; }
  const Texture& texture() const { return *texture_; }
  int width() const { return image_->width; }
  int height() const { return image_->height; }

 private:
  Display* display_;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  std::unique_ptr<Texture> texture_;
};

// Captures monitors with XShm grabs of the root window and windows through their
// composite pixmaps, each on a connection of its own, at the settings' minimum interval.
class X11Capturer final : public Capturer {
 public:
  std::unique_ptr<CaptureControl> start(const CaptureItem& item, const CaptureSettings& settings,
                                        HandlerFactory make_handler) override;
};

}  // namespace pelko::platform::x11
