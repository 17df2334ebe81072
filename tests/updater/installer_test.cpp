// The self-installer and the uninstaller in private user folders: the five steps, the installed
// copy, the three desktop entries, the uninstall record, autostart, and ending running copies.
#include "updater/installer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "platform/headless_shell.h"
#include "platform/process_control.h"
#include "social/backend_script.h"
#include "temp_dir.h"
#include "updater/install_location.h"
#include "updater/shell_entries.h"
#include "wait_until.h"

namespace pelko::updater {

using pelko::testing::wait_until;
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", (home_ / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "home" / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "home" / "config").c_str(), 1);
    setenv("PELKO_TEST_MARKER", (home_ / "marker").c_str(), 1);
    unsetenv("XDG_DESKTOP_DIR");
    fs::create_directories(home_ / "home");
    fs::create_directories(source_.parent_path() / "gstreamer");
    std::ofstream(source_.parent_path() / "gstreamer" / "libgstpelkofile.so") << "element";
    fs::copy_file(PELKO_TEST_PROGRAM, source_);
  }

  InstallOutcome install(InstallOptions options, std::optional<fs::path> source = std::nullopt) {
    shell_ = std::make_shared<platform::HeadlessShell>();
    pauses_.clear();
    InstallerEnvironment environment{source ? source : source_,
                                     [this](std::chrono::milliseconds pause) { pauses_.push_back(pause.count()); }};
    return run_installer(platform::AppHandle(shell_), options, environment);
  }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> events;
    for (const auto& event : shell_->events()) {
      EXPECT_EQ(event.name, "installer://progress");
      events.push_back(nlohmann::json::parse(event.payload_json));
    }
    return events;
  }

  fs::path desktop_entry() const { return home_ / "home" / "Desktop" / "Pelko.desktop"; }
  fs::path menu_entry() const { return home_ / "home" / "data" / "applications" / "Pelko.desktop"; }
  fs::path autostart_entry() const { return home_ / "home" / "config" / "autostart" / "Pelko.desktop"; }
  fs::path record() const { return home_ / "home" / "config" / "Pelko" / "uninstall.ini"; }

  testing::TempDir home_;
  fs::path source_ = home_ / "download" / "PelkoSetup";
  std::shared_ptr<platform::HeadlessShell> shell_;
  std::vector<long> pauses_;
};

