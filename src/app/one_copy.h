#pragma once
// One Pelko per user: a start of the windowed program while a copy runs hands its launch to that
// copy, which brings its window forward, so two copies never share (and lose) one user's settings,
// hotkeys and capture. The installer's window and the uninstaller never wait for a running copy.
#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/program_instance.h"
#include "platform/shell.h"
#include "updater/launch.h"

namespace pelko::app {

// The name the instance goes by in the user's runtime folder.
inline constexpr const char* kInstanceName = "pelko";

// How long a start waits for a copy that is still starting, or already ending, before it gives up.
inline constexpr std::chrono::seconds kOtherCopyWait{20};

// Whether a start in this mode runs once per user: the windowed program does, the installer and
// the uninstaller do not.
bool runs_once_per_user(updater::LaunchMode mode);

// The data two copies would share and lose to each other: the web view's folder, where the pages
// keep the user's settings.
std::filesystem::path shared_data_folder();

// The running copy: keeps the instance as application state (an update hands over through it)
// and from now on brings its window forward for every launch handed to it.
void take_handed_launches(const platform::AppHandle& app, std::shared_ptr<platform::ProgramInstance> instance);

// At exit: later starts no longer hand their launch to this copy, which is ending; they run.
void stop_taking_launches(const platform::AppHandle& app);

// A launch handed over: the update splash while it is up (it shows "main" itself when it is
// done), else "main": shown, un-minimised, raised and focused.
void bring_forward(const platform::AppHandle& app, const platform::HandedLaunch& launch);

}  // namespace pelko::app
