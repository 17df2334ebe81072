// Snapshots on one connection kept open: screen areas from the root window, windows from their
// frame. Pictures are read through a shared-memory segment kept while their size holds (a plain
// image where the server offers none), and only the pixels of the scaled result are copied out.
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>

#include "platform/snapshot.h"
#include "x11_capture.h"
#include "x11_connection.h"

namespace pelko::platform::x11 {
namespace {

// The display and the memory its pictures arrive in. Used by one reader at a time.
class SnapshotConnection {
 public:
  Display* display() {
    if (!display_) {
      display_ = open_display();
      use_shm_ = display_ && XShmQueryExtension(display_.get());
    }
    return display_.get();
  }

  // The width × height rectangle of the drawable at (x, y), valid until the next grab; nullptr
  // when it cannot be read.
  const XImage* grab(Drawable drawable, Visual* visual, int depth, int x, int y, int width, int height) {
    Display* d = display_.get();
    if (use_shm_ && !fits(width, height, depth)) {
      segment_.reset();
      try {
        segment_ = std::make_unique<ShmImage>(d, visual, depth, width, height);
        segment_depth_ = depth;
      } catch (const CaptureError&) {
        use_shm_ = false;  // a server on another machine, or pixels the segment cannot hold
      }
    }
    ErrorTrap trap(d);
    if (segment_) {
      bool ok = XShmGetImage(d, drawable, segment_->image(), x, y, AllPlanes);
      return ok && trap.sync() == 0 ? segment_->image() : nullptr;
    }
    plain_.reset(XGetImage(d, drawable, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap));
    if (trap.sync() != 0) plain_.reset();
    return plain_.get();
  }

 private:
  struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
  };

  bool fits(int width, int height, int depth) const {
    return segment_ && segment_->width() == width && segment_->height() == height && segment_depth_ == depth;
  }

  DisplayPtr display_;
  bool use_shm_ = false;
  std::unique_ptr<ShmImage> segment_;  // destroyed before the display it is attached to
  int segment_depth_ = 0;
  std::unique_ptr<XImage, ImageDeleter> plain_;
};

// Draws the image, placed at (left, top) of its frame; false for pixels other than 32-bit BGRX.
bool scale_image(const XImage& image, std::int32_t left, std::int32_t top, std::int32_t frame_width,
                 std::int32_t frame_height, const PixelRows& out) {
  if (image.bits_per_pixel != 32 || image.byte_order != LSBFirst || image.red_mask != 0xFF0000) return false;
  scale_picture({reinterpret_cast<const std::uint8_t*>(image.data), std::size_t(image.bytes_per_line), left, top,
                 image.width, image.height, frame_width, frame_height},
                out);
  return true;
}

class X11ScreenReader final : public ScreenReader {
 public:
  X11ScreenReader(SnapshotConnection& connection, std::unique_lock<std::mutex> lock)
      : connection_(connection), lock_(std::move(lock)) {}

  bool copy_area(const Rect& area, const PixelRows& out) override {
    Display* d = connection_.display();
    int screen = DefaultScreen(d);
    Rect visible{std::max(area.left, 0), std::max(area.top, 0), std::min(area.right, DisplayWidth(d, screen)),
                 std::min(area.bottom, DisplayHeight(d, screen))};
    if (visible.width() <= 0 || visible.height() <= 0) {
      scale_picture({}, out);  // all black
      return true;
    }
    const XImage* image = connection_.grab(DefaultRootWindow(d), DefaultVisual(d, screen), DefaultDepth(d, screen),
                                           visible.left, visible.top, visible.width(), visible.height());
    return image != nullptr &&
           scale_image(*image, visible.left - area.left, visible.top - area.top, area.width(), area.height(), out);
  }

  bool print_window(WindowHandle window, const PixelRows& out) override {
    Display* d = connection_.display();
    Window frame = frame_of(window);
    if (frame == 0) return false;
    ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, frame, &attrs) || trap.sync() != 0 || attrs.map_state != IsViewable) return false;
    const XImage* image = connection_.grab(frame, attrs.visual, attrs.depth, 0, 0, attrs.width, attrs.height);
    return image != nullptr && scale_image(*image, 0, 0, attrs.width, attrs.height, out);
  }

 private:
  // The window manager's frame around a client window (the client itself when unframed).
  Window frame_of(WindowHandle window) {
    Display* d = connection_.display();
    ErrorTrap trap(d);
    Window current = static_cast<Window>(window);
    while (current != 0) {
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(d, current, &root, &parent, &children, &count) || trap.sync() != 0) return 0;
      if (children != nullptr) XFree(children);
      if (parent == root) return current;
      current = parent;
    }
    return 0;
  }

  SnapshotConnection& connection_;
  std::unique_lock<std::mutex> lock_;  // the connection is this reader's while it lives
};

class X11Snapshots final : public Snapshots {
 public:
  std::unique_ptr<ScreenReader> open_screen() override {
    std::unique_lock lock(mutex_);
    if (connection_.display() == nullptr) return nullptr;
    return std::make_unique<X11ScreenReader>(connection_, std::move(lock));
  }

 private:
  std::mutex mutex_;
  SnapshotConnection connection_;
};

}  // namespace
}  // namespace pelko::platform::x11

namespace pelko::platform {
Snapshots& system_snapshots() {
  // Never destroyed, like the desktop's connection: a preview may still be under way on a
  // worker thread while the process exits.
  static auto& snapshots = *new x11::X11Snapshots;
  return snapshots;
}
}  // namespace pelko::platform
