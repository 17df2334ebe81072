#pragma once
// Global hotkeys: the chords of HotkeySettings, recognised by a keyboard hook that runs on its
// own thread ("win32-kbd-hotkey") for the life of the process. A recognised chord becomes a
// HotkeyAction on an unbounded channel; the actions themselves run elsewhere. The hook only
// observes: every key still reaches the focused application.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <variant>

#include "core/settings.h"
#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/keyboard.h"

namespace pelko::replay {

using core::ClipHotkeySlot;
using core::HotkeyChord;
using core::HotkeySettings;

struct SaveClip {
  std::uint64_t duration_secs = 0;
  bool operator==(const SaveClip&) const = default;
};
struct ToggleRecording {
  bool operator==(const ToggleRecording&) const = default;
};
struct ToggleOverlay {
  bool operator==(const ToggleOverlay&) const = default;
};
using HotkeyAction = std::variant<SaveClip, ToggleRecording, ToggleOverlay>;

// Unbounded: the hook never waits for the actions.
using HotkeyActionChannel = platform::Channel<HotkeyAction>;

// Settings as the hook may use them: at most three clip slots, at least one, durations within
// 10..180 s. Codes and toggle chords are kept as given (an unknown code never matches).
HotkeySettings normalize_hotkey_settings(HotkeySettings settings);

// The virtual key of a KeyboardEvent.code name, for the 65 names a hotkey may use ("F1".."F12",
// "KeyA".."KeyZ", "Digit0".."Digit9", "Space", paging keys, "Insert" and the punctuation keys).
// Exact and case-sensitive; does not allocate.
std::optional<std::uint32_t> key_code_to_vk(std::string_view code);

// Whether the chord is exactly this key with exactly these modifiers held.
bool chord_matches(const HotkeyChord& chord, std::uint32_t vk, bool alt, bool ctrl, bool shift);

// The first of the first three slots whose chord matches, or null.
const ClipHotkeySlot* find_clip_binding(std::span<const ClipHotkeySlot> clip_bindings, std::uint32_t vk, bool alt,
                                        bool ctrl, bool shift);

// The action of a key-down: the overlay chord first, then the recording chord, then the clip slots.
std::optional<HotkeyAction> match_hotkey(const HotkeySettings& settings, std::uint32_t vk, bool alt, bool ctrl,
                                         bool shift);

// The hotkey settings shared by the replay manager and the hook; replaced whole under the write
// lock, so the hook sees the old or the new settings, never a mixture.
class SharedHotkeySettings {
 public:
  explicit SharedHotkeySettings(HotkeySettings settings = {}) : settings_(std::move(settings)) {}

  HotkeySettings get() const {
    std::shared_lock lock(mutex_);
    return settings_;
  }
  void replace(HotkeySettings settings) {
    std::unique_lock lock(mutex_);
    settings_ = std::move(settings);
  }
  // Runs read on the settings under the read lock.
  template <class F>
  auto read(F&& read) const {
    std::shared_lock lock(mutex_);
    return read(static_cast<const HotkeySettings&>(settings_));
  }

 private:
  mutable std::shared_mutex mutex_;
  HotkeySettings settings_;
};

// Everything one hook call needs: the shared settings, where actions go, and the debounce.
class HotkeyHook {
 public:
  // Presses closer together than this to the last sent action are dropped, whatever chord.
  static constexpr std::chrono::milliseconds kDebounce{380};

  HotkeyHook(std::shared_ptr<SharedHotkeySettings> settings, std::shared_ptr<HotkeyActionChannel> sender,
             platform::Keyboard& keyboard, platform::Clock& clock);

  // Called for every key event of the desktop; never blocks for long and never consumes the key.
  void on_key_event(const platform::KeyEvent& event);

  // The hook thread's body: installs the hook and runs its message loop. When the hook cannot
  // be installed it logs why and returns; the program goes on without global hotkeys.
  void run_hook_thread();

 private:
  std::shared_ptr<SharedHotkeySettings> settings_;
  std::shared_ptr<HotkeyActionChannel> sender_;
  platform::Keyboard& keyboard_;
  platform::Clock& clock_;
  std::mutex debounce_mutex_;
  platform::Clock::time_point last_fired_;
};

// Publishes the process's hook state and starts the hook thread "win32-kbd-hotkey" on the
// desktop's keyboard. Only the first call has an effect: the thread lives until the process
// ends. A thread that cannot be created is ignored (no global hotkeys).
void start_hotkey_thread(std::shared_ptr<SharedHotkeySettings> settings,
                         std::shared_ptr<HotkeyActionChannel> sender);

}  // namespace pelko::replay
