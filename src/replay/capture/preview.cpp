/*
 * Makes one still picture of a capture target as a BMP file in memory. choose_source turns the
 * target into a screen rectangle and, for windows, a handle; preview_height derives the picture's
 * height from that rectangle's shape. capture_preview_bmp then lets the window draw itself, or
 * copies the screen area, directly into the file's buffer and fills in the header. A target that
 * cannot be resolved falls back to the whole screen, so the only error returned is a screen that
 * cannot be opened.
 */
#include "replay/capture/preview.h"

#include <algorithm>

#include "replay/capture/game_windows.h"
#include "replay/capture/window_lookup.h"

namespace pelko::capture {
namespace {

// The 14-byte file header plus the 40-byte info header; the pixels start right after them.
constexpr std::uint32_t kBmpHeaderSize = 54;
// Four bytes a pixel make 2560 a row, already the multiple of four that BMP rows need, so there is
// no padding.
constexpr std::uint32_t kRowBytes = kPreviewWidth * 4;

// The rectangle is kept for a window as well, because the screen copy needs it when the window
// cannot draw itself.
struct Source {
  platform::Rect rect;
  std::optional<platform::WindowHandle> window;
};

std::optional<platform::Rect> monitor_rect(platform::Desktop& desktop,
                                           const std::variant<platform::MonitorHandle, std::string>& lookup) {
  // The string alternative holds no monitor, so it counts as not found.
  auto* monitor = std::get_if<platform::MonitorHandle>(&lookup);
  if (monitor == nullptr) return std::nullopt;
  auto info = desktop.monitor_info(*monitor);
  return info ? std::optional(info->monitor) : std::nullopt;
}

// Where the picture comes from; anything not found is the whole primary screen.
Source choose_source(const CapturePlatform& platform, const core::CaptureTarget& target, const platform::Rect& fallback) {
  auto& desktop = platform.desktop;
  auto& processes = platform.processes;
  auto window_source = [&](std::optional<platform::WindowHandle> window) -> std::optional<Source> {
    if (!window) return std::nullopt;
    auto rect = desktop.window_rect(*window);
    // A window of 16 pixels or less in either direction is refused, which leads to the
    // whole-screen fallback.
    if (!rect || rect->width() <= 16 || rect->height() <= 16) return std::nullopt;
    return Source{*rect, *window};
  };
  auto monitor_source = [&](std::optional<platform::Rect> rect) -> std::optional<Source> {
    if (!rect) return std::nullopt;
    return Source{*rect, std::nullopt};
  };

  std::optional<Source> source = std::visit(
      [&](const auto& value) -> std::optional<Source> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, core::CaptureTarget::PrimaryMonitor>) {
          return monitor_source(monitor_rect(desktop, find_primary_monitor(desktop)));
        } else if constexpr (std::is_same_v<T, core::CaptureTarget::MonitorByIndex>) {
          // The target counts monitors from 0, while find_monitor is given a number counted from
          // 1.
          return monitor_source(monitor_rect(desktop, find_monitor(desktop, value.index + 1)));
        } else if constexpr (std::is_same_v<T, core::CaptureTarget::WindowByTitle>) {
          auto found = find_window_by_title(desktop, processes, value.title);
          auto* window = std::get_if<platform::WindowHandle>(&found);
          return window_source(window ? std::optional(*window) : std::nullopt);
        } else {
          // A game in the foreground wins over others; the full search runs only if the foreground
          // window is not one.
          std::optional<platform::WindowHandle> game;
          platform::WindowHandle foreground = desktop.foreground_window();
          if (classify_game_window(desktop, processes, foreground)) {
            game = foreground;
          } else if (auto found = enumerate_top_level_windows(desktop, processes)) {
            game = found->first;
          }
          // Once a game is found, an unusable rectangle leads to the fallback below, not to the
          // primary monitor's lookup.
          if (game) return window_source(game);
          return monitor_source(monitor_rect(desktop, find_primary_monitor(desktop)));
        }
      },
      target.kind);
  return source.value_or(Source{fallback, std::nullopt});
}

void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Writes the lowest byte first, as BMP requires, whatever the host's byte order: 640 becomes 80 02
// 00 00 in hex. The buffer must already reach past the last byte written.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::uint32_t preview_height(std::int32_t source_width, std::int32_t source_height) {
  auto sw = static_cast<std::uint32_t>(std::max(source_width, 16));
  auto sh = static_cast<std::uint32_t>(std::max(source_height, 16));
  // 1920 by 1080 gives 1080 * 640 / 1920 = 360. A 5120 by 1440 source would give 180 and is raised
  // to 200; an upright 1080 by 1920 one would give 1137 and is cut to 360. The floor of 16 above
  // rules out a division by zero.
  return std::clamp(sh * kPreviewWidth / sw, 200u, 360u);
}

std::variant<std::vector<std::uint8_t>, std::string> capture_preview_bmp(const CapturePlatform& platform,
                                                                         const core::CaptureTarget& target) {
  auto [cx, cy] = platform.desktop.screen_size();
  platform::Rect fallback{0, 0, std::max(cx, 1), std::max(cy, 1)};
  Source source = choose_source(platform, target, fallback);
  std::int32_t sw = std::max(source.rect.width(), 16);
  std::int32_t sh = std::max(source.rect.height(), 16);
  std::uint32_t height = preview_height(sw, sh);

  auto screen = platform.snapshots.open_screen();
  if (!screen) return std::string("GetDC failed");

  // Drawn straight into the file's rows, bottom row first; black where nothing could be read.
  std::vector<std::uint8_t> bmp(kBmpHeaderSize + std::size_t(kRowBytes) * height, 0);
  // The rows start at the file's last row and step backwards, so the picture's top row lands at
  // the end of the buffer. At height 360 that is offset 54 + 2560 * 359 = 919094.
  const platform::PixelRows rows{bmp.data() + kBmpHeaderSize + std::size_t(kRowBytes) * (height - 1), kPreviewWidth,
                                 height, -std::ptrdiff_t(kRowBytes)};
  if (!source.window || !screen->print_window(*source.window, rows)) {
    // A window that cannot draw itself shows the screen under it.
    screen->copy_area({source.rect.left, source.rect.top, source.rect.left + sw, source.rect.top + sh}, rows);
  }

  // Header fields not set below stay zero from the buffer's initial fill.
  bmp[0] = 'B';
  bmp[1] = 'M';
  put_u32(bmp, 2, static_cast<std::uint32_t>(bmp.size()));
  put_u32(bmp, 10, kBmpHeaderSize);
  put_u32(bmp, 14, 40);
  put_u32(bmp, 18, kPreviewWidth);
  // A positive height marks the rows as bottom-up, which must agree with the negative stride
  // above.
  put_u32(bmp, 22, height);
  put_u16(bmp, 26, 1);
  put_u16(bmp, 28, 32);
  put_u32(bmp, 30, 0);
  put_u32(bmp, 34, kRowBytes * height);
  return bmp;
}

}  // namespace pelko::capture
