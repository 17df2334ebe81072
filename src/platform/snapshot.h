#pragma once
// Still pictures of the screen and of single windows, for previews.
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Where a picture is drawn: width × height pixels of 4 bytes (blue, green, red, alpha), the top
// row at `top_row` and each next one `stride` bytes on (negative for pictures kept bottom row
// first, as in a BMP file).
struct PixelRows {
  std::uint8_t* top_row = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::ptrdiff_t stride = 0;
};

inline PixelRows rows_of(Bitmap& bitmap) {
  return {bitmap.pixels.data(), bitmap.width, bitmap.height, std::ptrdiff_t(bitmap.width) * 4};
}

// An open connection to the screen. Pictures are drawn straight into the caller's rows, scaled
// to their size (nearest pixel) and opaque: only the pixels that size needs are read.
class ScreenReader {
 public:
  virtual ~ScreenReader() = default;
  // The screen under the rectangle; parts off the screen are black. False, with the rows left
  // as they were, when it fails.
  virtual bool copy_area(const Rect& area, const PixelRows& out) = 0;
  // The window drawn by itself at its outer size, whatever covers it where the system keeps
  // that; false, with the rows left as they were, when it cannot be drawn.
  virtual bool print_window(WindowHandle window, const PixelRows& out) = 0;
};

class Snapshots {
 public:
  virtual ~Snapshots() = default;
  // nullptr when the screen cannot be read at all.
  virtual std::unique_ptr<ScreenReader> open_screen() = 0;
};

Snapshots& system_snapshots();

// A 32-bit BGRX picture held by a reader: rows `stride` bytes apart, placed at (left, top) of a
// frame of frame_width × frame_height that is black around it.
struct PlacedPicture {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t frame_width = 0;
  std::int32_t frame_height = 0;
};

// Draws the frame into `out` by nearest pixel, reading only the pixels it keeps. Every pixel is
// opaque: the fourth byte of a screen is padding (0 from 24-bit windows), but an image decoder
// that finds any non-zero one reads them all as alpha and shows those areas see-through.
inline void scale_picture(const PlacedPicture& picture, const PixelRows& out) {
  std::vector<std::int32_t> columns(out.width);  // source column of each output column, -1 outside
  for (std::uint32_t x = 0; x < out.width; ++x) {
    auto frame_x = static_cast<std::int32_t>(std::int64_t(x) * picture.frame_width / out.width) - picture.left;
    columns[x] = frame_x >= 0 && frame_x < picture.width ? frame_x : -1;
  }
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::uint8_t* row = out.top_row + std::ptrdiff_t(y) * out.stride;
    auto frame_y = static_cast<std::int32_t>(std::int64_t(y) * picture.frame_height / out.height) - picture.top;
    const bool inside = frame_y >= 0 && frame_y < picture.height;
    const std::uint8_t* in = inside ? picture.pixels + std::size_t(frame_y) * picture.stride : nullptr;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint8_t* pixel = row + std::size_t(x) * 4;
      if (in != nullptr && columns[x] >= 0) {
        std::memcpy(pixel, in + std::size_t(columns[x]) * 4, 3);
      } else {
        pixel[0] = pixel[1] = pixel[2] = 0;
      }
      pixel[3] = 0xFF;
    }
  }
}

}  // namespace pelko::platform
