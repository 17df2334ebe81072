/*
 * Turns key events into hotkey actions. start_hotkey_thread builds one HotkeyHook for the process,
 * and its thread installs the keyboard hook and runs its message loop. Each key-down then goes
 * through on_key_event, which reads the modifiers, matches the chord under the settings' read lock
 * and, if the debounce allows it, sends the action to the channel. The settings are shared with
 * other threads, so they are touched only inside read(), and what leaves it is a copied action.
 */
#include "replay/hotkey.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "platform/thread.h"

namespace pelko::replay {
namespace {

// Applied both when settings are normalised and when they are matched, so a list that was never
// normalised still cannot use a fourth slot.
constexpr std::size_t kMaxClipSlots = 3;
constexpr std::uint64_t kMinClipSecs = 10;
constexpr std::uint64_t kMaxClipSecs = 180;

// The views point at string literals, so the table needs no allocation and its names last as long
// as the process.
struct NamedKey {
  std::string_view code;
  std::uint32_t vk;
};

// Together with the 26 letters, 10 digits and 12 function keys that key_code_to_vk computes, these
// 17 rows make up the 65 names. Keep the array size equal to the rows: a spare row would have an
// empty code, which an empty chord code would match as key 0.
constexpr std::array<NamedKey, 17> kNamedKeys = {{
    {"Space", 0x20},     {"PageUp", 0x21},      {"PageDown", 0x22},     {"End", 0x23},    {"Home", 0x24},
    {"Insert", 0x2D},    {"Semicolon", 0xBA},   {"Equal", 0xBB},        {"Comma", 0xBC},  {"Minus", 0xBD},
    {"Period", 0xBE},    {"Slash", 0xBF},       {"Backquote", 0xC0},    {"BracketLeft", 0xDB},
    {"Backslash", 0xDC}, {"BracketRight", 0xDD}, {"Quote", 0xDE},
}};

// Shift, Ctrl and Alt in their generic codes (0x10 to 0x12) and their left and right codes (0xA0
// to 0xA5).
bool is_modifier_key(std::uint32_t vk) { return (vk >= 0x10 && vk <= 0x12) || (vk >= 0xA0 && vk <= 0xA5); }

}  // namespace

// Cuts surplus slots first, then fills an empty list with Alt+F10 for 30 s, then clamps, so the
// default passes through the same limits. A slot of 5 s becomes 10 s and one of 600 s becomes 180
// s.
HotkeySettings normalize_hotkey_settings(HotkeySettings settings) {
  auto& slots = settings.clip_bindings;
  if (slots.size() > kMaxClipSlots) slots.resize(kMaxClipSlots);
  if (slots.empty()) slots.push_back({{.alt = true, .ctrl = false, .shift = false, .code = "F10"}, 30});
  for (auto& slot : slots) slot.duration_secs = std::clamp(slot.duration_secs, kMinClipSecs, kMaxClipSecs);
  return settings;
}

std::optional<std::uint32_t> key_code_to_vk(std::string_view code) {
  auto single = [&](std::string_view prefix, char first, char last) -> std::optional<std::uint32_t> {
    // The exact length keeps "KeyAB" from passing as "KeyA". Letters and digits have their ASCII
    // value as virtual key, so "KeyA" gives 0x41.
    if (code.size() == prefix.size() + 1 && code.starts_with(prefix) && code.back() >= first && code.back() <= last) {
      return static_cast<std::uint32_t>(code.back());
    }
    return std::nullopt;
  };
  if (auto letter = single("Key", 'A', 'Z')) return letter;
  if (auto digit = single("Digit", '0', '9')) return digit;
  // F1 is 0x70, so "F9" gives 0x78 and "F10" continues at 0x79. "F13" is refused here, while "F0"
  // fails this test and finds no row in the table either.
  if ((code.size() == 2 || code.size() == 3) && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') {
    if (code.size() == 2) return 0x70 + static_cast<std::uint32_t>(code[1] - '1');
    if (code[1] == '1' && code[2] >= '0' && code[2] <= '2') return 0x79 + static_cast<std::uint32_t>(code[2] - '0');
    return std::nullopt;
  }
  for (const auto& key : kNamedKeys) {
    if (key.code == code) return key.vk;
  }
  return std::nullopt;
}

bool chord_matches(const HotkeyChord& chord, std::uint32_t vk, bool alt, bool ctrl, bool shift) {
  // An unknown code yields an empty optional, which compares unequal to every number, so it cannot
  // match even key 0.
  return chord.alt == alt && chord.ctrl == ctrl && chord.shift == shift && key_code_to_vk(chord.code) == vk;
}

const ClipHotkeySlot* find_clip_binding(std::span<const ClipHotkeySlot> clip_bindings, std::uint32_t vk, bool alt,
                                        bool ctrl, bool shift) {
  // The minimum is needed because first() on a span shorter than the count is undefined. The
  // returned pointer leads into the caller's list and is valid only as long as that list.
  for (const auto& slot : clip_bindings.first(std::min(clip_bindings.size(), kMaxClipSlots))) {
    if (chord_matches(slot.chord, vk, alt, ctrl, shift)) return &slot;
  }
  return nullptr;
}

std::optional<HotkeyAction> match_hotkey(const HotkeySettings& settings, std::uint32_t vk, bool alt, bool ctrl,
                                         bool shift) {
  if (chord_matches(settings.toggle_overlay, vk, alt, ctrl, shift)) return ToggleOverlay{};
  if (chord_matches(settings.toggle_recording, vk, alt, ctrl, shift)) return ToggleRecording{};
  if (const auto* slot = find_clip_binding(settings.clip_bindings, vk, alt, ctrl, shift)) {
    return SaveClip{slot->duration_secs};
  }
  return std::nullopt;
}

HotkeyHook::HotkeyHook(std::shared_ptr<SharedHotkeySettings> settings, std::shared_ptr<HotkeyActionChannel> sender,
                       platform::Keyboard& keyboard, platform::Clock& clock)
    : settings_(std::move(settings)),
      sender_(std::move(sender)),
      keyboard_(keyboard),
      clock_(clock),
      // So that the first chord fires at once.
      last_fired_(clock.now() - std::chrono::seconds(5)) {}

// Filters from cheap to costly: message type, modifier keys, settings lookup, then the debounce
// lock.
void HotkeyHook::on_key_event(const platform::KeyEvent& event) {
  using platform::KeyMessage;
  // Windows reports keys pressed with Alt, and F10, as system key-downs, so the default Alt+F10
  // would be missed without the second message.
  if (event.message != KeyMessage::KeyDown && event.message != KeyMessage::SysKeyDown) return;
  if (is_modifier_key(event.vk_code)) return;
  namespace vk = platform::vk;
  const bool alt = (event.flags & platform::kKeyFlagAltDown) != 0 || keyboard_.is_key_down(vk::kMenu);
  const bool ctrl = keyboard_.is_key_down(vk::kControl);
  const bool shift = keyboard_.is_key_down(vk::kShift);
  auto action = settings_->read(
      [&](const HotkeySettings& settings) { return match_hotkey(settings, event.vk_code, alt, ctrl, shift); });
  if (!action) return;
  std::lock_guard lock(debounce_mutex_);
  const auto now = clock_.now();
  // Only a sent action moves last_fired_. With presses at 0, 200 and 400 ms, the one at 200 is
  // dropped and the one at 400 is sent, because it is measured from 0.
  if (now - last_fired_ < kDebounce) return;
  last_fired_ = now;
  sender_->try_send(*action);  // fails only once nobody receives; the action is dropped then
}

// Installing and running happen on the same thread because Windows calls a low-level keyboard hook
// on the thread that installed it, through that thread's message loop.
void HotkeyHook::run_hook_thread() {
  std::unique_ptr<platform::KeyboardHook> hook;
  try {
    hook = keyboard_.install_hook([this](const platform::KeyEvent& event) { on_key_event(event); });
  } catch (const platform::KeyboardError& error) {
    spdlog::error("Failed to install WH_KEYBOARD_LL hotkey hook: {}", error.what());
    return;
  }
  hook->run();
}

void start_hotkey_thread(std::shared_ptr<SharedHotkeySettings> settings,
                         std::shared_ptr<HotkeyActionChannel> sender) {
  static std::once_flag published;
  // The process's hook state, published once and never destroyed: the detached hook thread
  // uses it until the process ends.
  static HotkeyHook* published_hook = nullptr;
  // A failed thread start is caught inside the call, so the flag still counts as used and later
  // calls do not try again.
  std::call_once(published, [&] {
    published_hook = new HotkeyHook(std::move(settings), std::move(sender), platform::system_keyboard(),
                                    platform::system_clock());
    HotkeyHook* hook = published_hook;
    try {
      platform::NamedThread("win32-kbd-hotkey", [hook] { hook->run_hook_thread(); }).detach();
    } catch (const std::system_error& error) {
      spdlog::debug("hotkey thread not started: {}", error.what());
    }
  });
}

}  // namespace pelko::replay
