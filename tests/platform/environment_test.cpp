/*
 * Checks how Windows-style variable names and the user's videos folder are resolved from the Linux
 * environment. Each table row is run against real process variables, which a scope guard changes
 * and puts back, so rows do not affect one another. The folder test also writes a real
 * user-dirs.dirs into a temporary config folder before each lookup.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "temp_dir.h"

namespace pelko::platform {
namespace {

// Sets the listed variables (none = unset) for one case and restores them afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // Copied before the change, because setenv or unsetenv may invalidate the pointer getenv
      // returned. A variable that was absent is kept as nullopt, so the destructor unsets it again
      // instead of leaving it empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

using Env = std::map<std::string, std::optional<std::string>>;

TEST(Environment, MapsWindowsNamesToLinuxOnes) {
  // Unset and empty are distinct here: an empty USERPROFILE is returned as "", while an empty
  // XDG_DATA_HOME falls back like an unset one, giving /h/.local/share for HOME=/h.
  const struct {
    Env env;
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {{{"USERPROFILE", "/p"}, {"HOME", "/h"}}, "USERPROFILE", "/p"},
      {{{"USERPROFILE", std::nullopt}, {"HOME", "/h"}}, "USERPROFILE", "/h"},
      {{{"USERPROFILE", ""}, {"HOME", "/h"}}, "USERPROFILE", ""},
      {{{"USERPROFILE", std::nullopt}, {"HOME", std::nullopt}}, "USERPROFILE", std::nullopt},
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/h"}}, "LOCALAPPDATA", "/data"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "LOCALAPPDATA", "/h/.local/share"},
      {{{"XDG_DATA_HOME", std::nullopt}, {"HOME", "/h"}}, "LOCALAPPDATA", "/h/.local/share"},
      {{{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}}, "LOCALAPPDATA", std::nullopt},
      {{{"PELKO_TEST_VAR", "x"}}, "PELKO_TEST_VAR", "x"},
  };
  for (const auto& c : cases) {
    const ScopedEnvironment env(c.env);
    EXPECT_EQ(environment_variable(c.name), c.value) << c.name;
  }
}

TEST(Environment, FindsTheVideosFolderInTheUserDirs) {
  const testing::TempDir config;
  const struct {
    const char* file;  // null: no user-dirs.dirs at all
    std::optional<std::filesystem::path> folder;
  } cases[] = {
      {nullptr, "/home/u/Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", "/home/u/Filme"},
      {"# XDG_VIDEOS_DIR=\"/no\"\n  XDG_VIDEOS_DIR=\"/media/v\\\"q\"\n", "/media/v\"q"},
      {"XDG_MUSIC_DIR=\"$HOME/M\"\nXDG_VIDEOS_DIRS=\"/no\"\n", "/home/u/Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/\"\n", "/home/u/Videos"},  // turned off
      {"XDG_VIDEOS_DIR=\"relative\"\n", "/home/u/Videos"},
      {"XDG_VIDEOS_DIR=\"/a\"\nXDG_VIDEOS_DIR=\"/b\"\n", "/b"},  // the last line wins
  };
  const ScopedEnvironment env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", config.path().string()}});
  for (const auto& c : cases) {
    // Clears the previous row's file, so the null row really runs without one.
    std::filesystem::remove(config / "user-dirs.dirs");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // lookup.
    if (c.file) std::ofstream(config / "user-dirs.dirs") << c.file;
    EXPECT_EQ(user_videos_folder(), c.folder) << (c.file ? c.file : "(none)");
  }
  // Without HOME no folder is expected, even though the last row's file, naming /b, is still
  // there. This guard ends before env, so HOME returns to /home/u first and then to its original
  // value.
  const ScopedEnvironment no_home({{"HOME", std::nullopt}});
  EXPECT_EQ(user_videos_folder(), std::nullopt);
}

}  // namespace
}  // namespace pelko::platform
