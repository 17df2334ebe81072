#include "updater/launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "temp_dir.h"

namespace pelko::updater {
namespace {

TEST(LaunchMode, SwitchesFirstThenTheExecutableName) {
  using M = LaunchMode;
  const struct {
    std::vector<std::string> args;
    std::optional<std::filesystem::path> executable;
    M mode;
  } cases[] = {
      {{}, "/opt/pelko/Pelko.exe", M::Normal},
      {{}, "/opt/pelko/pelko", M::Normal},
      {{}, "/d/PelkoSetup.exe", M::Setup},
      {{}, "/d/PelkoSetup (2).exe", M::Setup},
      {{}, "/d/pelkosetup-0.2.3.exe", M::Setup},
      {{}, "/d/Pelko-Setup.exe", M::Setup},
      {{}, "/d/my-setup-tool.exe", M::Setup},
      {{}, "/d/setup.exe", M::Normal},
      {{}, "/d/PelkoInstaller.exe", M::Normal},
      {{}, "/d/pelkosetu", M::Normal},
      {{}, "/d-setup/pelko", M::Normal},      // only the file name counts
      {{}, "/d/pelko-setup\xff", M::Normal},  // not valid text
      {{}, std::nullopt, M::Normal},
      {{}, "/", M::Normal},
      {{"--setup"}, "/d/pelko", M::Setup},
      {{"--uninstall"}, "/d/pelko", M::Uninstall},
      {{"--skip-update"}, "/d/pelko", M::SkipUpdate},
      {{"--just-updated"}, "/d/pelko", M::SkipUpdate},
      {{"--skip-update"}, "/d/PelkoSetup.exe", M::SkipUpdate},
      {{"--skip-update", "--setup"}, "/d/pelko", M::SkipUpdate},
      {{"--setup", "--uninstall"}, "/d/pelko", M::Setup},
      {{"x", "--uninstall", "--setup"}, "/d/pelko", M::Uninstall},
      {{"--SKIP-UPDATE"}, "/d/pelko", M::Normal},
      {{"--SKIP-UPDATE"}, "/d/PelkoSetup.exe", M::Setup},
      {{"--setup=1", "-setup", "\xff--setup"}, "/d/pelko", M::Normal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable ? c.executable->string() : "(none)");
    EXPECT_EQ(detect_launch_mode(c.args, c.executable), c.mode);
  }
}

TEST(LaunchMode, ThisProcessStartsNormally) { EXPECT_EQ(detect_launch_mode(), LaunchMode::Normal); }

TEST(UpdateLeftovers, RemovesOldAndNewBesideTheExecutable) {
  const testing::TempDir dir;
  for (const char* name : {"pelko", "pelko.old", "pelko.new", "pelko.older", "other.old"}) {
    std::ofstream(dir / name) << "x";
  }
  remove_update_leftovers(dir / "pelko");
  EXPECT_FALSE(std::filesystem::exists(dir / "pelko.old"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pelko.new"));
  for (const char* name : {"pelko", "pelko.older", "other.old"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  // Nothing left to remove, and a folder that does not exist: both silent.
  remove_update_leftovers(dir / "pelko");
  remove_update_leftovers(dir / "missing" / "pelko");
}

TEST(UpdateLeftovers, TriesTheNewFileWhenTheOldOneCannotGo) {
  const testing::TempDir dir;
  std::filesystem::create_directories(dir / "pelko.old" / "busy");  // a non-empty folder
  std::ofstream(dir / "pelko.new") << "x";
  remove_update_leftovers(dir / "pelko");
  EXPECT_TRUE(std::filesystem::exists(dir / "pelko.old"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pelko.new"));
}

}  // namespace
}  // namespace pelko::updater
