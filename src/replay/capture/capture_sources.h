#pragma once
// What can be captured: every monitor with its name, graphics device and mode, and every
// capturable top-level window with its process and size.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_read.h"
#include "platform/desktop.h"
#include "platform/processes.h"

namespace pelko::capture {

struct MonitorInfo {
  std::uint64_t index = 0;  // the value MonitorByIndex takes
  std::string name;
  std::string gpu;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool is_primary = false;
};

struct WindowInfo {
  std::string title;
  std::string process_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CaptureSources {
  std::vector<MonitorInfo> monitors;
  std::vector<WindowInfo> windows;
};

void to_json(core::OrderedJson& json, const MonitorInfo& value);
void to_json(core::OrderedJson& json, const WindowInfo& value);
void to_json(core::OrderedJson& json, const CaptureSources& value);

// Never fails: what cannot be read gets a default or is left out.
CaptureSources list_capture_sources_blocking(platform::Desktop& desktop, platform::Processes& processes);

// The monitor's own name for the output named `device`, trimmed; none when it has none.
std::optional<std::string> monitor_friendly_names(platform::Desktop& desktop, const std::string& device);

}  // namespace pelko::capture
