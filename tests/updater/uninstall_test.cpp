// The real program's "--uninstall" run, without a display, on an installation whose folder
// holds a blank, quotes, a command substitution and a percent: the installation goes, the user's
// data stays (the social backend's rows and objects moved out of the install folder first), and a
// note says so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "child_process.h"
#include "platform/headless_shell.h"
#include "temp_dir.h"
#include "updater/install_location.h"
#include "updater/installer.h"

namespace pelko::updater {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(fs::relative(entry.path(), root).string());
  return paths;
}

TEST(Uninstall, RemovesEntriesRecordAndFolderWithoutADisplay) {
  const testing::TempDir root;
  const fs::path home = root / "home";
  const fs::path data = home / "we ird \"x\" $(touch pwned) 100%";
  fs::create_directories(data);
  const fs::path cwd = root / "cwd";
  fs::create_directories(cwd);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  const InstallerEnvironment environment{fs::path(PELKO_BINARY), [](std::chrono::milliseconds) {}};
  const auto outcome = run_installer(platform::AppHandle(std::make_shared<platform::HeadlessShell>()),
                                     {.desktop_shortcut = true, .start_menu_shortcut = true, .auto_start = true},
                                     environment);
  ASSERT_TRUE(outcome.installed) << outcome.error;
  const auto just_installed = tree(root.path());
  for (const char* made : {"home/Desktop/Pelko.desktop", "home/config/autostart/Pelko.desktop",
                           "home/config/Pelko/uninstall.ini"}) {
    ASSERT_TRUE(just_installed.contains(made)) << made;
  }
  ASSERT_TRUE(fs::is_directory(data / "Pelko" / "gstreamer"));
  // The social backend's data as older versions kept it, in the install folder (its rows and the
  // folder of its objects); and the user's editor projects.
  std::ofstream(data / "Pelko" / "local-backend.json") << R"({"users":[]})";
  fs::create_directories(data / "Pelko" / "local-backend-objects" / "pelko-media");
  std::ofstream(data / "Pelko" / "local-backend-objects" / "pelko-media" / "clip.mp4") << "clip";
  fs::create_directories(data / "Skorvix" / "projects");
  std::ofstream(data / "Skorvix" / "projects" / "p1.json") << "{}";
  const auto installed = tree(root.path());

  // Started from its own folder, in a working folder of its own; its note on standard output.
  const fs::path previous = fs::current_path();
  fs::current_path(cwd);
  const int note_fd = ::open((root / "note.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  testing::ChildProcess uninstaller({*outcome.installed, "--uninstall"}, {}, note_fd);
  ::close(note_fd);
  const int code = uninstaller.wait_exit(30000);
  fs::current_path(previous);
  EXPECT_EQ(code, 0);

  // The backend's data moved out before the folder went, and nothing of the user's was touched.
  EXPECT_EQ(read_file(data / "Skorvix" / "local-backend.json"), R"({"users":[]})");
  EXPECT_EQ(read_file(data / "Skorvix" / "local-backend-objects" / "pelko-media" / "clip.mp4"), "clip");
  EXPECT_EQ(read_file(data / "Skorvix" / "projects" / "p1.json"), "{}");
  const std::string note = read_file(root / "note.txt");
  EXPECT_NE(note.find("Pelko was uninstalled"), std::string::npos) << note;
  EXPECT_NE(note.find("Your Pelko accounts and posts: " + (data / "Skorvix" / "local-backend.json").string()),
            std::string::npos) << note;
  EXPECT_NE(note.find("The clips and pictures of your Pelko posts: " +
                      (data / "Skorvix" / "local-backend-objects").string()),
            std::string::npos) << note;
  EXPECT_NE(note.find("Your editor projects, imported fonts and Pelko's copy of your setup: " + (data / "Skorvix").string()), std::string::npos)
      << note;

  const auto left = tree(root.path());
  for (const auto& path : left) {
    const std::string moved = fs::relative(data / "Skorvix", root.path()).string();
    EXPECT_TRUE(installed.contains(path) || path == "note.txt" || path == moved + "/local-backend.json" ||
                path.starts_with(moved + "/local-backend-objects"))
        << "created: " << path;
  }
  for (const char* gone : {"home/Desktop/Pelko.desktop", "home/config/autostart/Pelko.desktop",
                           "home/config/Pelko/uninstall.ini", "home/config/Pelko"}) {
    EXPECT_FALSE(left.contains(gone)) << gone;
  }
  EXPECT_FALSE(left.contains(fs::relative(data / "applications" / "Pelko.desktop", root.path()).string()));
  EXPECT_FALSE(fs::exists(data / "Pelko"));
  EXPECT_TRUE(fs::exists(data));  // only the install folder goes
  EXPECT_FALSE(fs::exists(cwd / "pwned"));

  // Again, with nothing left to remove: still exit code 0.
  testing::ChildProcess again({fs::path(PELKO_BINARY).string(), "--uninstall"});
  EXPECT_EQ(again.wait_exit(30000), 0);
}

}  // namespace
}  // namespace pelko::updater
