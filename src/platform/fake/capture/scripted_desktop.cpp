/*
 * Answers desktop and process queries from tables that the test fills in. Most queries look up one
 * row by handle, device name or process id and return one of its fields, with a neutral value
 * (false, 0, empty or nullopt) when no row matches. Window placement is worked out from
 * rectangles: the monitor holding point (0, 0) acts as the primary one, for screen_size() and as a
 * fallback in monitor_from_window().
 */
#include "platform/fake/capture/scripted_desktop.h"

#include <algorithm>

namespace pelko::platform::fake {

ScriptedMonitor ScriptedDesktop::primary_monitor() {
  return ScriptedMonitor{1, Rect{0, 0, 1920, 1080}, "DP-1", std::nullopt, std::nullopt, DisplayMode{1920, 1080, 60}};
}

// Handle 0 means no window, so it is refused even if a row was left with its default handle of 0.
// With duplicate handles the first row wins.
const ScriptedWindow* ScriptedDesktop::find(WindowHandle window) const {
  auto it = std::find_if(window_list.begin(), window_list.end(), [&](const auto& w) { return w.handle == window; });
  return window != 0 && it != window_list.end() ? &*it : nullptr;
}

const ScriptedMonitor* ScriptedDesktop::find_monitor(MonitorHandle monitor) const {
  auto it = std::find_if(monitor_list.begin(), monitor_list.end(), [&](const auto& m) { return m.handle == monitor; });
  return it != monitor_list.end() ? &*it : nullptr;
}

const ScriptedMonitor* ScriptedDesktop::find_device(const std::string& device_name) const {
  auto it = std::find_if(monitor_list.begin(), monitor_list.end(), [&](const auto& m) { return m.device_name == device_name; });
  return it != monitor_list.end() ? &*it : nullptr;
}

std::optional<std::vector<WindowHandle>> ScriptedDesktop::top_level_windows() {
  if (window_list_fails) return std::nullopt;
  std::vector<WindowHandle> handles;
  for (const auto& w : window_list) handles.push_back(w.handle);
  return handles;
}

bool ScriptedDesktop::is_visible(WindowHandle window) {
  auto* w = find(window);
  return w != nullptr && w->visible;
}

bool ScriptedDesktop::is_minimized(WindowHandle window) {
  auto* w = find(window);
  return w != nullptr && w->minimized;
}

std::uint32_t ScriptedDesktop::window_pid(WindowHandle window) {
  auto* w = find(window);
  return w != nullptr ? w->pid : 0;
}

bool ScriptedDesktop::client_rect_readable(WindowHandle window) {
  auto* w = find(window);
  return w != nullptr && w->client_rect_readable;
}

WindowStyle ScriptedDesktop::window_style(WindowHandle window) {
  auto* w = find(window);
  return w != nullptr ? WindowStyle{w->child, w->tool_window} : WindowStyle{};
}

std::string ScriptedDesktop::window_title(WindowHandle window) {
  auto* w = find(window);
  return w != nullptr ? w->title : std::string();
}

std::optional<Rect> ScriptedDesktop::window_rect(WindowHandle window) {
  auto* w = find(window);
  return w != nullptr ? w->rect : std::nullopt;
}

// Where monitors overlap, the first in the list is chosen.
std::optional<MonitorHandle> ScriptedDesktop::monitor_at_point(std::int32_t x, std::int32_t y) {
  for (const auto& m : monitor_list)
    if (m.rect.contains(x, y)) return m.handle;
  return std::nullopt;
}

std::optional<std::vector<MonitorHandle>> ScriptedDesktop::monitors() {
  if (monitor_list_fails) return std::nullopt;
  std::vector<MonitorHandle> handles;
  for (const auto& m : monitor_list) handles.push_back(m.handle);
  return handles;
}

// Picks the monitor sharing the largest area with the window. For a window spanning x 1800 to 2600
// and y 0 to 600, over monitors at x 0 to 1920 and 1920 to 3840, both 1080 high, the overlaps are
// 120 × 600 = 72000 and 680 × 600 = 408000, so the second is returned.
std::optional<MonitorHandle> ScriptedDesktop::monitor_from_window(WindowHandle window) {
  if (monitor_list.empty()) return std::nullopt;
  auto rect = window_rect(window);
  const ScriptedMonitor* best = nullptr;
  std::int64_t best_area = 0;
  for (const auto& m : monitor_list) {
    // An unknown window, or one without a rectangle, has no overlap to measure and goes straight
    // to the fallbacks below.
    if (!rect) break;
    std::int64_t w = std::min(rect->right, m.rect.right) - std::max(rect->left, m.rect.left);
    std::int64_t h = std::min(rect->bottom, m.rect.bottom) - std::max(rect->top, m.rect.top);
    // Both sides must be positive before multiplying: a monitor apart from the window in both
    // directions gives, say, -100 × -50 = 5000, which would pass for an overlap. The strict
    // comparison leaves a tie with the earlier monitor.
    if (w > 0 && h > 0 && w * h > best_area) best = &m, best_area = w * h;
  }
  if (best != nullptr) return best->handle;
  // Without any overlap the answer is the monitor at the origin, or the first in the list if none
  // covers that point. Only an empty list yields nullopt.
  if (auto primary = monitor_at_point(0, 0)) return primary;
  return monitor_list.front().handle;
}

// An unknown handle and a monitor with info_readable off give the same nullopt. Such a monitor is
// still listed by monitors() and can still be chosen by monitor_from_window().
std::optional<MonitorInfo> ScriptedDesktop::monitor_info(MonitorHandle monitor) {
  auto* m = find_monitor(monitor);
  if (m == nullptr || !m->info_readable) return std::nullopt;
  auto work = work_areas.find(monitor);
  return MonitorInfo{m->rect, work != work_areas.end() ? work->second : m->rect, m->device_name};
}

// Reads the rectangle from the table rather than through monitor_info(), so info_readable has no
// effect here. The size is 0 × 0 when no monitor covers the origin.
std::pair<std::int32_t, std::int32_t> ScriptedDesktop::screen_size() {
  auto primary = monitor_at_point(0, 0);
  auto* m = primary ? find_monitor(*primary) : nullptr;
  return m != nullptr ? std::pair{m->rect.width(), m->rect.height()} : std::pair{0, 0};
}

std::optional<std::string> ScriptedDesktop::monitor_friendly_name(const std::string& device_name) {
  auto* m = find_device(device_name);
  return m != nullptr ? m->friendly_name : std::nullopt;
}

std::optional<std::string> ScriptedDesktop::display_device_description(const std::string& device_name) {
  auto* m = find_device(device_name);
  return m != nullptr ? m->description : std::nullopt;
}

std::optional<DisplayMode> ScriptedDesktop::current_mode(const std::string& device_name) {
  auto* m = find_device(device_name);
  return m != nullptr ? m->mode : std::nullopt;
}

// A process missing from the table and one whose path is unset look the same to the caller.
std::optional<std::string> ScriptedDesktop::image_path(std::uint32_t pid) {
  auto it = process_list.find(pid);
  return it != process_list.end() ? it->second.image_path : std::nullopt;
}

std::optional<std::string> ScriptedDesktop::module_base_name(std::uint32_t pid) {
  auto it = process_list.find(pid);
  return it != process_list.end() ? it->second.base_name : std::nullopt;
}

}  // namespace pelko::platform::fake
