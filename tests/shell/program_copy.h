#pragma once
// The real executable copied into a folder of its own and run there with private data folders on
// the private X server with its window manager, and what the tests ask of its windows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "services.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "x_window_info.h"

namespace pelko::testing {

using XWindow = XWindowInfo;

inline std::vector<XWindow> visible_windows(pid_t pid) {
  std::vector<XWindow> windows;
  std::istringstream ids(run_capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
  for (std::string id; std::getline(ids, id);) {
    XWindow w = x_window_info(id);
    if (w.viewable) windows.push_back(w);
  }
  return windows;
}

inline void close_with_window_manager(const XWindow& window) {
  run_capture({"xdotool", "windowactivate", "--sync", window.id});
  run_capture({"xdotool", "key", "--clearmodifiers", "alt+F4"});
}

// The running processes of this executable.
inline std::vector<int> program_processes(const std::filesystem::path& exe) {
  std::vector<int> pids;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path() / "exe", ignored) == exe) {
      pids.push_back(std::atoi(entry.path().filename().c_str()));
    }
  }
  return pids;
}

inline bool program_running(const std::filesystem::path& exe) { return !program_processes(exe).empty(); }

class ProgramCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_x_server(); }

  void SetUp() override {
    std::filesystem::copy_file(PELKO_BINARY, exe_);
    std::filesystem::copy(std::filesystem::path(PELKO_BINARY).parent_path() / "gstreamer", dir_ / "gstreamer",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(dir_ / "cache");
  }

  // The private folders, and what a test adds in more_env_.
  std::vector<std::string> env() const {
    std::vector<std::string> entries = {"XDG_DATA_HOME=" + (dir_ / "data").string(),
                                        "XDG_CACHE_HOME=" + (dir_ / "cache").string(), "NO_AT_BRIDGE=1"};
    entries.insert(entries.end(), more_env_.begin(), more_env_.end());
    return entries;
  }

  ChildProcess start(std::vector<std::string> args) {
    args.insert(args.begin(), exe_.string());
    const int log = ::open((dir_ / "log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ChildProcess child(args, env(), log);
    ::close(log);
    return child;
  }

  std::string log() const {
    std::ifstream in(dir_ / "log.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Waits until the process shows exactly one window of the given size and returns it.
  XWindow wait_for_window(ChildProcess& child, int width, int height, int timeout_ms = 60000) {
    XWindow found;
    const bool shown = wait_until(
        [&] {
          auto windows = visible_windows(child.pid());
          if (windows.size() != 1 || windows[0].width != width || windows[0].height != height) return false;
          found = windows[0];
          return true;
        },
        timeout_ms);
    EXPECT_TRUE(shown) << "no single " << width << "x" << height << " window; log:\n" << log();
    return found;
  }

  TempDir dir_;
  std::filesystem::path exe_ = dir_ / "pelko";
  std::vector<std::string> more_env_;
};

}  // namespace pelko::testing
