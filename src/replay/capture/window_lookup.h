#pragma once
// Finding what to capture: monitors by position or number, windows by title, and the test of
// whether a window may be captured at all. Failures carry the capture layer's texts.
#include <cstdint>
#include <string>
#include <variant>

#include "platform/desktop.h"
#include "platform/processes.h"

namespace pelko::capture {

inline constexpr const char* kMonitorNotFound = "Failed to find the specified monitor.";
inline constexpr const char* kTitleNotUtf8 = "Failed to convert a Windows string from UTF-16";

// A lookup's result: what was found, or the layer's error text.
template <class T>
using Lookup = std::variant<T, std::string>;

// Visible, owned by another process, its client area readable, and neither a child nor a tool
// window.
bool is_capturable(platform::Desktop& desktop, platform::Processes& processes, platform::WindowHandle window);

// The same test for a handle that may no longer name a window.
bool is_capturable_window(platform::Desktop& desktop, platform::Processes& processes, platform::WindowHandle window);

// The monitor at screen point (0, 0).
Lookup<platform::MonitorHandle> find_primary_monitor(platform::Desktop& desktop);

// The monitor at 1-based position `number` in the system's order.
Lookup<platform::MonitorHandle> find_monitor(platform::Desktop& desktop, std::uint64_t number);

// The first capturable top-level window, topmost first, whose title contains `text` byte for
// byte. A title that is not valid text, met before a match, ends the search.
Lookup<platform::WindowHandle> find_window_by_title(platform::Desktop& desktop, platform::Processes& processes,
                                                    const std::string& text);

// The capturable top-level windows, topmost first; nullopt when the list cannot be read.
std::optional<std::vector<platform::WindowHandle>> capturable_windows(platform::Desktop& desktop,
                                                                      platform::Processes& processes);

}  // namespace pelko::capture
