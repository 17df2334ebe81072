/*
 * Answers questions about windows and monitors from an X server, behind the platform-neutral
 * Desktop interface. A query goes through connect, which fills a lock owned by the caller and
 * hands back the display, and then passes that display on to the private helpers. The helpers
 * receive the display but no lock, so the caller's lock has to live until the last use of the
 * display.
 */
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "x11_connection.h"

namespace pelko::platform::x11 {

// The monitor name held in an EDID block's display-name descriptor (tag 0xFC), trimmed.
std::optional<std::string> edid_monitor_name(std::string_view edid);

// Desktop queries over one connection of its own, made on first use and serialised.
class X11Desktop final : public Desktop {
 public:
  WindowHandle foreground_window() override;
  std::optional<std::vector<WindowHandle>> top_level_windows() override;
  bool is_window(WindowHandle window) override;
  bool is_visible(WindowHandle window) override;
  bool is_minimized(WindowHandle window) override;
  std::uint32_t window_pid(WindowHandle window) override;
  bool client_rect_readable(WindowHandle window) override;
  WindowStyle window_style(WindowHandle window) override;
  std::string window_title(WindowHandle window) override;
  std::optional<Rect> window_rect(WindowHandle window) override;

  std::optional<MonitorHandle> monitor_at_point(std::int32_t x, std::int32_t y) override;
  std::optional<std::vector<MonitorHandle>> monitors() override;
  std::optional<MonitorHandle> monitor_from_window(WindowHandle window) override;
  std::optional<MonitorInfo> monitor_info(MonitorHandle monitor) override;
  std::pair<std::int32_t, std::int32_t> screen_size() override;

  std::optional<std::string> monitor_friendly_name(const std::string& device_name) override;
  std::optional<std::string> display_device_description(const std::string& device_name) override;
  std::optional<DisplayMode> current_mode(const std::string& device_name) override;

 private:
  // One monitor as read from the server, with rectangle and name beside the handle, so one reading
  // can serve lookups by point, handle or name.
  struct Monitor {
    MonitorHandle handle;
    Rect rect;
    bool primary;
    std::string name;
  };
  // Locks the connection; nullptr when there is no display.
  Display* connect(std::unique_lock<std::mutex>& lock);
  std::vector<Monitor> read_monitors(Display* display);
  std::optional<XWindowAttributes> attributes(Display* display, Window window);
  std::optional<Rect> outer_rect(Display* display, Window window);

  // Guards display_. It is not recursive, so a query holding it must not call another query that
  // locks.
  std::mutex mutex_;
  DisplayPtr display_;
};

}  // namespace pelko::platform::x11
