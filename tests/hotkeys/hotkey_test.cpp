// Hotkey recognition: normalising the settings, the key-name table, chord matching and its
// order, and the hook with its debounce on a manual clock.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "platform/fake/keyboard/fake_keyboard.h"
#include "replay/hotkey.h"

using namespace pelko;
using namespace pelko::replay;
using namespace std::chrono_literals;
namespace vk = platform::vk;

namespace {

// The flags are positional in the order alt, ctrl, shift, so two swapped arguments still compile
// and build a different chord.
HotkeyChord chord(bool alt, bool ctrl, bool shift, std::string code) {
  return {.alt = alt, .ctrl = ctrl, .shift = shift, .code = std::move(code)};
}

// These follow the rule checked below for function keys, 0x6F plus the number: F9 is 0x6F + 9 =
// 0x78. Letters and digits need no constant, as their virtual key equals the character code.
constexpr std::uint32_t kF9 = 0x78, kF10 = 0x79, kBackquote = 0xC0;

}  // namespace

TEST(HotkeySettings, NormalizeKeepsThreeSlotsClampsAndFillsTheDefault) {
  const auto a = chord(false, true, false, "KeyA");
  const auto b = chord(false, true, false, "KeyB");
  const auto c = chord(false, true, false, "KeyC");
  const auto d = chord(false, true, false, "KeyD");
  // Durations are held to 10 to 180 seconds, both ends included: 5 and 0 become 10, 300 becomes
  // 180. A surplus slot is dropped from the end, and only an empty list gets the default, so a
  // list of two stays at two.
  struct Case {
    std::vector<ClipHotkeySlot> given;
    std::vector<ClipHotkeySlot> expected;
  } cases[] = {
      {{{a, 30}, {b, 40}, {c, 50}, {d, 60}}, {{a, 30}, {b, 40}, {c, 50}}},
      {{}, {{chord(true, false, false, "F10"), 30}}},
      {{{a, 5}, {b, 300}, {c, 10}}, {{a, 10}, {b, 180}, {c, 10}}},
      {{{a, 0}, {b, 180}}, {{a, 10}, {b, 180}}},
  };
  // This c hides the chord c above, which the table has already copied.
  for (const auto& c : cases) {
    HotkeySettings given;
    given.clip_bindings = c.given;
    given.toggle_overlay = chord(false, false, false, "Escape");  // kept although it can never fire
    auto normalized = normalize_hotkey_settings(given);
    EXPECT_EQ(normalized.clip_bindings, c.expected);
    EXPECT_EQ(normalized.toggle_overlay, given.toggle_overlay);
    EXPECT_EQ(normalized.toggle_recording, given.toggle_recording);
  }
}

TEST(HotkeyKeys, SixtyFiveNamesHaveVirtualKeys) {
  std::vector<std::pair<std::string, std::uint32_t>> known;
  for (int i = 1; i <= 12; ++i) known.push_back({"F" + std::to_string(i), 0x6F + i});
  for (char l = 'A'; l <= 'Z'; ++l) known.push_back({std::string("Key") + l, std::uint32_t(l)});
  for (char d = '0'; d <= '9'; ++d) known.push_back({std::string("Digit") + d, std::uint32_t(d)});
  // The 17 names here join 12 function keys, 26 letters and 10 digits, which gives the 65 asserted
  // below.
  for (auto [name, code] : std::initializer_list<std::pair<const char*, std::uint32_t>>{
           {"Space", 0x20}, {"PageUp", 0x21}, {"PageDown", 0x22}, {"End", 0x23}, {"Home", 0x24},
           {"Insert", 0x2D}, {"Semicolon", 0xBA}, {"Equal", 0xBB}, {"Comma", 0xBC}, {"Minus", 0xBD},
           {"Period", 0xBE}, {"Slash", 0xBF}, {"Backquote", 0xC0}, {"BracketLeft", 0xDB},
           {"Backslash", 0xDC}, {"BracketRight", 0xDD}, {"Quote", 0xDE}}) {
    known.push_back({name, code});
  }
  ASSERT_EQ(known.size(), 65u);
  for (const auto& [name, code] : known) EXPECT_EQ(key_code_to_vk(name), code) << name;

  // Names must match exactly: case, a leading zero, a trailing space and a number outside 1 to 12
  // each lead to no key. Some entries, such as Escape and Tab, are real keys that the table leaves
  // out.
  for (const char* unknown : {"", "F", "F0", "F13", "F1 ", "f10", "F01", "Key", "Keya", "KeyAB", "Digit", "DigitX",
                              "Escape", "Tab", "Enter", "ArrowUp", "Numpad1", "Delete", "space", "Backquote "}) {
    // The quotes keep the empty name and the trailing space visible in a failure message.
    EXPECT_EQ(key_code_to_vk(unknown), std::nullopt) << '"' << unknown << '"';
  }
}

