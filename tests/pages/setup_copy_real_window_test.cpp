// The user's setup in the real program's window (WebKitGTK under WebKitWebDriver, private X server
// and home) across starts: the web view's local storage removed or damaged between two runs, and
// a record cut short, bring the setup back from Pelko's own copy in its data folder with a notice;
// the user only signs in again. A kill a second after a change keeps the setup, the new copy in
// place.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "recorder_window.h"
#include "services.h"
#include "social_backend.h"
#include "text_file.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

fs::path copy_file(const RealWindow& window) { return window.folder() / "data" / "Skorvix" / "setup.json"; }

// The setup record in Pelko's copy, null while there is none.
json copied_prefs(const RealWindow& window) {
  const json copy = json::parse(read_text_file(copy_file(window)), nullptr, false);
  return copy.is_object() && copy.contains("replay_prefs_v3") ? copy["replay_prefs_v3"] : json();
}

// The files of the web view's local storage under the window's data folder (its database and the
// journal beside it).
std::vector<fs::path> local_storage_files(const RealWindow& window) {
  std::vector<fs::path> files;
  const fs::path root = window.folder() / "data" / "com.pelko.studio";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (it->is_regular_file() && name.find("localstorage") != std::string::npos) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

json page_value(RealWindow& window, const std::string& expression) {
  return window.run_script("return " + expression + ";");
}

// The start-up notice's paragraphs; empty when none is shown.
json notice_lines(RealWindow& window) {
  return page_value(window, "document.getElementById('start-notice').hidden ? [] : "
                            "[...document.querySelectorAll('#start-notice-lines p')].map((p) => p.textContent)");
}

void close_window(RealWindow& window) {
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
  window.end_session();
}

// Turns the clip chime off in Settings, as the user does, and adds a third clip slot.
void change_setup(RealWindow& window) {
  window.run_script("document.querySelector('.rail-btn[data-tab=\"settings\"]').click(); return true;");
  ASSERT_TRUE(window.click("#hk-sound-chk"));
  ASSERT_TRUE(window.click("#btn-add-clip-hk"));
  ASSERT_EQ(page_value(window, "document.getElementById('hk-sound-chk').checked"), false);
}

// Whether a stored setup record holds the setup of change_setup.
bool holds_changed_setup(const json& prefs) {
  return prefs.is_object() && prefs.value("soundEnabled", true) == false && prefs.contains("hotkeys") &&
         prefs["hotkeys"].value("clip_bindings", json::array()).size() == 3;
}

// What the back end holds after the page's pushes at load: the setup of change_setup.
void expect_changed_setup_in_force(RealWindow& window, const std::string& when) {
  ASSERT_TRUE(wait_until([&] { return window.invoke("get_clip_sound_enabled") == json{{"ok", false}}; }, 10000))
      << when << ": " << window.invoke("get_clip_sound_enabled") << window.log();
  EXPECT_EQ(window.invoke("get_hotkey_settings")["ok"]["clip_bindings"].size(), 3u) << when;
}

}  // namespace