TEST_F(Installer, FiveStepsInstallACopyThatRunsOnItsOwn) {
  const auto outcome = install({});
  const fs::path folder = home_ / "home" / "data" / "Pelko";
  ASSERT_TRUE(outcome.installed) << outcome.error;
  EXPECT_EQ(*outcome.installed, (folder / "pelko").string());
  EXPECT_EQ(install_dir(), folder);

  const auto steps = events();
  const nlohmann::json expected = nlohmann::json::parse(R"json([
    {"step":1,"percent":14,"message":"Preparing install folder…","detail":"FOLDER","done":false},
    {"step":2,"percent":46,"message":"Installing Pelko Studio…","detail":"Copying self-contained binary (v0.2.3)","done":false},
    {"step":3,"percent":74,"message":"Creating desktop & menu entries…","detail":"Desktop & applications menu","done":false},
    {"step":4,"percent":92,"message":"Registering app…","detail":"Uninstall from the applications menu","done":false},
    {"step":5,"percent":100,"message":"Pelko Installed!","detail":"Launching Pelko Studio…","done":true}])json");
  ASSERT_EQ(steps.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    auto want = expected[i];
    if (i == 0) want["detail"] = folder.string();
    EXPECT_EQ(steps[i].dump(), want.dump());  // keys in order, too
  }
  EXPECT_EQ(pauses_, (std::vector<long>{260, 240, 220, 260}));

  // The copy: the same bytes, mode 0755, nothing staged, what it loads beside it.
  EXPECT_EQ(read_file(folder / "pelko"), read_file(source_));
  EXPECT_EQ(fs::status(folder / "pelko").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(folder / "pelko.tmp"));
  EXPECT_EQ(read_file(folder / "gstreamer" / "libgstpelkofile.so"), "element");
  EXPECT_TRUE(fs::exists(folder / "pelko.svg"));
  // The social backend the program runs, from the program's own copy.
  EXPECT_EQ(read_file(folder / social::kBackendScriptName), social::backend_script());
  EXPECT_EQ(read_file(folder / social::kBackendScriptName), read_file(PELKO_LOCAL_BACKEND_SCRIPT));
  // It runs with the source gone.
  fs::remove_all(source_.parent_path());
  int code = -1;
  testing::run_capture({(folder / "pelko").string(), "--skip-update"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(read_file(home_ / "marker"), "--skip-update\n");

  // Entries: desktop and menu chosen by default, no autostart; all valid.
  EXPECT_TRUE(fs::exists(desktop_entry()));
  EXPECT_TRUE(fs::exists(menu_entry()));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_NE(read_file(menu_entry()).find("Actions=Uninstall;"), std::string::npos);
  EXPECT_NE(read_file(menu_entry()).find("Exec=\"" + (folder / "pelko").string() + "\" --uninstall\n"), std::string::npos);

  const std::string exe = (folder / "pelko").string();
  EXPECT_EQ(read_file(record()),
            "[Uninstall]\nDisplayName=Pelko\nDisplayVersion=0.2.3\nPublisher=Pelko Studio\n"
            "URLInfoAbout=https://pelko.invalid/\nDisplayIcon=" + exe + ",0\nInstallLocation=" + folder.string() +
                "\nUninstallString=\"" + exe + "\" --uninstall\nNoModify=1\nNoRepair=1\nEstimatedSize=" +
                std::to_string(std::max<std::uintmax_t>(1, fs::file_size(exe) / 1024)) + "\n");
}

TEST_F(Installer, EntriesAreValidEvenForAnAwkwardFolder) {
  // Quotes, a command substitution, a percent and blanks in the install folder.
  const fs::path data = home_ / "home" / "we ird \"x\" $(touch pwned) `id` 100% \\";
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  ASSERT_TRUE(install({.desktop_shortcut = true, .start_menu_shortcut = true, .auto_start = true}).installed);
  for (const auto& entry : {desktop_entry(), data / "applications" / "Pelko.desktop", autostart_entry()}) {
    SCOPED_TRACE(entry.string());
    ASSERT_TRUE(fs::exists(entry));
    int code = -1;
    const std::string output = testing::run_capture({"desktop-file-validate", entry.string()}, &code);
    EXPECT_EQ(code, 0) << output;
    EXPECT_EQ(output, "");
  }
}

TEST_F(Installer, AutostartOnlyWhenChosenAndUnchosenShortcutsStay) {
  ASSERT_TRUE(install({.desktop_shortcut = true, .start_menu_shortcut = true, .auto_start = true}).installed);
  EXPECT_TRUE(fs::exists(autostart_entry()));
  EXPECT_NE(read_file(autostart_entry()).find("Exec=\"" + installed_executable().string() + "\"\n"), std::string::npos);
  // A rerun without the desktop shortcut and without autostart: the old shortcut stays, autostart goes.
  std::ofstream(desktop_entry(), std::ios::app) << "# kept\n";
  ASSERT_TRUE(install({.desktop_shortcut = false, .start_menu_shortcut = true, .auto_start = false}).installed);
  EXPECT_NE(read_file(desktop_entry()).find("# kept"), std::string::npos);
  EXPECT_FALSE(fs::exists(autostart_entry()));
  // Nothing chosen: nothing written, nothing removed but autostart.
  fs::remove(menu_entry());
  ASSERT_TRUE(install({.desktop_shortcut = false, .start_menu_shortcut = false, .auto_start = false}).installed);
  EXPECT_FALSE(fs::exists(menu_entry()));
  EXPECT_TRUE(fs::exists(desktop_entry()));
}

TEST_F(Installer, EndsOnlyTheCopiesRunningFromTheInstallFolder) {
  ASSERT_TRUE(install({}).installed);
  const fs::path elsewhere = home_ / "elsewhere" / "pelko";
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(source_, elsewhere);
  testing::ChildProcess installed_copy({installed_executable().string(), "--wait"});
  testing::ChildProcess other_copy({elsewhere.string(), "--wait"});
  ASSERT_TRUE(wait_until([] { return platform::processes_running(installed_executable()).size() == 1; }));

  ASSERT_TRUE(install({}).installed);
  EXPECT_TRUE(wait_until([&] { return !installed_copy.running(); }));
  EXPECT_TRUE(other_copy.running());
  EXPECT_EQ(pauses_.front(), 260);
}

TEST_F(Installer, FromTheInstalledCopyNothingIsCopiedOrEnded) {
  ASSERT_TRUE(install({}).installed);
  const auto before = fs::last_write_time(installed_executable());
  const auto outcome = install({}, installed_executable());
  ASSERT_TRUE(outcome.installed);
  EXPECT_EQ(events().size(), 5u);
  EXPECT_EQ(pauses_, (std::vector<long>{240, 220, 260}));  // no pause after ending copies
  EXPECT_EQ(fs::last_write_time(installed_executable()), before);
}

TEST_F(Installer, FailuresEndTheRunWithTheirTexts) {
  // The install folder's place is taken by a file.
  fs::create_directories(home_ / "home" / "data");
  std::ofstream(home_ / "home" / "data" / "Pelko") << "in the way";
  auto outcome = install({});
  EXPECT_FALSE(outcome.installed);
  EXPECT_TRUE(outcome.error.starts_with("Failed creating " + (home_ / "home" / "data" / "Pelko").string() + ": "))
      << outcome.error;
  EXPECT_EQ(events().size(), 1u);
  fs::remove(home_ / "home" / "data" / "Pelko");

  outcome = install({}, home_ / "missing" / "PelkoSetup");
  EXPECT_FALSE(outcome.installed);
  EXPECT_TRUE(outcome.error.starts_with("Failed copying Pelko.exe: ")) << outcome.error;
  EXPECT_EQ(events().size(), 2u);

  InstallerEnvironment no_source{std::nullopt, [](std::chrono::milliseconds) {}};
  outcome = run_installer(platform::AppHandle(std::make_shared<platform::HeadlessShell>()), {}, no_source);
  EXPECT_TRUE(outcome.error.starts_with("Unable to locate setup executable: ")) << outcome.error;
}

TEST(InstallOptions, ReadsBooleansWithDefaults) {
  const auto read = [](const char* text) { return nlohmann::json::parse(text).get<InstallOptions>(); };
  auto options = read("{}");
  EXPECT_TRUE(options.desktop_shortcut && options.start_menu_shortcut && !options.auto_start);
  options = read(R"({"auto_start":true,"other":1})");
  EXPECT_TRUE(options.desktop_shortcut && options.start_menu_shortcut && options.auto_start);
  options = read(R"({"desktop_shortcut":false,"start_menu_shortcut":false,"auto_start":false})");
  EXPECT_FALSE(options.desktop_shortcut || options.start_menu_shortcut || options.auto_start);
  EXPECT_THROW(read(R"({"auto_start":1})"), std::exception);
  EXPECT_THROW(read("[]"), std::exception);
}

TEST(InstallLocation, BlankOrMissingDataFolderFallsBackToTheTemporaryFolder) {
  const testing::TempDir temp;
  setenv("TMPDIR", temp.path().c_str(), 1);
  setenv("XDG_DATA_HOME", "   ", 1);
  EXPECT_EQ(install_dir(), temp / "Pelko");
  unsetenv("XDG_DATA_HOME");
  const std::string home = getenv("HOME");
  EXPECT_EQ(install_dir(), fs::path(home) / ".local/share/Pelko");
  unsetenv("HOME");
  EXPECT_EQ(install_dir(), temp / "Pelko");
  setenv("HOME", home.c_str(), 1);
  unsetenv("TMPDIR");
}

}  // namespace
}  // namespace pelko::updater
