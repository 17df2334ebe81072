#pragma once
// The desktop shell on GTK3 + WebKitGTK: one top-level window with one web view per label,
// the embedded pages under pelko://localhost/, local files under pelko-file://localhost/,
// the page bridge (commands, events, window operations) and the event loop. Every GTK call
// happens on the thread that built the shell; calls from other threads are posted to it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/desktop_app.h"
#include "platform/shell.h"

namespace pelko::platform::gtk {

struct GtkShellOptions {
  // Folder of the web view's data (local storage among it); empty: the identifier's folder
  // under the user's data folder.
  std::filesystem::path data_dir;
  // Lets WebKitWebDriver drive the windows (tests only).
  bool automation = false;
};

class GtkShell final : public ShellBackend, public std::enable_shared_from_this<GtkShell> {
 public:
  // GTK must be initialised on this thread first. Throws std::runtime_error on failure.
  static std::shared_ptr<GtkShell> create(DesktopAppConfig config, DesktopAppHandlers handlers,
                                          GtkShellOptions options = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Builds the configured main window (hidden) and runs the setup handler. Throws when the
  // main window cannot be built.
  void start();
  // start() unless done, then the event loop until exit; returns the exit code.
  int run();
  // Destroys every window without window events and releases the application handle (and with
  // it the registered state). Called by run() at its end and by the destructor.
  void shutdown();

  const AppHandle& app() const { return app_; }
  std::optional<int> exit_code() const { return exit_code_; }

  // Iterates the event loop until done() holds or the time is up; false on time-out.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Runs body as an async JavaScript function in the page of label and hands over its result
  // as JSON text ("null" for undefined), or the exception's text with ok false.
  using ScriptResult = std::function<void(bool ok, std::string text)>;
  void call_page_function(std::string_view label, std::string_view body, ScriptResult done);

  // ShellBackend. Callable from any thread.
  bool emit(std::string_view event, std::string_view payload_json) override;
  std::optional<std::string> create_window(const WindowDesc& desc) override;
  bool window_exists(std::string_view label) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool restore_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool is_window_visible(std::string_view label) override;
  bool destroy_window(std::string_view label) override;
  bool present_window(std::string_view label, std::string_view startup_id) override;
  void exit(int code) override;
  void run_on_window_thread(std::function<void()> job) override;
  bool apply_overlay_styles(std::string_view label) override;
  bool set_ignore_cursor_events(std::string_view label, bool ignore) override;
  bool show_window_at(std::string_view label, int x, int y, int width, int height) override;
  int window_scale(std::string_view label) override;

  struct Impl;

 private:
  GtkShell(DesktopAppConfig config, DesktopAppHandlers handlers, GtkShellOptions options);

  std::unique_ptr<Impl> impl_;
  AppHandle app_;
  std::optional<int> exit_code_;
};

}  // namespace pelko::platform::gtk
