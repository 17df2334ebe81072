#pragma once
// A keyboard for tests: key events are pressed by hand and delivered to the installed hook
// on the caller's thread; installing can be made to fail.
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keyboard.h"

namespace pelko::platform {

class FakeKeyboard final : public Keyboard {
 public:
  std::unique_ptr<KeyboardHook> install_hook(KeyObserver observer) override;
  bool is_key_down(std::uint32_t vk_code) const override;

  // The next install_hook throws KeyboardError with this text.
  void fail_install(std::string text);
  // Key-down of vk (marked Alt-down and sys-key when Alt is held), then the state changes.
  void press(std::uint32_t vk_code);
  void release(std::uint32_t vk_code);
  // Sets the key state without an event, as if a key had been held before the hook.
  void set_held(std::uint32_t vk_code, bool down);
  // Delivers an event as given, without changing the key state.
  void send_event(const KeyEvent& event);
  bool hooked() const;
  // Makes the installed hook's run() return.
  void quit_hook();

 private:
  friend class FakeKeyboardHook;

  mutable std::mutex mutex_;
  std::optional<std::string> install_error_;
  KeyObserver observer_;
  KeyboardHook* hook_ = nullptr;
  std::array<std::atomic<bool>, 256> held_{};
};

}  // namespace pelko::platform
