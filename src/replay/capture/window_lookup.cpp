/*
 * Answers each lookup from what the desktop reports at that moment and keeps no state between
 * calls. The title search runs over the already filtered window list, so a window it returns has
 * passed the same test as one checked by handle. Failures travel back as text in the result.
 */
#include "replay/capture/window_lookup.h"

#include "core/text.h"

namespace pelko::capture {

bool is_capturable(platform::Desktop& desktop, platform::Processes& processes, platform::WindowHandle window) {
  if (!desktop.is_visible(window)) return false;
  if (desktop.window_pid(window) == processes.current_pid()) return false;
  if (!desktop.client_rect_readable(window)) return false;
  auto style = desktop.window_style(window);
  return !style.child && !style.tool_window;
}

bool is_capturable_window(platform::Desktop& desktop, platform::Processes& processes, platform::WindowHandle window) {
  // The short-circuit order matters: a zero or dead handle is ruled out before any property of the
  // window is read.
  return window != 0 && desktop.is_window(window) && is_capturable(desktop, processes, window);
}

Lookup<platform::MonitorHandle> find_primary_monitor(platform::Desktop& desktop) {
  if (auto monitor = desktop.monitor_at_point(0, 0)) return *monitor;
  return std::string(kMonitorNotFound);
}

Lookup<platform::MonitorHandle> find_monitor(platform::Desktop& desktop, std::uint64_t number) {
  auto monitors = desktop.monitors();
  // Zero is refused before the subtraction below, where it would wrap. With two monitors, 1 and 2
  // give indices 0 and 1, while 0 and 3 give the error text.
  if (!monitors || number == 0 || number > monitors->size()) return std::string(kMonitorNotFound);
  return (*monitors)[number - 1];
}

std::optional<std::vector<platform::WindowHandle>> capturable_windows(platform::Desktop& desktop,
                                                                      platform::Processes& processes) {
  auto windows = desktop.top_level_windows();
  if (!windows) return std::nullopt;
  std::vector<platform::WindowHandle> kept;
  for (auto window : *windows)
    if (is_capturable(desktop, processes, window)) kept.push_back(window);
  return kept;
}

Lookup<platform::WindowHandle> find_window_by_title(platform::Desktop& desktop, platform::Processes& processes,
                                                    const std::string& text) {
  auto windows = capturable_windows(desktop, processes);
  if (!windows) return std::string("Failed to enumerate the desktop's windows.");
  for (auto window : *windows) {
    std::string title = desktop.window_title(window);
    if (!core::is_valid_utf8(title)) return std::string(kTitleNotUtf8);
    // An empty `text` is found in every title, so the first window listed would match.
    if (title.find(text) != std::string::npos) return window;
  }
  return "Failed to find a window with the name: " + text;
}

}  // namespace pelko::capture
