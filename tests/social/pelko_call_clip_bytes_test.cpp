// "read_clip_file_bytes" through pelko-call: the raw reply is the file, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "child_process.h"
#include "temp_dir.h"

namespace {

TEST(PelkoCallClipBytes, WritesTheClipAndRefusesOthers) {
  pelko::testing::TempDir dir;
  const auto clips = dir / "profile" / "Videos" / "InstantReplays";  // the default clips folder
  std::filesystem::create_directories(clips);
  const auto clip = clips / "Replay 2026-12-14.mp4";
  {
    std::ofstream out(clip, std::ios::binary);
    std::mt19937 random(7);
    std::string block(1 << 20, '\0');
    for (int mib = 0; mib < 50; ++mib) {
      for (auto& c : block) c = static_cast<char>(random());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const auto outside = dir / "elsewhere.mp4";
  std::filesystem::copy_file(clip, outside);
  const auto received = dir / "received.bin";

  int code = -1;
  const std::string out = pelko::testing::run_capture(
      {PELKO_CALL_PATH, "--bytes-to", received.string(), "read_clip_file_bytes",
       nlohmann::json{{"filePath", clip.string()}}.dump(), "read_clip_file_bytes",
       nlohmann::json{{"filePath", outside.string()}}.dump(), "read_clip_file_bytes", R"({"filePath":7})"},
      &code, {"USERPROFILE=" + (dir / "profile").string()});
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0]["file"], received.string());
  EXPECT_EQ(lines[1]["error"], "Failed reading clip bytes: Permission denied (os error 13)");
  EXPECT_NE(lines[2]["error"].get<std::string>().find("filePath"), std::string::npos) << lines[2];
  int same = -1;
  pelko::testing::run_capture({"cmp", clip.string(), received.string()}, &same);
  EXPECT_EQ(same, 0);
}

}  // namespace
