/*
 * Starts xmessage and blocks in the constructor until xdotool finds its visible window, so
 * handle() is usable as soon as the object exists. The title goes into an anchored regular
 * expression, so it should be unique and free of special characters. The id is kept as text, so
 * handle() still answers after close().
 */
#pragma once
// A window of another process on the test X server: xmessage with a title of our choosing.
#include <chrono>
#include <string>
#include <thread>

#include "child_process.h"

namespace pelko::testing {

class TestWindow {
 public:
  TestWindow(const std::string& title, int width, int height, int x = 100, int y = 100)
      : process_({"xmessage", "-title", title, "-geometry",
                  std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                      std::to_string(y),
                  "Pelko test window"}) {
    // 400 tries with 50 ms sleeps allow about 20 seconds.
    for (int i = 0; i < 400 && xid_.empty(); ++i) {
      int code = 0;
      std::string out = run_capture({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, &code);
      if (code == 0 && !out.empty()) xid_ = out.substr(0, out.find('\n'));
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (xid_.empty()) throw std::runtime_error("test window did not appear: " + title);
  }

  std::uint64_t handle() const { return std::stoull(xid_); }
  pid_t pid() const { return process_.pid(); }
  void close() { process_.stop(); }

 private:
  ChildProcess process_;
  std::string xid_;
};

}  // namespace pelko::testing
