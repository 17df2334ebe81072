// The keyboard hook on X11: XInput2 raw key events selected on the root window of a
// connection of our own. Raw events are copies sent to observers, so the key still goes to
// the focused window, and keys injected through XTEST arrive like any others.
//
// Keys are identified by their XKB key names, which name positions on the keyboard (like
// the web's KeyboardEvent.code), and mapped to virtual-key codes. The key state is the one
// the event stream has shown so far: events can reach us after the server's own state has
// moved on (a fast injected chord is released before we read it), so querying the server at
// each event would see modifiers that are already up.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "platform/keyboard.h"

namespace pelko::platform {
namespace {

struct NamedKey {
  std::string_view xkb_name;
  std::uint32_t vk;
};

// Positional key names of a US keyboard and their virtual keys.
constexpr NamedKey kNamedKeys[] = {
    {"TLDE", 0xC0}, {"AE01", '1'},  {"AE02", '2'},  {"AE03", '3'},  {"AE04", '4'},  {"AE05", '5'},
    {"AE06", '6'},  {"AE07", '7'},  {"AE08", '8'},  {"AE09", '9'},  {"AE10", '0'},  {"AE11", 0xBD},
    {"AE12", 0xBB}, {"BKSP", 0x08}, {"TAB", 0x09},  {"AD01", 'Q'},  {"AD02", 'W'},  {"AD03", 'E'},
    {"AD04", 'R'},  {"AD05", 'T'},  {"AD06", 'Y'},  {"AD07", 'U'},  {"AD08", 'I'},  {"AD09", 'O'},
    {"AD10", 'P'},  {"AD11", 0xDB}, {"AD12", 0xDD}, {"BKSL", 0xDC}, {"AC12", 0xDC}, {"CAPS", 0x14},
    {"AC01", 'A'},  {"AC02", 'S'},  {"AC03", 'D'},  {"AC04", 'F'},  {"AC05", 'G'},  {"AC06", 'H'},
    {"AC07", 'J'},  {"AC08", 'K'},  {"AC09", 'L'},  {"AC10", 0xBA}, {"AC11", 0xDE}, {"RTRN", 0x0D},
    {"AB01", 'Z'},  {"AB02", 'X'},  {"AB03", 'C'},  {"AB04", 'V'},  {"AB05", 'B'},  {"AB06", 'N'},
    {"AB07", 'M'},  {"AB08", 0xBC}, {"AB09", 0xBE}, {"AB10", 0xBF}, {"SPCE", 0x20}, {"ESC", 0x1B},
    {"FK01", 0x70}, {"FK02", 0x71}, {"FK03", 0x72}, {"FK04", 0x73}, {"FK05", 0x74}, {"FK06", 0x75},
    {"FK07", 0x76}, {"FK08", 0x77}, {"FK09", 0x78}, {"FK10", 0x79}, {"FK11", 0x7A}, {"FK12", 0x7B},
    {"FK13", 0x7C}, {"FK14", 0x7D}, {"FK15", 0x7E}, {"FK16", 0x7F}, {"INS", 0x2D},  {"HOME", 0x24},
    {"PGUP", 0x21}, {"DELE", 0x2E}, {"END", 0x23},  {"PGDN", 0x22}, {"UP", 0x26},   {"DOWN", 0x28},
    {"LEFT", 0x25}, {"RGHT", 0x27}, {"KP0", 0x60},  {"KP1", 0x61},  {"KP2", 0x62},  {"KP3", 0x63},
    {"KP4", 0x64},  {"KP5", 0x65},  {"KP6", 0x66},  {"KP7", 0x67},  {"KP8", 0x68},  {"KP9", 0x69},
    {"LFSH", vk::kLeftShift},   {"RTSH", vk::kRightShift}, {"LCTL", vk::kLeftControl},
    {"RCTL", vk::kRightControl}, {"LALT", vk::kLeftMenu},  {"RALT", vk::kRightMenu},
    {"LWIN", 0x5B}, {"RWIN", 0x5C}, {"MENU", 0x5D},
};

std::uint32_t vk_for_xkb_name(std::string_view name) {
  for (const auto& key : kNamedKeys) {
    if (key.xkb_name == name) return key.vk;
  }
  return 0;
}

class X11Keyboard;

class X11KeyboardHook final : public KeyboardHook {
 public:
  X11KeyboardHook(X11Keyboard& keyboard, KeyObserver observer);
  ~X11KeyboardHook() override;
  void run() override;
  void quit() override;

 private:
  void build_key_table();
  void seed_key_state();
  void deliver(const XIRawEvent& raw);

  X11Keyboard& keyboard_;
  KeyObserver observer_;
  Display* display_ = nullptr;
  int xi_opcode_ = 0;
  int wake_fd_ = -1;
  bool lost_ = false;  // the connection to the X server broke
  std::array<std::uint32_t, 256> vk_by_keycode_{};
};

class X11Keyboard final : public Keyboard {
 public:
  std::unique_ptr<KeyboardHook> install_hook(KeyObserver observer) override {
    return std::make_unique<X11KeyboardHook>(*this, std::move(observer));
  }

