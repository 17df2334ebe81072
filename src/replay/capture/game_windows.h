#pragma once
// Whether a top-level window is a game, and what to call it: a process in the table of known
// games (game_names.h says how names compare), or any process that is never a game by name
// whose window covers its monitor.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/desktop.h"
#include "platform/processes.h"

namespace pelko::capture {

// The game's display name, or none when the window is not a game.
std::optional<std::string> classify_game_window(platform::Desktop& desktop, platform::Processes& processes,
                                                platform::WindowHandle window);

// The first capturable top-level window (topmost first) that is a game, with its name.
std::optional<std::pair<platform::WindowHandle, std::string>> enumerate_top_level_windows(
    platform::Desktop& desktop, platform::Processes& processes);

// The lower-cased file name of the process's program. Only the backslash separates the parts of
// a Windows path; a native path ("/usr/bin/game") is cut at its last slash.
std::optional<std::string> process_exe_name(platform::Processes& processes, std::uint32_t pid);

// The name without its trailing ".exe" suffixes (case-sensitive, repeated).
std::string strip_exe_suffix(std::string_view name);

}  // namespace pelko::capture
