#pragma once
// The process from its entry point to the event loop: logging, the launch mode, the update
// leftovers, the application with its three handlers, and the window rules.
#include <memory>

#include "overlay/overlay.h"
#include "platform/desktop_app.h"
#include "platform/shell.h"
#include "replay/engine_parts.h"
#include "updater/launch.h"

namespace pelko::app {

// Runs the program; returns the process exit code. (run.cpp, part of the executable.)
int run();

// Runs once when the event loop starts, after "main" exists: registers the state objects and
// opens the first window the launch mode asks for.
void setup(const platform::AppHandle& app, updater::LaunchMode mode);

// The state objects every command and task reaches: starts the Discord presence, builds the
// replay manager on the given engine parts and the overlay state, and registers both. Setup
// passes the parts of this computer; tools pass scripted ones. Returns the overlay state.
std::shared_ptr<overlay::OverlayShared> register_state_objects(const platform::AppHandle& app,
                                                               std::shared_ptr<replay::EngineParts> parts);

// The window rules: closing the splash before the hand-over, or the installer, ends the
// program; "main" takes the overlay with it.
void on_window_event(const platform::AppHandle& app, const platform::WindowEvent& event);

// At exit: a running engine is stopped (a running recording is saved first), so its threads do
// not outlive the program's statics.
void stop_engine_before_exit(const platform::AppHandle& app);

// At exit: the social backend this run started ends with it.
void stop_social_backend_before_exit(const platform::AppHandle& app);

platform::WindowDesc updater_window_desc();
platform::WindowDesc installer_window_desc();

}  // namespace pelko::app
