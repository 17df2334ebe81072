#pragma once
// Building and running the application on the desktop shell: the configuration it starts
// with, the three handlers (setup, window events, page commands) and the event loop.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "platform/web_pages.h"

namespace pelko::platform {

// The program's own folders as the pages' local-file URLs see them. The pages read the media
// files the user keeps anywhere but in private places (hidden folders of the home folder, the web
// view's storage); these folders adjust that.
struct PageFileFolders {
  std::vector<std::filesystem::path> media;    // page media (imported fonts), readable wherever they lie
  std::vector<std::filesystem::path> secrets;  // sign-in tokens, keys: never readable
};

struct DesktopAppConfig {
  std::string identifier;    // names the web view's data folder under the user's data folder
  std::string product_name;  // application information reported to the web view
  std::string version;
  WindowDesc main_window;              // built by the shell when the loop starts, before setup
  std::uint32_t background_rgb = 0;    // shown before and behind the pages
  PageTable pages;                     // served under pelko://localhost/
  PageFileFolders page_files;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized };

struct WindowEvent {
  std::string label;
  WindowEventKind kind;
};

struct DesktopAppHandlers {
  // Runs once when the desktop is reachable, before the application and its windows are built,
  // with the desktop's startup notification id of this start (empty when none). An exit code
  // ends the run there, with nothing built.
  std::function<std::optional<int>(std::string_view startup_id)> before_build;
  // Runs once on the loop's thread, after the configured main window exists; page commands
  // are taken only after it has returned.
  std::function<void(const AppHandle&)> setup;
  // Every event of every window, on the loop's thread.
  std::function<void(const AppHandle&, const WindowEvent&)> on_window_event;
  // A page command call. False: no such command (the shell rejects the call with its text).
  std::function<bool(CommandCall&&)> on_command;
  // An application operation ("app." names) asked by the page of the window `label`, on the loop's
  // thread. True: the operation answers through `reply`, at once or later from any thread. False:
  // no such operation for that window (the shell refuses it through `reply`).
  std::function<bool(const AppHandle&, std::string_view label, std::string_view operation, std::string_view args,
                     ReplyHandle& reply)>
      on_app_operation;
  // Runs once on the loop's thread when the loop has ended, before the windows and the registered
  // state go: work that detached tasks keep alive (a running engine) is ended here.
  std::function<void(const AppHandle&)> before_exit;
};

// From this call on, the system's requests to quit (SIGTERM, SIGINT and SIGHUP) no longer end the
// process at once: they end the event loop of run_desktop_app as an exit request with code 0
// does, so before_exit runs. One that comes before the loop runs ends it as soon as it starts; one
// that comes after it ended (during before_exit) changes nothing. One the process was started to
// ignore stays ignored.
void hold_quit_requests();

// Builds the application and runs its event loop until an exit request or until the last
// window is gone; returns the exit code. Throws std::runtime_error when the application cannot
// be built (no display, for example).
int run_desktop_app(DesktopAppConfig config, DesktopAppHandlers handlers);

}  // namespace pelko::platform
