// The clips folder as the user types it in Settings, PC Storage, in the real program's window
// (WebKitGTK under WebKitWebDriver, private X server and home) on the real engine: "~/Name" is
// the home's Name, the field shows it whole, the clip the buffer saves lands there and plays from
// the Library; a relative folder and one that cannot be written are refused when saved, and the
// folder in force stays.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "recorder_window.h"
#include "services.h"
#include "social_backend.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json page_value(RealWindow& window, const std::string& expression) {
  return window.run_script("return " + expression + ";");
}

// The texts of the toasts on screen, error ones marked.
json toasts(RealWindow& window) {
  return page_value(window, "[...document.querySelectorAll('#toast-area .toast')].map((t) => "
                            "(t.classList.contains('err') ? 'error: ' : '') + t.textContent)");
}

// Whether a toast on screen says `text`, or begins with it when it ends in ": " (a reason follows).
bool has_toast(RealWindow& window, const std::string& text) {
  const bool prefix = text.ends_with(": ");
  for (const auto& toast : toasts(window)) {
    const std::string shown = toast.get<std::string>();
    if (prefix ? shown.starts_with(text) : shown == text) return true;
  }
  return false;
}

void clear_toasts(RealWindow& window) {
  window.run_script("document.getElementById('toast-area').replaceChildren(); return true;");
}

// Types a folder into the field, as the user does, and saves it.
void save_folder(RealWindow& window, const std::string& text) {
  clear_toasts(window);
  window.run_script("document.getElementById('set-output-dir').value = ''; return true;");
  ASSERT_TRUE(window.type_into("#set-output-dir", text));
  ASSERT_TRUE(window.click("#set-save-storage"));
}

std::string stored_folder(RealWindow& window) {
  return json::parse(page_value(window, "localStorage.getItem('replay_prefs_v3')").get<std::string>())
      .value("outputDir", "");
}

}  // namespace

TEST(RealWindowClipsFolder, HomeFolderTypedWithATildeTakesTheClipAndTheLibraryPlaysIt) {
  shared_x_server();
  shared_pulse_server();
  RealWindow window(PELKO_BINARY);
  const fs::path name = window.home() / "TildeClips";
  ASSERT_TRUE(start_signed_in(window, "folder_tester"));
  // A folder taken as it is typed would appear in the program's working folder.
  const fs::path working = fs::read_symlink("/proc/" + program_pid(window) + "/cwd");
  const bool tilde_before = fs::exists(working / "~");
  const bool clips_before = fs::exists(working / "Clips");
  window.run_script("document.querySelector('.rail-btn[data-tab=\"settings\"]').click();"
                    "document.querySelector('#tab-settings .sub-nav-item[data-sec=\"storage\"]').click(); return true;");

  save_folder(window, "~/TildeClips");
  ASSERT_TRUE(wait_until([&] { return has_toast(window, "Clips quality profile saved"); }, 10000)) << toasts(window);
  EXPECT_EQ(page_value(window, "document.getElementById('set-output-dir').value"), name.string());
  EXPECT_EQ(stored_folder(window), name.string());
  EXPECT_TRUE(fs::is_directory(name));
  EXPECT_TRUE(wait_until([&] { return page_value(window, "document.getElementById('set-resolved-dir').textContent") == name.string(); }, 10000));

  // Refused when saved, with the reason; the folder in force stays.
  const struct {
    std::string typed;
    std::string toast;
  } refusals[] = {
      {"Clips", "error: \"Clips\" is not a full folder path. Start it with / (or with ~/ for a folder in your home folder)."},
      // The kernel's folder: no one may make folders in it (the reason depends on who asks).
      {"/sys/clips", "error: Cannot save clips in \"/sys/clips\": "},
      {"/proc/version/clips", "error: Cannot save clips in \"/proc/version/clips\": Not a directory (os error 20)"},
  };
  for (const auto& r : refusals) {
    save_folder(window, r.typed);
    EXPECT_TRUE(wait_until([&] { return has_toast(window, r.toast); }, 10000)) << r.typed << ": " << toasts(window);
    EXPECT_EQ(stored_folder(window), name.string()) << r.typed;
  }
  EXPECT_EQ(fs::exists(working / "~"), tilde_before) << working;
  EXPECT_EQ(fs::exists(working / "Clips"), clips_before) << working;

  // The buffer's clip lands in the home's TildeClips and plays from the Library.
  clear_toasts(window);
  ASSERT_TRUE(window.click("#top-buffer-toggle"));
  ASSERT_TRUE(wait_until([&] { return has_toast(window, "Replay buffer started"); }, 20000)) << toasts(window) << window.log();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const json saved = window.invoke("save_instant_replay", json{{"durationSecs", 2}});
  ASSERT_TRUE(saved["ok"].is_string()) << saved << window.log();
  EXPECT_EQ(fs::path(saved["ok"].get<std::string>()).parent_path(), name);
  ASSERT_TRUE(wait_until([&] { return has_toast(window, "Saved clip to Library"); }, 10000)) << toasts(window);
  window.run_script("document.querySelector('.rail-btn[data-tab=\"library\"]').click(); return true;");
  const std::string card = "#clip-grid article.clip-card[data-path=" + json(saved["ok"].get<std::string>()).dump() + "]";
  ASSERT_TRUE(wait_until([&] { return page_value(window, "!!document.querySelector(" + json(card).dump() + ")") == true; }, 15000))
      << page_value(window, "[...document.querySelectorAll('#clip-grid article.clip-card')].map((c) => c.dataset.path)");
  ASSERT_TRUE(window.click(card + " .clip-thumb"));
  const std::string played = "return document.getElementById('modal-video').currentTime;";
  ASSERT_TRUE(wait_until([&] { return window.run_script(played).get<double>() > 0.3; }, 20000))
      << page_value(window, "(() => { const v = document.getElementById('modal-video');"
                            "return { src: v.src, ready: v.readyState, error: v.error && v.error.code }; })()")
      << window.log();
  std::cout << "screenshot: " << window.screenshot("clips-folder-tilde-player").string() << std::endl;
  ASSERT_TRUE(window.click("#modal-close"));
  window.invoke("stop_replay_buffer");
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  EXPECT_EQ(window.console_errors(), "") << window.log();
}
