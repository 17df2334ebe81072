#pragma once
// Questions asked of the windowing system: top-level windows, the foreground window and the
// monitors with their display modes. Handles are opaque numbers (0 means none); titles are
// the bytes the window system holds, meant as UTF-8 but not checked, so callers decide how
// strictly to read them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

using WindowHandle = std::uint64_t;
using MonitorHandle = std::uint64_t;

// Screen coordinates, right and bottom exclusive.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool contains(std::int32_t x, std::int32_t y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const Rect&) const = default;
};

struct WindowStyle {
  bool child = false;        // not a top-level window of its own
  bool tool_window = false;  // a palette, toolbar, dock or other window kept off the task bar
};

struct MonitorInfo {
  Rect monitor;             // the whole monitor
  Rect work;                // the part not covered by panels
  std::string device_name;  // the output's name, such as "DP-1"
};

struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Windows.
  virtual WindowHandle foreground_window() = 0;
  // Top-level windows, topmost first; nullopt when the list cannot be read.
  virtual std::optional<std::vector<WindowHandle>> top_level_windows() = 0;
  virtual bool is_window(WindowHandle window) = 0;
  virtual bool is_visible(WindowHandle window) = 0;
  virtual bool is_minimized(WindowHandle window) = 0;
  virtual std::uint32_t window_pid(WindowHandle window) = 0;  // 0 when unknown
  virtual bool client_rect_readable(WindowHandle window) = 0;
  virtual WindowStyle window_style(WindowHandle window) = 0;
  virtual std::string window_title(WindowHandle window) = 0;  // empty when it cannot be read
  virtual std::optional<Rect> window_rect(WindowHandle window) = 0;  // outer, frame included

  // Monitors.
  virtual std::optional<MonitorHandle> monitor_at_point(std::int32_t x, std::int32_t y) = 0;
  // In the system's order; nullopt when the list cannot be read.
  virtual std::optional<std::vector<MonitorHandle>> monitors() = 0;
  // The monitor the window overlaps most, else the primary one.
  virtual std::optional<MonitorHandle> monitor_from_window(WindowHandle window) = 0;
  virtual std::optional<MonitorInfo> monitor_info(MonitorHandle monitor) = 0;
  // Width and height of the primary screen.
  virtual std::pair<std::int32_t, std::int32_t> screen_size() = 0;

  // Display descriptions, by device name.
  virtual std::optional<std::string> monitor_friendly_name(const std::string& device_name) = 0;
  virtual std::optional<std::string> display_device_description(const std::string& device_name) = 0;
  virtual std::optional<DisplayMode> current_mode(const std::string& device_name) = 0;
};

// The desktop of the session this process runs in.
Desktop& system_desktop();

}  // namespace pelko::platform
