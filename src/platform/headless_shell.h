#pragma once
// A shell without a screen: windows are rows in a table and events go to a callback. Used by
// tests and by pelko-call.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace pelko::platform {

class HeadlessShell final : public ShellBackend {
 public:
  struct Event {
    std::string name;
    std::string payload_json;
  };
  struct Placement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Placement&) const = default;
  };
  struct Window {
    WindowDesc desc;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    int overlay_style_count = 0;  // how often apply_overlay_styles ran
    bool ignores_cursor = false;
    std::optional<Placement> placement;  // the last show_window_at
  };
  using EventSink = std::function<void(const Event&)>;

  explicit HeadlessShell(EventSink on_event = {}) : on_event_(std::move(on_event)) {}

  bool emit(std::string_view event, std::string_view payload_json) override;
  std::optional<std::string> create_window(const WindowDesc& desc) override;
  bool window_exists(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool restore_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool is_window_visible(std::string_view label) override;
  bool destroy_window(std::string_view label) override;
  void exit(int code) override;
  void run_on_window_thread(std::function<void()> job) override { job(); }
  bool apply_overlay_styles(std::string_view label) override;
  bool set_ignore_cursor_events(std::string_view label, bool ignore) override;
  bool show_window_at(std::string_view label, int x, int y, int width, int height) override;
  int window_scale(std::string_view label) override;

  std::vector<Event> events() const;
  std::optional<Window> window(std::string_view label) const;
  std::optional<int> exit_code() const;
  // As the user minimising the window through the window manager: minimised, no longer focused.
  void minimize(std::string_view label);
  // Makes the next create_window of this label fail with text (to test start-up's fallbacks).
  void fail_window_creation(std::string label, std::string text);
  // The scale of every window from now on (1 unless set).
  void set_scale(int scale);

 private:
  bool update(std::string_view label, const std::function<void(Window&)>& change);

  EventSink on_event_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, std::string, std::less<>> creation_failures_;
  std::optional<int> exit_code_;
  int scale_ = 1;
};

}  // namespace pelko::platform
