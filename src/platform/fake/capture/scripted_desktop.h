/*
 * Holds the tables behind a scripted desktop and the interface that reads them. One object serves
 * as both Desktop and Processes, so a window's pid can be looked up in the same object's process
 * table. The tables are public and read afresh on each query, so an edit shows in the next call.
 * No lock guards them.
 */
#pragma once
// A desktop described by tables, for tests: windows in enumeration order (topmost first),
// monitors in system order, processes by id. Edit the tables between calls.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/processes.h"

namespace pelko::platform::fake {

// The defaults describe an ordinary visible 800 × 600 window at the origin, so a test sets only
// what matters to it. The handle must be set to something other than 0, or lookups will not find
// the window.
struct ScriptedWindow {
  WindowHandle handle = 0;
  std::uint32_t pid = 0;
  std::string title;
  // With nullopt the window still exists, but window_rect() has no answer and
  // monitor_from_window() uses its fallbacks.
  std::optional<Rect> rect = Rect{0, 0, 800, 600};
  bool visible = true;
  bool minimized = false;
  bool child = false;
  bool tool_window = false;
  bool client_rect_readable = true;
};

// Looked up by handle in some queries and by device_name in others, so both should be unique in
// the list; the first match wins.
struct ScriptedMonitor {
  MonitorHandle handle = 0;
  Rect rect;
  std::string device_name;
  std::optional<std::string> friendly_name;
  std::optional<std::string> description;
  std::optional<DisplayMode> mode;
  // Affects monitor_info() alone.
  bool info_readable = true;
};

// The two names are independent: either can be missing while the other is still reported.
struct ScriptedProcess {
  std::optional<std::string> image_path;  // nullopt: the process cannot be inspected
  std::optional<std::string> base_name;
};

class ScriptedDesktop final : public Desktop, public Processes {
 public:
  std::vector<ScriptedWindow> window_list;
  std::vector<ScriptedMonitor> monitor_list;
  std::map<std::uint32_t, ScriptedProcess> process_list;
  // Returned as it is, without a check against window_list, so a test can name a foreground window
  // that is_window() denies.
  WindowHandle foreground = 0;
  std::uint32_t own_pid = 1;
  // These make the whole listing return nullopt, which differs from an empty list. Lookups of
  // single windows or monitors still work.
  bool window_list_fails = false;
  bool monitor_list_fails = false;
  // Work areas by monitor handle; a monitor without one is all work area.
  std::map<MonitorHandle, Rect> work_areas;

  // A 1920×1080 monitor "DP-1" at the origin, handle 1.
  static ScriptedMonitor primary_monitor();

  WindowHandle foreground_window() override { return foreground; }
  std::optional<std::vector<WindowHandle>> top_level_windows() override;
  bool is_window(WindowHandle window) override { return find(window) != nullptr; }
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

  std::uint32_t current_pid() override { return own_pid; }
  std::optional<std::string> image_path(std::uint32_t pid) override;
  std::optional<std::string> module_base_name(std::uint32_t pid) override;

 private:
  // The pointers returned here lead into the vectors above, so adding or removing rows can
  // invalidate them. They are used within one call and not kept.
  const ScriptedWindow* find(WindowHandle window) const;
  const ScriptedMonitor* find_monitor(MonitorHandle monitor) const;
  const ScriptedMonitor* find_device(const std::string& device_name) const;
};

}  // namespace pelko::platform::fake