TEST(RealWindowSetupCopy, AStoreRemovedOrDamagedBetweenRunsComesBackFromPelkosCopy) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "setup_tester"));
  change_setup(window);
  ASSERT_TRUE(wait_until([&] { return holds_changed_setup(copied_prefs(window)); }, 5000)) << read_text_file(copy_file(window));
  close_window(window);
  const auto stored = local_storage_files(window);
  ASSERT_FALSE(stored.empty()) << "no local storage database under " << (window.folder() / "data");
  for (const auto& file : stored) std::cout << "web view storage: " << file << " (" << fs::file_size(file) << " bytes)\n";

  // One row per damage; each start brings the setup back and puts it into the store again, which
  // the next row damages.
  const struct {
    const char* name;
    void (*damage)(const fs::path& file);
  } damages[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"cut in half", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
      {"overwritten", [](const fs::path& file) {
         const auto size = fs::file_size(file);
         std::ofstream(file, std::ios::binary | std::ios::in) << std::string(static_cast<std::size_t>(size), 'X');
       }},
      {"emptied", [](const fs::path& file) { fs::resize_file(file, 0); }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    const auto files = local_storage_files(window);
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) d.damage(file);
    ASSERT_TRUE(window.start()) << window.log();
    ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
    const json lines = notice_lines(window);
    ASSERT_EQ(lines.size(), 1u) << lines << window.log();
    EXPECT_EQ(lines[0], "The window's storage had lost your setup. Pelko brought it back from its own copy, kept in " +
                            copy_file(window).string() +
                            ". If you are asked to sign in, sign in again; everything else is as you left it.");
    expect_changed_setup_in_force(window, d.name);
    // The sign-in went with the store: the user signs in again, and nothing else is asked.
    EXPECT_TRUE(gate_locked(window));
    std::cout << "screenshot: " << window.screenshot(std::string("setup-restored-") + d.name).string() << std::endl;
    ASSERT_TRUE(submit_gate_form(window, {.email = "setup_tester@pelko.test", .password = "real-window-password", .display_name = "", .username = ""}));
    ASSERT_TRUE(wait_gate_open(window)) << window.log();
    window.run_script("document.querySelector('.rail-btn[data-tab=\"settings\"]').click(); return true;");
    EXPECT_EQ(page_value(window, "document.getElementById('hk-sound-chk').checked"), false);
    EXPECT_EQ(page_value(window, "document.querySelectorAll('#clip-hk-list .hotkey-row').length"), 3);
    EXPECT_EQ(window.console_errors(), "") << window.log();
    close_window(window);
  }
}

TEST(RealWindowSetupCopy, ACutRecordIsKeptAsideNamedAtStartAndTheLastGoodCopyComesBack) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "cut_tester"));
  change_setup(window);
  ASSERT_TRUE(wait_until([&] { return holds_changed_setup(copied_prefs(window)); }, 5000));
  // The record cut short, as a crash in the middle of the web view's write leaves it.
  const std::string record = page_value(window, "localStorage.getItem('replay_prefs_v3')").get<std::string>();
  const std::string cut = record.substr(0, record.size() / 2);
  window.run_script("localStorage.setItem('replay_prefs_v3', " + json(cut).dump() + "); return true;");
  close_window(window);

  ASSERT_TRUE(window.start()) << window.log();
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  const fs::path aside_folder = window.folder() / "data" / "Skorvix" / "unreadable-setup";
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(aside_folder)) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text_file(kept[0]), cut);
  EXPECT_EQ(page_value(window, "localStorage.getItem('replay_prefs_v3_unreadable')"), cut);
  EXPECT_EQ(notice_lines(window), json({
                                      "Your saved setup could not be read. Its text was kept aside, in case you need it:",
                                      "\xE2\x80\xA2 in the window's storage, under \"replay_prefs_v3_unreadable\"",
                                      "\xE2\x80\xA2 in the file " + kept[0].string(),
                                      "Pelko brought back the last good copy of it, kept in " + copy_file(window).string() + ".",
                                  }));
  expect_changed_setup_in_force(window, "after the cut record");
  EXPECT_FALSE(gate_locked(window)) << "the session was not in the cut record";
  std::cout << "screenshot: " << window.screenshot("setup-cut-record-real-window").string() << std::endl;
  // The record in the store is whole again.
  const json restored = json::parse(page_value(window, "localStorage.getItem('replay_prefs_v3')").get<std::string>());
  EXPECT_EQ(restored["soundEnabled"], false);
  EXPECT_EQ(window.console_errors(), "") << window.log();
  close_window(window);
}

// A change, a second, and the program is killed: the setup holds at the next start, and Pelko's
// copy already holds the change. Runs alone: the copy must land within that second.
TEST(RealWindowSetupCopyKill, AKillASecondAfterAChangeKeepsTheSetupWithTheNewCopyInPlace) {
  shared_x_server();
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "kill_tester"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(copy_file(window)); }, 5000)) << "the copy made at start";
  ASSERT_EQ(copied_prefs(window).value("soundEnabled", false), true);
  change_setup(window);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(::kill(std::stoi(program_pid(window)), SIGKILL), 0);
  EXPECT_NE(window.wait_exit(10000), 0);
  window.end_session();
  EXPECT_TRUE(holds_changed_setup(copied_prefs(window))) << read_text_file(copy_file(window));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(copy_file(window).parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".partial"); }), 0);

  ASSERT_TRUE(window.start()) << window.log();
  ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
  expect_changed_setup_in_force(window, "after the kill");
  close_window(window);
}