TEST(HotkeyMatching, DefaultsAndOrder) {
  const HotkeySettings defaults;
  struct Case {
    const char* what;
    std::uint32_t vk;
    bool alt, ctrl, shift;
    // An empty optional means no action. Modifiers must match exactly, so one too many fails just
    // as one too few does.
    std::optional<HotkeyAction> expected;
  } cases[] = {
      {"Alt+F10", kF10, true, false, false, SaveClip{30}},
      {"Shift+M", 'M', false, false, true, SaveClip{120}},
      {"Alt+F9", kF9, true, false, false, ToggleRecording{}},
      {"Shift+Backquote", kBackquote, false, false, true, ToggleOverlay{}},
      {"Ctrl+Alt+F10: an extra modifier", kF10, true, true, false, std::nullopt},
      {"F10 alone", kF10, false, false, false, std::nullopt},
      {"Alt+Shift+F10", kF10, true, false, true, std::nullopt},
      {"M alone", 'M', false, false, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_hotkey(defaults, c.vk, c.alt, c.ctrl, c.shift), c.expected) << c.what;

  // A clip slot never shadows the toggles; of equal slots the first wins; a fourth is never used.
  HotkeySettings crowded;
  crowded.toggle_overlay = chord(false, true, false, "KeyO");
  crowded.toggle_recording = chord(false, true, false, "KeyR");
  // Each slot has its own duration, so the action returned tells which slot was chosen. The first
  // two slots repeat the toggles' chords on purpose.
  crowded.clip_bindings = {{chord(false, true, false, "KeyO"), 11},
                           {chord(false, true, false, "KeyR"), 12},
                           {chord(false, true, false, "KeyC"), 13},
                           {chord(false, true, false, "KeyC"), 14}};
  EXPECT_EQ(match_hotkey(crowded, 'O', false, true, false), HotkeyAction(ToggleOverlay{}));
  EXPECT_EQ(match_hotkey(crowded, 'R', false, true, false), HotkeyAction(ToggleRecording{}));
  EXPECT_EQ(match_hotkey(crowded, 'C', false, true, false), HotkeyAction(SaveClip{13}));
  crowded.clip_bindings.push_back({chord(false, true, false, "KeyZ"), 15});
  // These settings never went through normalize_hotkey_settings, so the lookup itself has to stop
  // before the surplus slots. KeyZ has a virtual key, so the null result comes from the slot's
  // position.
  EXPECT_EQ(find_clip_binding(crowded.clip_bindings, 'Z', false, true, false), nullptr);
  // Both toggles on one chord: the overlay wins.
  crowded.toggle_recording = crowded.toggle_overlay;
  EXPECT_EQ(match_hotkey(crowded, 'O', false, true, false), HotkeyAction(ToggleOverlay{}));
}

// Runs the hook on a thread of its own while the test's thread plays the keyboard and moves the
// clock. Each test gets fresh settings, channel, clock and hook, so no debounce carries over from
// another test.
class HotkeyHookTest : public ::testing::Test {
 protected:
  HotkeyHookTest()
      : settings_(std::make_shared<SharedHotkeySettings>()),
        actions_(std::make_shared<HotkeyActionChannel>()),
        hook_(settings_, actions_, keyboard_, clock_) {}

  void SetUp() override {
    // A key pressed before the hook is in place would be missed, so SetUp returns only once the
    // fake keyboard reports it hooked.
    thread_ = std::thread([this] { hook_.run_hook_thread(); });
    while (!keyboard_.hooked()) std::this_thread::yield();
  }
  void TearDown() override {
    // The quit has to come before the join, which would otherwise wait forever for run_hook_thread
    // to return.
    keyboard_.quit_hook();
    thread_.join();
  }

  // Presses key with the modifiers held, releases everything, and returns what was sent.
  std::vector<HotkeyAction> chord_press(std::initializer_list<std::uint32_t> modifiers, std::uint32_t key) {
    // Modifiers go down before the key, because the chord is judged when the key goes down.
    for (auto m : modifiers) keyboard_.press(m);
    keyboard_.press(key);
    keyboard_.release(key);
    for (auto m : modifiers) keyboard_.release(m);
    // try_recv does not wait, so this relies on the hook having handled each event by the time
    // press and release return. Draining the channel also keeps leftovers out of the next call's
    // result.
    std::vector<HotkeyAction> sent;
    while (auto action = actions_->try_recv()) sent.push_back(*action);
    return sent;
  }

  // Members are built in the order declared, so hook_ must stay below the four it is constructed
  // from.
  std::shared_ptr<SharedHotkeySettings> settings_;
  std::shared_ptr<HotkeyActionChannel> actions_;
  platform::FakeKeyboard keyboard_;
  platform::ManualClock clock_;
  HotkeyHook hook_;

 private:
  std::thread thread_;
};

TEST_F(HotkeyHookTest, SendsTheMatchedActionAndIgnoresModifiersAndKeyUps) {
  using V = std::vector<HotkeyAction>;
  EXPECT_EQ(chord_press({vk::kLeftMenu}, kF10), V{SaveClip{30}});  // fires at once after start
  // Each advance of a second outlasts the 380 ms debounce, so where nothing is sent afterwards,
  // the matching is the reason and not the timer.
  clock_.advance(1s);
  for (auto m : {vk::kLeftShift, vk::kRightControl, vk::kLeftMenu, vk::kRightMenu}) {
    keyboard_.press(m);
    keyboard_.release(m);
  }
  EXPECT_EQ(actions_->size(), 0u);
  EXPECT_EQ(chord_press({vk::kRightShift}, 'M'), V{SaveClip{120}});
  clock_.advance(1s);
  EXPECT_EQ(chord_press({vk::kRightMenu}, kF9), V{ToggleRecording{}});
  clock_.advance(1s);
  EXPECT_EQ(chord_press({vk::kLeftShift}, kBackquote), V{ToggleOverlay{}});
  clock_.advance(1s);
  EXPECT_EQ(chord_press({vk::kLeftControl, vk::kLeftMenu}, kF10), V{});
  EXPECT_EQ(chord_press({}, kF10), V{});
}

TEST_F(HotkeyHookTest, DebouncesEveryChordFor380MillisecondsAfterTheLastSentAction) {
  using V = std::vector<HotkeyAction>;
  // Each advance counts from the step before, so the presses fall at 0, 100, 379 and 380 ms and
  // the order of the rows matters. The swallowed presses at 100 and 379 ms do not restart the
  // wait, or the one at 380 ms would be swallowed too.
  struct Step {
    std::chrono::milliseconds advance;
    std::initializer_list<std::uint32_t> modifiers;
    std::uint32_t key;
    V expected;
    const char* what;
  } steps[] = {
      {0ms, {vk::kLeftMenu}, kF10, {SaveClip{30}}, "first press fires"},
      {100ms, {vk::kLeftMenu}, kF10, {}, "auto-repeat 100 ms later"},
      {279ms, {vk::kLeftMenu}, kF9, {}, "another chord 379 ms after the sent one"},
      {1ms, {vk::kLeftMenu}, kF9, {ToggleRecording{}}, "380 ms after the sent action"},
  };
  for (const auto& s : steps) {
    clock_.advance(s.advance);
    EXPECT_EQ(chord_press(s.modifiers, s.key), s.expected) << s.what;
  }
  // Presses that match nothing neither fire nor move the timer.
  clock_.advance(300ms);
  // This press falls at 680 ms, 300 ms after the last action. Had it moved the timer, the next
  // press at 760 ms would come only 80 ms later and be swallowed; instead it is exactly 380 ms
  // after the action and fires.
  EXPECT_EQ(chord_press({}, 'Q'), V{});
  clock_.advance(80ms);
  EXPECT_EQ(chord_press({vk::kLeftShift}, 'M'), V{SaveClip{120}});
}

TEST_F(HotkeyHookTest, AltFlagCountsWhenTheKeyStateMissesIt) {
  // A key-down carrying the Alt-down flag while the key state has not caught up.
  keyboard_.send_event({platform::KeyMessage::SysKeyDown, kF10, platform::kKeyFlagAltDown});
  EXPECT_EQ(actions_->try_recv(), HotkeyAction(SaveClip{30}));
}

TEST_F(HotkeyHookTest, ReplacedSettingsApplyAtTheNextPress) {
  using V = std::vector<HotkeyAction>;
  HotkeySettings changed;
  changed.clip_bindings = {{chord(false, true, false, "Digit5"), 45}, {chord(false, false, false, "Escape"), 20}};
  // The running hook shares this object, so no restart is needed. Both durations are within range
  // and the list is not empty, so normalising leaves the two slots as given and Alt+F10 is gone.
  settings_->replace(normalize_hotkey_settings(changed));
  EXPECT_EQ(chord_press({vk::kLeftMenu}, kF10), V{});
  EXPECT_EQ(chord_press({}, 0x1B), V{});  // Escape is stored but has no virtual key
  // The clock has not moved, yet this fires: the two presses above sent nothing and so started no
  // debounce.
  EXPECT_EQ(chord_press({vk::kRightControl}, '5'), V{SaveClip{45}});
}

TEST(HotkeyHookThread, LogsAndEndsWhenTheHookCannotBeInstalled) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  platform::FakeKeyboard keyboard;
  platform::ManualClock clock;
  // The failure must be set before the hook runs. run_hook_thread can then be called on the test's
  // own thread, since it returns instead of waiting for events.
  keyboard.fail_install("no keyboard here");
  HotkeyHook hook(std::make_shared<SharedHotkeySettings>(), std::make_shared<HotkeyActionChannel>(), keyboard,
                  clock);
  hook.run_hook_thread();  // returns at once
  // The former logger goes back before the assertions, so a failing ASSERT cannot leave later
  // tests logging into this buffer.
  spdlog::set_default_logger(previous);
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  // A substring search is used because the formatted line also carries a time and the logger's
  // name.
  EXPECT_NE(lines[0].find("[error] Failed to install WH_KEYBOARD_LL hotkey hook: no keyboard here"),
            std::string::npos)
      << lines[0];
}
