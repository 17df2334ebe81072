/*
 * Collects the monitors and windows that can be captured and turns the result into JSON.
 * list_capture_sources_blocking gets the handles from the desktop and passes each one to
 * describe_monitor or describe_window. A monitor gets an entry even when nothing about it can be
 * read, with defaults filling the gaps, while a window that fails a check is left out. The to_json
 * for the whole list relies on the two for its elements.
 */
#include "replay/capture/capture_sources.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/text.h"
#include "replay/capture/window_lookup.h"

namespace pelko::capture {
namespace {

// Titles of windows that are never offered: the program's own and the system's shell.
constexpr std::array<std::string_view, 4> kHiddenTitles = {"Replay", "Replay Overlay", "Program Manager",
                                                           "Windows Input Experience"};

MonitorInfo describe_monitor(platform::Desktop& desktop, platform::MonitorHandle monitor, std::uint64_t index,
                             std::optional<platform::MonitorHandle> primary) {
  MonitorInfo info;
  info.index = index;
  auto system_info = desktop.monitor_info(monitor);
  // A device name that is missing or not valid UTF-8 becomes empty, and an empty one skips the
  // description and mode lookups below, so their defaults apply.
  std::string device = system_info && core::is_valid_utf8(system_info->device_name) ? system_info->device_name : "";

  if (auto friendly = monitor_friendly_names(desktop, device)) {
    info.name = *friendly;
  } else if (!device.empty()) {
    info.name = device;
  } else {
    // The shown number counts from 1 and index from 0: index 0 becomes "Display 1".
    info.name = "Display " + std::to_string(index + 1);
  }

  auto description = device.empty() ? std::nullopt : desktop.display_device_description(device);
  info.gpu = description && core::is_valid_utf8(*description) ? *description : "GPU Display";

  auto mode = device.empty() ? std::nullopt : desktop.current_mode(device);
  info.width = mode ? mode->width : 1920;
  info.height = mode ? mode->height : 1080;
  // A mode that reports 0 Hz keeps its width and height and only has its rate replaced by 60.
  info.refresh_hz = mode && mode->refresh_hz != 0 ? mode->refresh_hz : 60;

  // When the primary monitor is unknown, the first in the list is marked instead.
  info.is_primary = primary ? monitor == *primary : index == 0;
  return info;
}

std::optional<WindowInfo> describe_window(platform::Desktop& desktop, platform::Processes& processes,
                                          platform::WindowHandle window) {
  std::string title = desktop.window_title(window);
  if (!core::is_valid_utf8(title)) return std::nullopt;
  std::string trimmed(core::trim_white_space(title));
  // The match is exact and case-sensitive, but on the trimmed title: " Replay " is hidden, "Replay
  // 2" is not.
  if (trimmed.empty() || std::find(kHiddenTitles.begin(), kHiddenTitles.end(), trimmed) != kHiddenTitles.end())
    return std::nullopt;

  auto rect = desktop.window_rect(window);
  // A window of exactly 120 by 80 is kept. This lower bound also keeps the casts to unsigned below
  // from wrapping a negative size.
  if (!rect || rect->width() < 120 || rect->height() < 80) return std::nullopt;

  std::uint32_t pid = desktop.window_pid(window);
  auto base_name = pid != 0 ? processes.module_base_name(pid) : std::nullopt;
  std::string process_name = base_name && core::is_valid_utf8(*base_name) ? *base_name : "Application";

  return WindowInfo{std::move(trimmed), std::move(process_name), static_cast<std::uint32_t>(rect->width()),
                    static_cast<std::uint32_t>(rect->height())};
}

}  // namespace

std::optional<std::string> monitor_friendly_names(platform::Desktop& desktop, const std::string& device) {
  std::string_view wanted = core::trim_white_space(device);
  if (wanted.empty()) return std::nullopt;
  auto name = desktop.monitor_friendly_name(std::string(wanted));
  if (!name) return std::nullopt;
  std::string trimmed(core::trim_white_space(*name));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

CaptureSources list_capture_sources_blocking(platform::Desktop& desktop, platform::Processes& processes) {
  CaptureSources sources;
  // On Windows the primary monitor's top-left corner is the origin of the desktop's coordinates.
  auto primary = desktop.monitor_at_point(0, 0);
  // A failed listing leaves its vector empty and does not stop the other one from being filled.
  if (auto monitors = desktop.monitors()) {
    for (std::size_t i = 0; i < monitors->size(); ++i)
      sources.monitors.push_back(describe_monitor(desktop, (*monitors)[i], i, primary));
  }
  if (auto windows = capturable_windows(desktop, processes)) {
    for (auto window : *windows)
      if (auto info = describe_window(desktop, processes, window)) sources.windows.push_back(std::move(*info));
  }
  return sources;
}

void to_json(core::OrderedJson& json, const MonitorInfo& value) {
  json = core::OrderedJson::object();
  json["index"] = value.index;
  json["name"] = value.name;
  json["gpu"] = value.gpu;
  json["width"] = value.width;
  json["height"] = value.height;
  json["refresh_hz"] = value.refresh_hz;
  json["is_primary"] = value.is_primary;
}

void to_json(core::OrderedJson& json, const WindowInfo& value) {
  json = core::OrderedJson::object();
  json["title"] = value.title;
  json["process_name"] = value.process_name;
  json["width"] = value.width;
  json["height"] = value.height;
}

void to_json(core::OrderedJson& json, const CaptureSources& value) {
  json = core::OrderedJson::object();
  json["monitors"] = value.monitors;
  json["windows"] = value.windows;
}

}  // namespace pelko::capture
