// The keyboard hook on a real X server: chords typed with xdotool are observed with their
// modifier state, and the keys still reach the focused window.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/keyboard.h"
#include "services.h"

using namespace pelko::platform;
using namespace pelko::testing;

namespace {

struct Observed {
  KeyEvent event;
  bool alt, ctrl, shift;  // the key state as the observer saw it
};

// A hook running on its own thread, as the hotkey thread runs it.
class HookThread {
 public:
  HookThread() {
    std::promise<void> installed;
    auto ready = installed.get_future();
    thread_ = std::thread([this, &installed] {
      auto& keyboard = system_keyboard();
      hook_ = keyboard.install_hook([this, &keyboard](const KeyEvent& e) {
        std::lock_guard lock(mutex_);
        events_.push_back({e, keyboard.is_key_down(vk::kMenu), keyboard.is_key_down(vk::kControl),
                           keyboard.is_key_down(vk::kShift)});
        changed_.notify_all();
      });
      installed.set_value();
      hook_->run();
    });
    ready.wait();
  }
  ~HookThread() {
    hook_->quit();
    thread_.join();
  }
  // Waits until the key-up of vk has been seen and returns everything seen until then.
  std::vector<Observed> wait_for_release(std::uint32_t vk_code) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const Observed& o) {
        return o.event.vk_code == vk_code &&
               (o.event.message == KeyMessage::KeyUp || o.event.message == KeyMessage::SysKeyUp);
      });
    });
    return std::exchange(events_, {});
  }

 private:
  std::unique_ptr<KeyboardHook> hook_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Observed> events_;
};

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  int code = -1;
  run_capture(args, &code);
  ASSERT_EQ(code, 0);
}

}  // namespace

TEST(X11Keyboard, ObservesChordsWithModifierState) {
  shared_x_server();
  HookThread hook;
  struct Case {
    std::string keys;
    std::uint32_t vk;
    bool alt, ctrl, shift;
  } cases[] = {
      {"alt+F10", 0x79, true, false, false},      {"shift+m", 'M', false, false, true},
      {"ctrl+alt+F10", 0x79, true, true, false}, {"shift+grave", 0xC0, false, false, true},
      {"F9", 0x78, false, false, false},          {"super+bracketright", 0xDD, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    xdotool({"key", c.keys});
    auto events = hook.wait_for_release(c.vk);
    // xdotool presses the modifiers, then the key; the order of the releases is its own.
    auto key_down = std::find_if(events.begin(), events.end(), [&](const Observed& o) {
      return o.event.message == KeyMessage::KeyDown || o.event.message == KeyMessage::SysKeyDown
                 ? o.event.vk_code == c.vk
                 : false;
    });
    ASSERT_NE(key_down, events.end());
    EXPECT_EQ(key_down->event.message, c.alt ? KeyMessage::SysKeyDown : KeyMessage::KeyDown);
    EXPECT_EQ((key_down->event.flags & kKeyFlagAltDown) != 0, c.alt);
    EXPECT_EQ(key_down->alt, c.alt);
    EXPECT_EQ(key_down->ctrl, c.ctrl);
    EXPECT_EQ(key_down->shift, c.shift);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Observed& o) {
                return o.event.message == KeyMessage::KeyDown || o.event.message == KeyMessage::SysKeyDown;
              }),
              std::count(c.keys.begin(), c.keys.end(), '+') + 1);
    // The modifiers' releases arrive too, and leave nothing held.
    auto& keyboard = system_keyboard();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto any_held = [&] {
      return keyboard.is_key_down(vk::kMenu) || keyboard.is_key_down(vk::kControl) || keyboard.is_key_down(vk::kShift);
    };
    while (any_held() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(any_held());
  }
}

TEST(X11Keyboard, KeysStillReachTheFocusedWindow) {
  shared_x_server();
  HookThread hook;
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(display, window, KeyPressMask | FocusChangeMask | StructureNotifyMask);
  XMapWindow(display, window);
  XEvent ev;
  do XNextEvent(display, &ev);
  while (ev.type != MapNotify);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);

  xdotool({"key", "alt+F10"});
  bool got_f10 = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!got_f10 && std::chrono::steady_clock::now() < deadline) {
    while (XPending(display) > 0) {
      XNextEvent(display, &ev);
      if (ev.type == KeyPress && XLookupKeysym(&ev.xkey, 0) == XK_F10) got_f10 = (ev.xkey.state & Mod1Mask) != 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(got_f10) << "Alt+F10 did not reach the focused window";
  EXPECT_FALSE(hook.wait_for_release(0x79).empty());  // and the hook saw it too
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

TEST(X11Keyboard, InstallWithoutDisplayFailsWithText) {
  // No X server behind this name.
  std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  setenv("DISPLAY", ":4095", 1);
  try {
    system_keyboard().install_hook([](const KeyEvent&) {});
    ADD_FAILURE() << "installed without a display";
  } catch (const KeyboardError& e) {
    EXPECT_NE(std::string(e.what()).find(":4095"), std::string::npos) << e.what();
  }
  if (saved.empty()) unsetenv("DISPLAY"); else setenv("DISPLAY", saved.c_str(), 1);
}
