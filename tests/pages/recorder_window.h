#pragma once
// The recorder tab of the real program's window with a scene of the caller's choosing, for the
// real-window tests and the benchmark of the recorder studio.
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "webdriver.h"

namespace pelko::testing {

// The program's process id, as its launcher wrote it.
inline std::string program_pid(const RealWindow& window) {
  std::ifstream in(window.folder() / "pid");
  std::string pid;
  in >> pid;
  return pid;
}

// Stores `scene` as the page's scene, reloads the page and opens the Record tab with the window
// focused (the preview and the meters pause while it is not). False when the page did not boot
// or the window has no focus.
inline bool open_recorder(RealWindow& window, const nlohmann::json& scene) {
  const nlohmann::json prefs = {{"soundEnabled", false}, {"sceneSources", scene}};
  window.run_script("localStorage.setItem('replay_prefs_v3', " + nlohmann::json(prefs.dump()).dump() +
                    "); window.__beforeReload = true; location.reload(); return true;");
  for (int i = 0; i < 300 && window.run_script("return window.__beforeReload === true;") == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!window.wait_for_mark("pelko:boot-done")) return false;
  run_capture({"xdotool", "search", "--onlyvisible", "--pid", program_pid(window), "windowactivate"});
  window.run_script("document.querySelector('.rail-btn[data-tab=\"recorder\"]').click(); return true;");
  return window.run_script("return document.hasFocus();") == true;
}

}  // namespace pelko::testing
