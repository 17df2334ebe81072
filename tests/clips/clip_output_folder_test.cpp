// The clips folder the user chooses, on real temporary folders: "~" is the home folder for the
// engine, the Library and the editor alike; a relative folder is refused; a folder that cannot
// be written is refused when it is saved, with the reason.
#include "clips/clip_output_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "clips/clip_files.h"
#include "clips/clip_listing.h"
#include "clips/clip_names.h"
#include "core/settings.h"
#include "replay/replay_manager.h"
#include "temp_dir.h"

namespace pelko::clips {
namespace {
namespace fs = std::filesystem;

class ClipOutputFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("USERPROFILE");
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    // A working folder of its own: a folder taken literally would show up here.
    started_in_ = fs::current_path();
    fs::current_path(work_.path());
  }
  void TearDown() override { fs::current_path(started_in_); }
  // The folder, or the refusal's text.
  static std::string chosen(const std::string& text) {
    try {
      return chosen_clips_folder(text).string();
    } catch (const ClipError& e) {
      return std::string("refused: ") + e.what();
    }
  }
  static std::string prepared(const std::string& text) {
    try {
      return prepare_clips_folder(text).string();
    } catch (const ClipError& e) {
      return std::string("refused: ") + e.what();
    }
  }
  testing::TempDir home_;
  testing::TempDir work_;
  fs::path started_in_;
};

TEST_F(ClipOutputFolder, TextBecomesOneAbsoluteFolderOrIsRefused) {
  const std::string home = home_.path().string();
  const std::string relative = " is not a full folder path. Start it with / (or with ~/ for a folder in your home folder).";
  const struct {
    const char* text;
    std::string folder;
  } cases[] = {
      {"", home + "/Videos/InstantReplays"},
      {"  \t", home + "/Videos/InstantReplays"},
      {"~", home},
      {"~/", home},
      {"~/Name", home + "/Name"},
      {"  ~/My Clips/  ", home + "/My Clips"},
      {"~/a/../Clips", home + "/Clips"},
      {"/srv/clips/", "/srv/clips"},
      {"/srv//x/./y", "/srv/x/y"},
      {"/", "/"},
      {"Clips", "refused: \"Clips\"" + relative},
      {" ./Clips ", "refused: \"./Clips\"" + relative},
      {"~Clips", "refused: \"~Clips\"" + relative},
      {"~user/Clips", "refused: \"~user/Clips\"" + relative},
      {"../x", "refused: \"../x\"" + relative},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(c.text), c.folder) << "\"" << c.text << "\"";
  // Looking is all: nothing was made.
  EXPECT_FALSE(fs::exists(home_ / "Name"));
  EXPECT_FALSE(fs::exists(home_ / "Videos"));
}

// The engine's folder, the Library's listing and the editor's output agree on what "~/Name" is.
TEST_F(ClipOutputFolder, HomeFolderIsTheSameForTheEngineTheLibraryAndTheEditor) {
  const fs::path name = home_ / "Name";
  core::ReplayConfig config;
  config.output_directory = fs::path("~/Name");
  EXPECT_EQ(replay::resolve_output_dir(config), name);
  config.output_directory = fs::path("~");
  EXPECT_EQ(replay::resolve_output_dir(config), home_.path());
  config.output_directory = fs::path("~Name");  // not the home folder: taken as it is
  EXPECT_EQ(replay::resolve_output_dir(config), fs::path("~Name"));

  const std::string edited = save_rendered_edit(std::vector<std::uint8_t>{1, 2, 3}, "x", "mp4", std::string("~/Name"), 5);
  EXPECT_EQ(fs::path(edited).parent_path(), name);
  const SavedClipList listing = list_saved_clips(std::string(" ~/Name "));
  EXPECT_EQ(listing.folder_path, name.string());
  ASSERT_EQ(listing.clips.size(), 1u);
  EXPECT_EQ(listing.clips[0].file_path, edited);
  EXPECT_TRUE(fs::is_empty(work_.path())) << "no folder named ~ in the working folder";
}

TEST_F(ClipOutputFolder, SavingMakesTheFolderAndRefusesOneThatCannotBeWritten) {
  const fs::path file = home_ / "a-file";
  std::ofstream(file) << "x";
  // A folder nobody may write: a read-only one for an ordinary user; root may write anywhere on
  // a writable file system, so there it is a folder of the read-only kernel file system.
  std::optional<fs::path> read_only;
  if (::geteuid() != 0) {
    read_only = home_ / "read-only";
    fs::create_directories(*read_only);
    fs::permissions(*read_only, fs::perms::owner_read | fs::perms::owner_exec);
  } else if (fs::is_directory("/sys")) {
    read_only = fs::path("/sys");
  }

  EXPECT_EQ(prepared("~/New/Deep"), (home_ / "New" / "Deep").string());
  EXPECT_TRUE(fs::is_empty(home_ / "New" / "Deep")) << "the check leaves no file behind";
  EXPECT_EQ(prepared("~/New/Deep"), (home_ / "New" / "Deep").string()) << "an existing folder is fine";
  EXPECT_EQ(prepared(""), (home_ / "Videos" / "InstantReplays").string());
  EXPECT_EQ(prepared(file.string()), "refused: Cannot save clips in \"" + file.string() + "\": it is a file, not a folder");
  EXPECT_EQ(prepared((file / "sub").string()),
            "refused: Cannot save clips in \"" + (file / "sub").string() + "\": Not a directory (os error 20)");
  EXPECT_EQ(prepared("Clips").rfind("refused: \"Clips\" is not a full folder path", 0), 0u);
  ASSERT_TRUE(read_only) << "no folder that cannot be written";
  EXPECT_EQ(prepared(read_only->string()),
            "refused: Cannot save clips in \"" + read_only->string() + "\": Permission denied (os error 13)");
  if (::geteuid() != 0) fs::permissions(*read_only, fs::perms::owner_all);
}

}  // namespace
}  // namespace pelko::clips
