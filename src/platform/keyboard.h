#pragma once
// Global keyboard observation for hotkeys. A hook sees every key event of the desktop,
// whichever window has the focus, and only observes it: the key always goes on to the
// focused application. Keys are numbered as virtual-key codes, positionally (US layout).
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace pelko::platform {

namespace vk {
inline constexpr std::uint32_t kShift = 0x10;
inline constexpr std::uint32_t kControl = 0x11;
inline constexpr std::uint32_t kMenu = 0x12;  // Alt
inline constexpr std::uint32_t kLeftShift = 0xA0;
inline constexpr std::uint32_t kRightShift = 0xA1;
inline constexpr std::uint32_t kLeftControl = 0xA2;
inline constexpr std::uint32_t kRightControl = 0xA3;
inline constexpr std::uint32_t kLeftMenu = 0xA4;
inline constexpr std::uint32_t kRightMenu = 0xA5;
}  // namespace vk

enum class KeyMessage : std::uint32_t {
  KeyDown = 0x0100,
  KeyUp = 0x0101,
  SysKeyDown = 0x0104,  // a key pressed while Alt is held
  SysKeyUp = 0x0105,
};

inline constexpr std::uint32_t kKeyFlagInjected = 0x10;  // sent by another program
inline constexpr std::uint32_t kKeyFlagAltDown = 0x20;   // Alt was held

struct KeyEvent {
  KeyMessage message = KeyMessage::KeyDown;
  std::uint32_t vk_code = 0;  // 0 for a key without a virtual-key code
  std::uint32_t flags = 0;    // kKeyFlag* bits
};

// Called on the hook's thread for every key event; it cannot consume the key.
using KeyObserver = std::function<void(const KeyEvent&)>;

class KeyboardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An installed hook. Destroying it uninstalls it.
class KeyboardHook {
 public:
  virtual ~KeyboardHook() = default;
  // The hook thread's message loop: delivers events to the observer on the calling thread
  // (the one that installed the hook) until quit().
  virtual void run() = 0;
  // Makes run() return; callable from any thread.
  virtual void quit() = 0;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Installs a desktop-wide hook owned by the calling thread. Throws KeyboardError with the
  // system's description when it cannot be installed.
  virtual std::unique_ptr<KeyboardHook> install_hook(KeyObserver observer) = 0;
  // Whether the key is held at this moment of the event stream. kShift, kControl and kMenu
  // stand for either key of the pair. Safe from any thread.
  virtual bool is_key_down(std::uint32_t vk_code) const = 0;
};

// The desktop's keyboard.
Keyboard& system_keyboard();

}  // namespace pelko::platform
