#include "clips/clip_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "temp_dir.h"

namespace pelko::clips {
namespace {
namespace fs = std::filesystem;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(ClipFolders, OnlyEntriesOfTheClipFoldersThemselvesPass) {
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("USERPROFILE");
  const fs::path clips = home / "Videos" / "InstantReplays";
  const fs::path chosen = home / "chosen";
  const fs::path elsewhere = home / "elsewhere";
  for (const auto& f : {clips, chosen, elsewhere, clips / "sub"}) fs::create_directories(f);
  for (const auto& f : {clips / "a.mp4", chosen / "b.mp4", elsewhere / "c.mp4", clips / "sub" / "d.mp4"}) touch(f);
  fs::create_directory(clips / "folder.mp4");
  fs::create_symlink(elsewhere / "c.mp4", clips / "out.mp4");
  fs::create_symlink(clips / "a.mp4", elsewhere / "in.mp4");
  fs::create_symlink(clips / "a.mp4", clips / "same.mp4");
  fs::create_symlink(clips, home / "clips-link");

  // Without a replay engine the default clips folder is the only one.
  EXPECT_EQ(clip_folders(platform::AppHandle()), std::vector<fs::path>{clips});
  const std::vector<fs::path> folders = {clips, chosen / "." / ""};
  const struct {
    fs::path path;
    bool allowed;
  } cases[] = {
      {clips / "a.mp4", true},
      {chosen / "b.mp4", true},
      {home / "clips-link" / "a.mp4", true},   // the folder through a link is the same folder
      {clips / "same.mp4", true},              // a link that stays inside
      {clips / "folder.mp4", true},            // its command says what the system says of a folder
      {elsewhere / "c.mp4", false},
      {clips / ".." / "elsewhere" / "c.mp4", false},
      {clips / "sub" / "d.mp4", false},        // sub-folders are not clip folders
      {clips / "missing.mp4", false},
      {clips / "out.mp4", false},              // a link leading out
      {elsewhere / "in.mp4", false},           // a link from outside reaching in
  };
  for (const auto& c : cases) EXPECT_EQ(is_in_clip_folders(c.path, folders), c.allowed) << c.path;
  EXPECT_TRUE(is_clip_folder(home / "clips-link", folders));
  EXPECT_FALSE(is_clip_folder(home.path(), folders));
  EXPECT_FALSE(is_in_clip_folders(chosen / "b.mp4", std::vector<fs::path>{clips}));
}

}  // namespace
}  // namespace pelko::clips
