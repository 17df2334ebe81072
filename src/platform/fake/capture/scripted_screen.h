#pragma once
// A screen for tests: one bitmap for the whole screen and pictures of single windows.
#include <map>

#include "platform/snapshot.h"

namespace pelko::platform::fake {

class ScriptedScreen final : public Snapshots {
 public:
  Bitmap screen;                              // at screen point (0, 0)
  std::map<WindowHandle, Bitmap> windows;     // what print_window draws; absent: it fails
  bool open_fails = false;

  // A screen whose pixel (x, y) holds blue = x % 256, green = y % 256, red = 0x40.
  static Bitmap pattern(std::uint32_t width, std::uint32_t height);

  std::unique_ptr<ScreenReader> open_screen() override;
};

}  // namespace pelko::platform::fake
