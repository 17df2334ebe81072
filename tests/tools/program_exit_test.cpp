// Pelko's programs end with their own exit code whatever their threads are doing at that moment.
// Short runs side by side without a display: pelko-call's hotkey thread finds none and logs so
// just as the program ends; the main program ends on its own at once, saying why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using pelko::testing::ChildProcess;
using pelko::testing::TempDir;

constexpr int kSideBySide = 12;
constexpr const char* kHotkeyFailure = "Failed to install WH_KEYBOARD_LL hotkey hook: cannot open X display";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string ending(int status) {
  if (status == -1000) return "still running after 60 s";
  if (status < 0) return std::string("ended by signal ") + std::to_string(-status) + " (" + strsignal(-status) + ")";
  return "exited with " + std::to_string(status);
}

TEST(ProgramExit, RunsSideBySideEndWithTheirCodeAndOutputNeverBySignal) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
    int code;
    std::string output;  // standard output, whole
    std::string errors;  // in standard error, once in every run when `always`, else at most once
    bool always;
    int rounds;  // of kSideBySide runs; an end under a thread that logs is rare in each run
  } cases[] = {
      {"pelko-call",
       {PELKO_CALL_PATH, "delete_saved_clip", "{}", "save_rendered_edit",
        R"({"bytes":[],"projectName":"x","extension":"mp4","outputDirectory":null})", "list_editor_projects"},
       1,
       "{\"error\":\"invalid args `path` for command `delete_saved_clip`: command delete_saved_clip missing required key "
       "path\"}\n"
       "{\"error\":\"Rendered output is empty\"}\n{\"reply\":[]}\n",
       kHotkeyFailure,
       false,
       10},
      {"pelko",
       {PELKO_BINARY, "--skip-update"},
       1,
       "",
       "error while running Pelko application: GTK could not be initialised (no display?)\n",
       true,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::vector<std::string> env = {"HOME=" + home.path().string(),
                                          "XDG_CONFIG_HOME=" + (home / "config").string(),
                                          "XDG_DATA_HOME=" + (home / "data").string(), "DISPLAY=",
                                          "WAYLAND_DISPLAY="};
    int logged = 0;
    for (int round = 0; round < c.rounds; ++round) {
      std::vector<ChildProcess> runs;
      for (int i = 0; i < kSideBySide; ++i) {
        // Standard error to a file of its own: sh hands it over and becomes the program.
        std::vector<std::string> argv = {"sh", "-c", "err=$1; shift; exec \"$@\" 2>\"$err\"", "sh",
                                         (home / ("err-" + std::to_string(i))).string()};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        const int out = ::open((home / ("out-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        runs.emplace_back(argv, env, out);
        ::close(out);
      }
      for (int i = 0; i < kSideBySide; ++i) {
        const int status = runs[i].wait_exit(60000);
        const std::string out = read_text(home / ("out-" + std::to_string(i)));
        const std::string err = read_text(home / ("err-" + std::to_string(i)));
        const std::string run = "round " + std::to_string(round) + ", run " + std::to_string(i);
        EXPECT_EQ(status, c.code) << run << ": " << ending(status) << "; standard error:\n" << err;
        EXPECT_EQ(out, c.output) << run;
        const int seen = count_of(err, c.errors);
        EXPECT_TRUE(c.always ? seen == 1 : seen <= 1) << run << ": " << seen << " times in\n" << err;
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << run << ":\n" << err;
        logged += seen;
      }
    }
    EXPECT_GT(logged, 0) << "no run logged: " << c.errors;
  }
}

}  // namespace
