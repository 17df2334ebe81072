/*
 * Simulates a keyboard hook in memory: install_hook stores one observer, and press, release and
 * send_event call it directly on the calling thread. The returned hook only blocks in run() until
 * quit() is called, and its destructor detaches the observer. The keyboard's mutex_ guards the
 * observer and hook pointers, while the held-key table is atomic and read without it.
 */
#include "platform/fake/keyboard/fake_keyboard.h"

#include <utility>

namespace pelko::platform {

class FakeKeyboardHook final : public KeyboardHook {
 public:
  explicit FakeKeyboardHook(FakeKeyboard& keyboard) : keyboard_(keyboard) {}
  ~FakeKeyboardHook() override {
    std::lock_guard lock(keyboard_.mutex_);
    keyboard_.observer_ = nullptr;
    keyboard_.hook_ = nullptr;
  }
  void run() override {
    std::unique_lock lock(mutex_);
    // quit_ stays set, so a quit() that comes before run() makes run() return at once.
    quit_cv_.wait(lock, [this] { return quit_; });
  }
  void quit() override {
    std::lock_guard lock(mutex_);
    quit_ = true;
    quit_cv_.notify_all();
  }

 private:
  FakeKeyboard& keyboard_;
  std::mutex mutex_;
  std::condition_variable quit_cv_;
  bool quit_ = false;
};

std::unique_ptr<KeyboardHook> FakeKeyboard::install_hook(KeyObserver observer) {
  std::lock_guard lock(mutex_);
  if (install_error_) {
    // Emptying install_error_ here limits the failure to one call; the next install goes through.
    std::string text = std::exchange(install_error_, std::nullopt).value();
    throw KeyboardError(text);
  }
  observer_ = std::move(observer);
  auto hook = std::make_unique<FakeKeyboardHook>(*this);
  hook_ = hook.get();
  return hook;
}

bool FakeKeyboard::is_key_down(std::uint32_t vk_code) const {
  auto held = [this](std::uint32_t code) { return code < held_.size() && held_[code].load(); };
  switch (vk_code) {
    case vk::kShift:
      // The generic code counts as held when either side is: with only kRightShift set, kShift
      // reports true but kLeftShift false.
      return held(vk::kLeftShift) || held(vk::kRightShift) || held(vk::kShift);
    case vk::kControl:
      return held(vk::kLeftControl) || held(vk::kRightControl) || held(vk::kControl);
    case vk::kMenu:
      return held(vk::kLeftMenu) || held(vk::kRightMenu) || held(vk::kMenu);
    default:
      return held(vk_code);
  }
}

void FakeKeyboard::fail_install(std::string text) {
  std::lock_guard lock(mutex_);
  install_error_ = std::move(text);
}

void FakeKeyboard::set_held(std::uint32_t vk_code, bool down) {
  if (vk_code < held_.size()) held_[vk_code].store(down);
}

void FakeKeyboard::quit_hook() {
  std::lock_guard lock(mutex_);
  // Holding mutex_ keeps the hook alive during quit(), because its destructor needs the same lock
  // first.
  if (hook_ != nullptr) hook_->quit();
}

bool FakeKeyboard::hooked() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(observer_);
}

void FakeKeyboard::press(std::uint32_t vk_code) {
  set_held(vk_code, true);
  // Read after the state change, so pressing an Alt key itself gives SysKeyDown, and releasing the
  // last one gives a plain KeyUp.
  const bool alt = is_key_down(vk::kMenu);
  send_event({alt ? KeyMessage::SysKeyDown : KeyMessage::KeyDown, vk_code, alt ? kKeyFlagAltDown : 0u});
}

void FakeKeyboard::release(std::uint32_t vk_code) {
  set_held(vk_code, false);
  const bool alt = is_key_down(vk::kMenu);
  send_event({alt ? KeyMessage::SysKeyUp : KeyMessage::KeyUp, vk_code, alt ? kKeyFlagAltDown : 0u});
}

void FakeKeyboard::send_event(const KeyEvent& event) {
  KeyObserver observer;
  {
    std::lock_guard lock(mutex_);
    // The observer is called on a copy after unlocking, so it may call hooked() or quit_hook()
    // without deadlocking on mutex_.
    observer = observer_;
  }
  if (observer) observer(event);
}

}  // namespace pelko::platform
