#pragma once
// Still pictures of the screen and of single windows, for previews.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/desktop.h"

namespace pelko::platform {

// 4 bytes a pixel (blue, green, red, unused), rows of width × 4 bytes, top row first.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// An open connection to the screen.
class ScreenReader {
 public:
  virtual ~ScreenReader() = default;
  // The screen under the rectangle; parts off the screen are black. nullopt when it fails.
  virtual std::optional<Bitmap> copy_area(const Rect& area) = 0;
  // The window drawn by itself at its outer size, whatever covers it where the system keeps
  // that; nullopt when it cannot be drawn.
  virtual std::optional<Bitmap> print_window(WindowHandle window) = 0;
};

class Snapshots {
 public:
  virtual ~Snapshots() = default;
  // nullptr when the screen cannot be read at all.
  virtual std::unique_ptr<ScreenReader> open_screen() = 0;
};

Snapshots& system_snapshots();

}  // namespace pelko::platform