  bool is_key_down(std::uint32_t vk_code) const override {
    switch (vk_code) {
      case vk::kShift:
        return held(vk::kLeftShift) || held(vk::kRightShift);
      case vk::kControl:
        return held(vk::kLeftControl) || held(vk::kRightControl);
      case vk::kMenu:
        return held(vk::kLeftMenu) || held(vk::kRightMenu);
      default:
        return held(vk_code);
    }
  }

  void set_held(std::uint32_t vk_code, bool down) {
    if (vk_code != 0 && vk_code < held_.size()) held_[vk_code].store(down);
  }

 private:
  bool held(std::uint32_t vk_code) const { return vk_code < held_.size() && held_[vk_code].load(); }

  std::array<std::atomic<bool>, 256> held_{};
};

X11KeyboardHook::X11KeyboardHook(X11Keyboard& keyboard, KeyObserver observer)
    : keyboard_(keyboard), observer_(std::move(observer)) {
  // Our connection is used by this object's thread alone, but other parts of the process
  // may use Xlib from several threads.
  static std::once_flag threads_ready;
  std::call_once(threads_ready, [] {
    XInitThreads();
    // Xlib's own handler ends the process before a connection's exit handler can decide;
    // this one only reports, and each connection's exit handler (by default: exit) decides.
    XSetIOErrorHandler([](Display* display) {
      std::fprintf(stderr, "X connection to %s broken\n", DisplayString(display));
      return 0;
    });
  });

  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) {
    const char* name = std::getenv("DISPLAY");
    throw KeyboardError(std::string("cannot open X display \"") + (name ? name : "") + "\"");
  }
  // Losing the X server ends the hook's loop; by default Xlib would end the whole process.
  XSetIOErrorExitHandler(
      display_, [](Display*, void* self) { static_cast<X11KeyboardHook*>(self)->lost_ = true; }, this);
  auto fail = [this](const std::string& text) {
    XCloseDisplay(display_);
    throw KeyboardError(text);
  };
  int first_event = 0, first_error = 0;
  if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &first_event, &first_error)) {
    fail("the X server has no XInput extension");
  }
  int major = 2, minor = 2;
  if (XIQueryVersion(display_, &major, &minor) != Success) {
    fail("the X server's XInput is older than 2.2 (" + std::to_string(major) + "." + std::to_string(minor) + ")");
  }
  build_key_table();
  if (std::all_of(vk_by_keycode_.begin(), vk_by_keycode_.end(), [](auto v) { return v == 0; })) {
    fail("the X server's keyboard has no XKB key names");
  }

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
  seed_key_state();
  XSync(display_, False);

  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) fail(std::string("eventfd failed: ") + std::strerror(errno));
}

X11KeyboardHook::~X11KeyboardHook() {
  XCloseDisplay(display_);
  close(wake_fd_);
}

void X11KeyboardHook::build_key_table() {
  XkbDescPtr desc = XkbGetMap(display_, 0, XkbUseCoreKbd);
  if (desc == nullptr) return;
  if (XkbGetNames(display_, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys) {
    for (int code = desc->min_key_code; code <= desc->max_key_code && code < 256; ++code) {
      const char* name = desc->names->keys[code].name;
      vk_by_keycode_[code] = vk_for_xkb_name(std::string_view(name, strnlen(name, XkbKeyNameLength)));
    }
  }
  XkbFreeKeyboard(desc, 0, True);
}

void X11KeyboardHook::seed_key_state() {
  char keys[32] = {};
  XQueryKeymap(display_, keys);
  for (int code = 0; code < 256; ++code) {
    keyboard_.set_held(vk_by_keycode_[code], (keys[code / 8] >> (code % 8)) & 1);
  }
}

void X11KeyboardHook::deliver(const XIRawEvent& raw) {
  const int keycode = raw.detail;
  const std::uint32_t vk_code = keycode >= 0 && keycode < 256 ? vk_by_keycode_[keycode] : 0;
  const bool down = raw.evtype == XI_RawKeyPress;
  keyboard_.set_held(vk_code, down);
  // Keys injected through XTEST are not marked: nothing that observes keys tells them apart.
  KeyEvent event;
  const bool alt = keyboard_.is_key_down(vk::kMenu);
  event.vk_code = vk_code;
  event.flags = alt ? kKeyFlagAltDown : 0;
  if (down) {
    event.message = alt ? KeyMessage::SysKeyDown : KeyMessage::KeyDown;
  } else {
    event.message = alt ? KeyMessage::SysKeyUp : KeyMessage::KeyUp;
  }
  observer_(event);
}

void X11KeyboardHook::run() {
  pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!lost_) {
    while (!lost_ && XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      XGenericEventCookie* cookie = &ev.xcookie;
      if (cookie->type != GenericEvent || cookie->extension != xi_opcode_) continue;
      if (!XGetEventData(display_, cookie)) continue;
      if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
        deliver(*static_cast<const XIRawEvent*>(cookie->data));
      }
      XFreeEventData(display_, cookie);
    }
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto n = read(wake_fd_, &count, sizeof count);
      return;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) return;  // the X server went away
  }
  spdlog::warn("keyboard hook: lost the X server; no more key events");
}

void X11KeyboardHook::quit() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
}

}  // namespace

Keyboard& system_keyboard() {
  static X11Keyboard keyboard;
  return keyboard;
}

}  // namespace pelko::platform
