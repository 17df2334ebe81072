// "read_clip_file_bytes" through pelko-call: the raw reply is the file, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // The fixed seed gives the same 50 MiB on each run. Random bytes include zeros and line ends,
    // so a reply cut at a zero or changed as text would fail the comparison.
    std::mt19937 random(7);
    std::string block(1 << 20, '\0');
    for (int mib = 0; mib < 50; ++mib) {
      for (auto& c : block) c = static_cast<char>(random());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The same bytes under another folder, so only the location can explain the refusal.
  const auto outside = dir / "elsewhere.mp4";
  std::filesystem::copy_file(clip, outside);
  const auto received = dir / "received.bin";

  int code = -1;
  // Three calls in one run: a clip, a file outside the clip folder, and a filePath of the wrong
  // type. USERPROFILE places the default clips folder inside the temporary directory.
  const std::string out = pelko::testing::run_capture(
      {PELKO_CALL_PATH, "--bytes-to", received.string(), "read_clip_file_bytes",
       nlohmann::json{{"filePath", clip.string()}}.dump(), "read_clip_file_bytes",
       nlohmann::json{{"filePath", outside.string()}}.dump(), "read_clip_file_bytes", R"({"filePath":7})"},
      &code, {"USERPROFILE=" + (dir / "profile").string()});
  // Each call prints one JSON line, in call order, so the index below is the number of the call.
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0]["file"], received.string());
  EXPECT_EQ(lines[1]["error"], "Failed reading clip bytes: the file is not in a clip folder");
  EXPECT_NE(lines[2]["error"].get<std::string>().find("filePath"), std::string::npos) << lines[2];
  int same = -1;
  // cmp exits with 0 only for identical files. It runs after all three calls, so it also shows
  // that the two refused ones left the received file as it was.
  pelko::testing::run_capture({"cmp", clip.string(), received.string()}, &same);
  EXPECT_EQ(same, 0);
}

// A pipe named like a clip has no writer: opening it as a file would wait for one for ever.
TEST(PelkoCallClipBytes, APipeNamedLikeAClipIsRefusedAtOnce) {
  pelko::testing::TempDir dir;
  const auto clips = dir / "profile" / "Videos" / "InstantReplays";
  std::filesystem::create_directories(clips);
  // The folder and the .mp4 name both fit a clip, which leaves the file type as the only ground
  // for refusal.
  ASSERT_EQ(::mkfifo((clips / "x.mp4").c_str(), 0600), 0);
  std::ofstream(clips / "a.mp4", std::ios::binary) << "a saved clip";
  const auto printed = dir / "printed.jsonl";
  // The child gets this file as its stdout through dup2, whose copy stays open across exec, while
  // O_CLOEXEC closes the original there.
  const int out = ::open(printed.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  pelko::testing::ChildProcess call(
      {PELKO_CALL_PATH, "read_clip_file_bytes", nlohmann::json{{"filePath", (clips / "x.mp4").string()}}.dump(),
       "read_clip_file_bytes", nlohmann::json{{"filePath", (clips / "a.mp4").string()}}.dump()},
      {"USERPROFILE=" + (dir / "profile").string()}, out);
  ::close(out);
  // Nothing here is slow: only the wait on the pipe would take this long.
  const int code = call.wait_exit(30'000);
  // The output is read before the exit code is checked, so that a time-out message can say how
  // many replies got through.
  std::ifstream in(printed);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_NE(code, -1000) << "pelko-call still runs after 30 s, having printed " << lines.size() << " lines";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["error"], "Failed reading clip bytes: Not a regular file");
  // The second call shows that the program goes on after a refusal; "a saved clip" makes bytes 12.
  EXPECT_EQ(lines[1]["bytes"], std::string("a saved clip").size()) << lines[1];
}

}  // namespace
