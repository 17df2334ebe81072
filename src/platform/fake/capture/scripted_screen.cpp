/*
 * Serves screen and window pictures from bitmaps held in memory. open_screen() hands out a reader
 * that passes the matching bitmap to scale_picture(), which writes the caller's rows.
 */
#include "platform/fake/capture/scripted_screen.h"

namespace pelko::platform::fake {
namespace {

class ScriptedReader final : public ScreenReader {
 public:
  // Keeps a reference, not a copy: the ScriptedScreen must outlive its readers, and bitmaps
  // changed later show in the next read.
  explicit ScriptedReader(const ScriptedScreen& screen) : screen_(screen) {}

  bool copy_area(const Rect& area, const PixelRows& out) override {
    const Bitmap& s = screen_.screen;
    // The offsets place the bitmap as seen from the area's corner: for an area starting at (100,
    // 50), screen point (0, 0) lies at (-100, -50).
    scale_picture({s.pixels.data(), std::size_t(s.width) * 4, -area.left, -area.top, static_cast<std::int32_t>(s.width),
                   static_cast<std::int32_t>(s.height), area.width(), area.height()},
                  out);
    return true;
  }

  bool print_window(WindowHandle window, const PixelRows& out) override {
    auto it = screen_.windows.find(window);
    if (it == screen_.windows.end()) return false;
    const Bitmap& b = it->second;
    const auto w = static_cast<std::int32_t>(b.width), h = static_cast<std::int32_t>(b.height);
    scale_picture({b.pixels.data(), std::size_t(b.width) * 4, 0, 0, w, h, w, h}, out);
    return true;
  }

 private:
  const ScriptedScreen& screen_;
};

}  // namespace

Bitmap ScriptedScreen::pattern(std::uint32_t width, std::uint32_t height) {
  Bitmap b{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Four bytes per pixel, rows without padding: at width 4, pixel (1, 2) starts at (2 × 4 + 1)
      // × 4 = 36.
      auto* p = &b.pixels[(std::size_t(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 0x40;
      p[3] = 0;
    }
  return b;
}

std::unique_ptr<ScreenReader> ScriptedScreen::open_screen() {
  if (open_fails) return nullptr;
  return std::make_unique<ScriptedReader>(*this);
}

}  // namespace pelko::platform::fake
