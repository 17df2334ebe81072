// The process's hotkey thread on a real X server: chords typed with xdotool arrive as actions,
// debounced in real time.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "replay/hotkey.h"
#include "services.h"

using namespace pelko;
using namespace pelko::replay;
using namespace pelko::testing;
using namespace std::chrono_literals;

namespace {

void xdotool_key(std::vector<std::string> keys) {
  keys.insert(keys.begin(), {"xdotool", "key"});
  int code = -1;
  run_capture(keys, &code);
  ASSERT_EQ(code, 0);
}

bool thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

}  // namespace

TEST(HotkeyThread, ChordsTypedOnTheDesktopBecomeDebouncedActions) {
  shared_x_server();
  auto actions = std::make_shared<HotkeyActionChannel>();
  start_hotkey_thread(std::make_shared<SharedHotkeySettings>(), actions);

  // The hook installs itself on its own thread: type until it answers.
  std::optional<HotkeyAction> first;
  for (int attempt = 0; attempt < 10 && !first; ++attempt) {
    xdotool_key({"alt+F10"});
    first = actions->recv_for(500ms);
  }
  ASSERT_EQ(first, HotkeyAction(SaveClip{30}));
  EXPECT_TRUE(thread_named("win32-kbd-hotke"));  // the system keeps 15 bytes of the name
  std::this_thread::sleep_for(400ms);
  while (actions->try_recv()) {
  }

  // Two chords within 380 ms: only the first is sent.
  xdotool_key({"shift+grave", "alt+F9"});
  EXPECT_EQ(actions->recv_for(1s), HotkeyAction(ToggleOverlay{}));
  EXPECT_EQ(actions->recv_for(600ms), std::nullopt);
  xdotool_key({"alt+F9"});
  EXPECT_EQ(actions->recv_for(1s), HotkeyAction(ToggleRecording{}));
}
