// "read_clip_file_bytes": only saved clips leave, whole and within the upload limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "social/clip_bytes.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each test writes files into a temporary directory and compares what read_clip_bytes gives for a
// path with the expected bytes or the exact refusal text. The fixture passes a single clip folder
// as the allowed list and keeps a sibling folder outside it, so a path can be tried from either
// side of the boundary. Success and refusal go through one string comparison, because error_of
// turns a result that holds bytes into a fixed marker.
void write_file(const fs::path& path, std::size_t size, char fill = 'v') {
  std::ofstream out(path, std::ios::binary);
  const std::string block(1 << 20, fill);
  // Size 0 skips the loop and leaves an empty file, because opening the stream has already created
  // it. A size of 2.5 MiB goes out as blocks of 1, 1 and 0.5 MiB.
  for (std::size_t left = size; left > 0;) {
    const auto n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

class ClipBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(clips_);
    fs::create_directories(outside_);
  }
  std::variant<std::vector<std::uint8_t>, std::string> read_clip_bytes(const std::string& path) const {
    return pelko::social::read_clip_bytes(path, folders_);
  }
  std::string error_of(const std::string& path) const {
    auto result = read_clip_bytes(path);
    auto* error = std::get_if<std::string>(&result);
    return error ? *error : "<bytes>";
  }
  // Members are initialised in this order: both folders are built from dir_, and folders_ copies
  // clips_, so moving one above what it uses would read an unbuilt member.
  pelko::testing::TempDir dir_;
  fs::path clips_ = dir_ / "clips";
  fs::path outside_ = dir_ / "outside";
  std::vector<fs::path> folders_ = {clips_};
};

TEST_F(ClipBytes, ServesSavedClipsOnly) {
  write_file(clips_ / "a.mp4", 1000, 'a');
  write_file(clips_ / "b.WEBM", 0);
  write_file(clips_ / "notes.txt", 10);
  write_file(outside_ / "secret.mp4", 10);
  fs::create_directories(clips_ / "folder.mp4");
  fs::create_symlink(outside_ / "secret.mp4", clips_ / "link-out.mp4");
  // The links cross the boundary both ways: link-out sits in the clip folder but leads outside,
  // link-in sits outside but leads to a real clip. Both are refused below, so neither the place of
  // the link nor its target is enough alone.
  fs::create_symlink(clips_ / "a.mp4", outside_ / "link-in.mp4");
  fs::create_symlink(clips_ / "a.mp4", clips_ / "link-within.mp4");

  auto whole = read_clip_bytes((clips_ / "a.mp4").string());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(whole));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(whole), std::vector<std::uint8_t>(1000, 'a'));
  // An empty clip still counts as bytes, and the upper-case extension is accepted.
  EXPECT_EQ(error_of((clips_ / "b.WEBM").string()), "<bytes>");
  EXPECT_EQ(error_of((clips_ / "link-within.mp4").string()), "<bytes>");

  // Anything else is refused with its reason.
  for (const auto& refused : {outside_ / "secret.mp4", clips_ / "link-out.mp4", outside_ / "link-in.mp4"}) {
    EXPECT_EQ(error_of(refused.string()), "Failed reading clip bytes: the file is not in a clip folder") << refused;
  }
  EXPECT_EQ(error_of((clips_ / "notes.txt").string()),
            "Failed reading clip bytes: the file is not a .mp4 or .webm clip");
  // A directory named like a clip gets past the folder and extension checks and fails only at
  // reading, also when the path is spelled with a "." step.
  for (const auto& folder : {clips_ / "folder.mp4", clips_ / "." / "folder.mp4"}) {
    EXPECT_EQ(error_of(folder.string()), "Failed reading clip bytes: Is a directory (os error 21)") << folder;
  }
  // Paths are taken literally: a trailing space or surrounding quotes name a different file, and
  // the message repeats the path unchanged.
  for (const std::string& missing : {(clips_ / "gone.mp4").string(), (clips_ / "a.mp4 ").string(),
                                    "\"" + (clips_ / "a.mp4").string() + "\"", std::string("")}) {
    EXPECT_EQ(error_of(missing), "Clip file not found: " + missing);
  }
}

TEST_F(ClipBytes, KeepsToTheUploadLimit) {
  // The limit is inclusive: a file of exactly that size is read whole, and one byte more is
  // refused.
  write_file(clips_ / "limit.mp4", pelko::social::kClipUploadLimit);
  write_file(clips_ / "over.mp4", pelko::social::kClipUploadLimit + 1);
  auto whole = read_clip_bytes((clips_ / "limit.mp4").string());
  ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(whole));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(whole).size(), pelko::social::kClipUploadLimit);
  EXPECT_EQ(error_of((clips_ / "over.mp4").string()), "Clip exceeds 50 MB social upload limit. Trim it first.");
}

TEST_F(ClipBytes, AnUnreadableClipSaysWhy) {
  if (geteuid() == 0) return;  // root reads every file
  write_file(clips_ / "locked.mp4", 10);
  // Without permission bits even the owner cannot open the file, which Linux reports as error 13.
  fs::permissions(clips_ / "locked.mp4", fs::perms::none);
  EXPECT_EQ(error_of((clips_ / "locked.mp4").string()), "Failed reading clip bytes: Permission denied (os error 13)");
}

}  // namespace
