#pragma once
// What the private X server's screen shows: the pixels of a rectangle of the root window (as the
// screen shows them, overlays and compositing included), read with ImageMagick's import.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"

namespace pelko::testing {

struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB, row by row; empty when the screen could not be read

  // The pixel at screen coordinates (sx, sy), inside the area.
  std::uint32_t at(int sx, int sy) const { return rgb[std::size_t(sy - y) * width + (sx - x)]; }
};

inline ScreenArea screen_area(int x, int y, int width, int height) {
  ScreenArea area{x, y, width, height, {}};
  const std::string geometry = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                               std::to_string(y);
  const std::string raw =
      run_capture({"import", "-silent", "-window", "root", "-crop", geometry, "+repage", "-depth", "8", "rgb:-"});
  if (raw.size() != std::size_t(width) * height * 3) return area;
  area.rgb.resize(std::size_t(width) * height);
  for (std::size_t i = 0; i < area.rgb.size(); ++i) {
    area.rgb[i] = std::uint32_t(std::uint8_t(raw[i * 3])) << 16 | std::uint32_t(std::uint8_t(raw[i * 3 + 1])) << 8 |
                  std::uint8_t(raw[i * 3 + 2]);
  }
  return area;
}

// A PNG of the whole screen at path (for a person to look at).
inline void save_screenshot(const std::filesystem::path& path) {
  run_capture({"import", "-silent", "-window", "root", path.string()});
}

}  // namespace pelko::testing
