#include "clips/clip_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "temp_dir.h"

namespace pelko::clips {
namespace {
namespace fs = std::filesystem;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(ClipFolders, OnlyRegularFilesInsideTheDefaultOrARememberedFolderPass) {
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("USERPROFILE");
  forget_clip_folders();
  const fs::path clips = home / "Videos" / "InstantReplays";
  const fs::path saved = home / "exports";
  const fs::path elsewhere = home / "elsewhere";
  for (const auto& f : {clips, saved, elsewhere, clips / "sub"}) fs::create_directories(f);
  for (const auto& f : {clips / "a.mp4", saved / "b.mp4", elsewhere / "c.mp4", clips / "sub" / "d.mp4"}) touch(f);
  fs::create_directory(clips / "folder.mp4");
  fs::create_symlink(elsewhere / "c.mp4", clips / "out.mp4");
  fs::create_symlink(clips / "a.mp4", elsewhere / "in.mp4");
  fs::create_symlink(clips / "a.mp4", clips / "same.mp4");
  fs::create_symlink(clips, home / "clips-link");

  EXPECT_FALSE(is_in_clip_folders(saved / "b.mp4"));
  remember_clip_folder(saved / "." / "");

  const struct {
    fs::path file;
    bool allowed;
  } cases[] = {
      {clips / "a.mp4", true},
      {saved / "b.mp4", true},
      {home / "clips-link" / "a.mp4", true},   // the folder through a link is the same folder
      {clips / "same.mp4", true},              // a link that stays inside
      {elsewhere / "c.mp4", false},
      {clips / ".." / "elsewhere" / "c.mp4", false},
      {clips / "sub" / "d.mp4", false},        // sub-folders are not clip folders
      {clips / "folder.mp4", false},           // not a regular file
      {clips / "missing.mp4", false},
      {clips / "out.mp4", false},              // a link leading out
      {elsewhere / "in.mp4", false},           // a link from outside reaching in
  };
  for (const auto& c : cases) EXPECT_EQ(is_in_clip_folders(c.file), c.allowed) << c.file;
  forget_clip_folders();
  EXPECT_FALSE(is_in_clip_folders(saved / "b.mp4"));
}

}  // namespace
}  // namespace pelko::clips
