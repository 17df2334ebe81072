/*
 * Keeps windows as entries in a map keyed by label, so that shell calls merely change flags that
 * window() later reports. Most changes go through update(), which finds the entry and edits it
 * under mutex_, returning false for an unknown label. Events are logged and also passed to the
 * callback. The same mutex guards the log, the scale, the exit code and the scripted creation
 * failures.
 */
#include "platform/headless_shell.h"

namespace pelko::platform {

bool HeadlessShell::emit(std::string_view event, std::string_view payload_json) {
  Event e{std::string(event), std::string(payload_json)};
  {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  // Called after the lock is released, so the callback may use the shell again, and events()
  // already includes this event.
  if (on_event_) on_event_(e);
  return true;
}

std::optional<std::string> HeadlessShell::create_window(const WindowDesc& desc) {
  std::lock_guard lock(mutex_);
  // A scripted failure is checked before the duplicate label and used up here: the first
  // create_window returns its text and adds no window, and a retry proceeds normally.
  if (auto it = creation_failures_.find(desc.label); it != creation_failures_.end()) {
    std::string text = it->second;
    creation_failures_.erase(it);
    return text;
  }
  if (windows_.contains(desc.label)) return "a window labelled " + desc.label + " already exists";
  Window window;
  window.desc = desc;
  window.visible = desc.visible;
  // A window created hidden starts unfocused even when its description asks for focus.
  window.focused = desc.visible && desc.focus;
  windows_[desc.label] = std::move(window);
  return std::nullopt;
}

bool HeadlessShell::update(std::string_view label, const std::function<void(Window&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  // Runs with mutex_ held, and that mutex is not recursive, so a change must not call back into
  // the shell.
  change(it->second);
  return true;
}

bool HeadlessShell::window_exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}
bool HeadlessShell::show_window(std::string_view label) {
  return update(label, [](Window& w) { w.visible = true; });
}
bool HeadlessShell::hide_window(std::string_view label) {
  return update(label, [](Window& w) { w.visible = false; });
}
bool HeadlessShell::restore_window(std::string_view label) {
  // Focus dropped by minimize() is not given back here; that takes a focus_window call.
  return update(label, [](Window& w) { w.minimized = false; });
}
void HeadlessShell::minimize(std::string_view label) {
  update(label, [](Window& w) {
    w.minimized = true;
    w.focused = false;
  });
}
bool HeadlessShell::focus_window(std::string_view label) {
  return update(label, [](Window& w) { w.focused = true; });
}
bool HeadlessShell::is_window_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}
bool HeadlessShell::destroy_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  windows_.erase(it);
  return true;
}
bool HeadlessShell::apply_overlay_styles(std::string_view label) {
  return update(label, [](Window& w) { ++w.overlay_style_count; });
}
bool HeadlessShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return update(label, [ignore](Window& w) { w.ignores_cursor = ignore; });
}
bool HeadlessShell::show_window_at(std::string_view label, int x, int y, int width, int height) {
  // Capturing by reference works because update() runs the change before it returns.
  return update(label, [&](Window& w) {
    w.placement = Placement{x, y, width, height};
    w.visible = true;
  });
}
int HeadlessShell::window_scale(std::string_view label) {
  std::lock_guard lock(mutex_);
  // An unknown label gets 1 even after set_scale(2), while existing windows report 2.
  return windows_.contains(label) ? scale_ : 1;
}
void HeadlessShell::set_scale(int scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale;
}
void HeadlessShell::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code wins: exit(3) followed by exit(0) leaves 3.
  if (!exit_code_) exit_code_ = code;
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::optional<HeadlessShell::Window> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // Returns a copy, so later changes to the window do not show in it.
  return it->second;
}
std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
void HeadlessShell::fail_window_creation(std::string label, std::string text) {
  std::lock_guard lock(mutex_);
  // Setting a second text for a label before it is used replaces the first, so still only one
  // creation fails.
  creation_failures_[std::move(label)] = std::move(text);
}

}  // namespace pelko::platform
