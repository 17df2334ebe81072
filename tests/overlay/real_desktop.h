#pragma once
// The real program's overlay seen from outside, on the private X server: windows by title, their
// geometry, and a stand-in game (a program of one solid colour copied under the game's process
// name, full screen).
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "webdriver.h"

namespace pelko::testing {

using SteadyClock = std::chrono::steady_clock;

inline double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Polls until done() or timeout_ms; the time it took, or a negative number on time-out.
inline double wait_ms(const std::function<bool()>& done, int timeout_ms, int step_ms = 20) {
  const auto start = SteadyClock::now();
  while (!done()) {
    if (ms_since(start) > timeout_ms) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return ms_since(start);
}

// The X id of the visible window titled exactly title, empty when there is none.
inline std::string visible_window(const std::string& title) {
  const std::string out = run_capture({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  return out.substr(0, out.find('\n'));
}

inline bool overlay_visible() { return !visible_window("Pelko Overlay").empty(); }

// The X id xdotool prints for `what` ("getwindowfocus", "getactivewindow").
inline std::string xdotool_window(const char* what) {
  std::string id = run_capture({"xdotool", what});
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The X id of the window with the keyboard focus.
inline std::string focused_window() { return xdotool_window("getwindowfocus"); }

// The X id of the window the window manager made the active one.
inline std::string active_window() { return xdotool_window("getactivewindow"); }

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

inline WindowGeometry geometry_of(const std::string& id) {
  WindowGeometry g;
  std::istringstream out(run_capture({"xdotool", "getwindowgeometry", "--shell", id}));
  for (std::string line; std::getline(out, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

// A window of a process named process_name in folder (the stand-in game program copied under that
// name), all of one colour: full screen (the window manager's full-screen state) when screen_width
// is given, else 400 by 300.
class StandInApp {
 public:
  StandInApp(const std::filesystem::path& folder, const std::string& process_name, const std::string& title,
             const std::string& colour, int screen_width = 0) {
    const auto binary = folder / process_name;
    if (!std::filesystem::exists(binary)) std::filesystem::copy_file(PELKO_STAND_IN_GAME, binary);
    std::vector<std::string> args{binary.string(), "--title", title, "--colour", colour};
    if (screen_width > 0) {
      args.push_back("--fullscreen");
    } else {
      args.insert(args.end(), {"--geometry", "400x300+200+200"});
    }
    process_ = ChildProcess(args);
    if (wait_ms([&] { return !(id_ = visible_window(title)).empty(); }, 20000) < 0)
      throw std::runtime_error("window did not appear: " + title);
    if (screen_width > 0 && wait_ms([&] { return geometry_of(id_).width == screen_width; }, 5000) < 0)
      throw std::runtime_error("window did not go full screen: " + title);
  }
  const std::string& id() const { return id_; }
  pid_t pid() const { return process_.pid(); }
  void activate() { run_capture({"xdotool", "windowactivate", id_}); }

 private:
  ChildProcess process_;
  std::string id_;
};

// Sets the program's overlay settings through its main page; false when refused.
inline bool configure_overlay(RealWindow& program, bool enabled, bool auto_arm, int toast_secs) {
  const nlohmann::json config = {
      {"enabled", enabled}, {"auto_arm_buffer", auto_arm}, {"corner", "TopRight"}, {"toast_duration_secs", toast_secs}};
  return program.invoke("update_overlay_config", {{"config", config}}).contains("ok");
}

// The game full screen and another application in front of it, the watcher having seen that one:
// the next activation of the game is a game coming to the front. The overlay is off meanwhile, so
// the game's own first appearance counts for nothing.
struct GameBehindAnotherApp {
  GameBehindAnotherApp(RealWindow& program, const std::string& game_colour, int screen_width, bool auto_arm,
                       int toast_secs)
      : ready(configure_overlay(program, false, auto_arm, toast_secs) && wait_for_a_check()),
        game(program.folder(), "cs2", "Game Window", game_colour, screen_width),
        other(program.folder(), "notes", "Other Window", "#00ff00") {
    other.activate();
    ready = ready && configure_overlay(program, true, auto_arm, toast_secs);
    // One disabled period and one check later, the watcher has seen the other application.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  }
  // A check already under way runs with the settings it read before its wait.
  static bool wait_for_a_check() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    return true;
  }
  // Brings the other application back to the front, so that the game may come again.
  void switch_away() {
    other.activate();
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  }
  bool ready;
  StandInApp game;
  StandInApp other;
};

}  // namespace pelko::testing
