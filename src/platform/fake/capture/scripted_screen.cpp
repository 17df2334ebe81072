#include "platform/fake/capture/scripted_screen.h"

#include <algorithm>
#include <cstring>

namespace pelko::platform::fake {
namespace {

class ScriptedReader final : public ScreenReader {
 public:
  explicit ScriptedReader(const ScriptedScreen& screen) : screen_(screen) {}

  std::optional<Bitmap> copy_area(const Rect& area) override {
    Bitmap out{static_cast<std::uint32_t>(std::max(area.width(), 0)),
               static_cast<std::uint32_t>(std::max(area.height(), 0)), {}};
    out.pixels.assign(std::size_t(out.width) * out.height * 4, 0);
    const Bitmap& s = screen_.screen;
    for (std::int32_t y = std::max(area.top, 0); y < std::min<std::int32_t>(area.bottom, s.height); ++y)
      for (std::int32_t x = std::max(area.left, 0); x < std::min<std::int32_t>(area.right, s.width); ++x)
        std::memcpy(&out.pixels[(std::size_t(y - area.top) * out.width + (x - area.left)) * 4],
                    &s.pixels[(std::size_t(y) * s.width + x) * 4], 4);
    return out;
  }

  std::optional<Bitmap> print_window(WindowHandle window) override {
    auto it = screen_.windows.find(window);
    if (it == screen_.windows.end()) return std::nullopt;
    return it->second;
  }

 private:
  const ScriptedScreen& screen_;
};

}  // namespace

Bitmap ScriptedScreen::pattern(std::uint32_t width, std::uint32_t height) {
  Bitmap b{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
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
