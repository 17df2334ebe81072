// Snapshots with XGetImage: screen areas from the root window, windows from their frame.
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

#include "platform/snapshot.h"
#include "x11_connection.h"

namespace pelko::platform::x11 {
namespace {

// Copies a 32-bit BGRX image into the bitmap at (x, y) as opaque BGRA; false for any other pixel
// layout. The X byte is padding, often zero: left as it is, readers that honour a BMP's fourth
// byte would draw the picture transparent.
bool blit(const XImage& image, Bitmap& bitmap, std::uint32_t x, std::uint32_t y) {
  if (image.bits_per_pixel != 32 || image.byte_order != LSBFirst || image.red_mask != 0xFF0000) return false;
  for (int row = 0; row < image.height; ++row) {
    std::uint8_t* out = bitmap.pixels.data() + (std::size_t(y + row) * bitmap.width + x) * 4;
    std::memcpy(out, image.data + std::size_t(row) * image.bytes_per_line, std::size_t(image.width) * 4);
    for (int i = 0; i < image.width; ++i) out[std::size_t(i) * 4 + 3] = 0xFF;
  }
  return true;
}

class X11ScreenReader final : public ScreenReader {
 public:
  explicit X11ScreenReader(DisplayPtr display) : display_(std::move(display)) {}

  std::optional<Bitmap> copy_area(const Rect& area) override {
    Display* d = display_.get();
    Bitmap bitmap{static_cast<std::uint32_t>(std::max(area.width(), 0)),
                  static_cast<std::uint32_t>(std::max(area.height(), 0)), {}};
    bitmap.pixels.assign(std::size_t(bitmap.width) * bitmap.height * 4, 0);
    int screen = DefaultScreen(d);
    Rect visible{std::max(area.left, 0), std::max(area.top, 0), std::min(area.right, DisplayWidth(d, screen)),
                 std::min(area.bottom, DisplayHeight(d, screen))};
    if (visible.width() <= 0 || visible.height() <= 0) return bitmap;
    auto image = get_image(DefaultRootWindow(d), visible.left, visible.top, visible.width(), visible.height());
    if (!image || !blit(*image, bitmap, visible.left - area.left, visible.top - area.top)) return std::nullopt;
    return bitmap;
  }

  std::optional<Bitmap> print_window(WindowHandle window) override {
    Display* d = display_.get();
    Window frame = frame_of(window);
    if (frame == 0) return std::nullopt;
    ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, frame, &attrs) || trap.sync() != 0 || attrs.map_state != IsViewable)
      return std::nullopt;
    auto image = get_image(frame, 0, 0, attrs.width, attrs.height);
    if (!image) return std::nullopt;
    Bitmap bitmap{static_cast<std::uint32_t>(attrs.width), static_cast<std::uint32_t>(attrs.height), {}};
    bitmap.pixels.assign(std::size_t(bitmap.width) * bitmap.height * 4, 0);
    if (!blit(*image, bitmap, 0, 0)) return std::nullopt;
    return bitmap;
  }

 private:
  struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
  };
  using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

  ImagePtr get_image(Drawable drawable, int x, int y, int width, int height) {
    ErrorTrap trap(display_.get());
    ImagePtr image(XGetImage(display_.get(), drawable, x, y, width, height, AllPlanes, ZPixmap));
    if (trap.sync() != 0) return nullptr;
    return image;
  }

  // The window manager's frame around a client window (the client itself when unframed).
  Window frame_of(WindowHandle window) {
    Display* d = display_.get();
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

  DisplayPtr display_;
};

class X11Snapshots final : public Snapshots {
 public:
  std::unique_ptr<ScreenReader> open_screen() override {
    DisplayPtr display = open_display();
    if (!display) return nullptr;
    return std::make_unique<X11ScreenReader>(std::move(display));
  }
};

}  // namespace
}  // namespace pelko::platform::x11

namespace pelko::platform {
Snapshots& system_snapshots() {
  static x11::X11Snapshots snapshots;
  return snapshots;
}
}  // namespace pelko::platform
