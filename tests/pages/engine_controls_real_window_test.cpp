// The engine controls of the main page in the real program's window (WebKitGTK under
// WebKitWebDriver, private X server with openbox, PulseAudio) on the real back end: the status
// chip starts the buffer and its label counts the buffered seconds up between polls, a clip chip
// saves an H.264 clip, and a chord bound to slot 1 in the page saves a clip when pressed. The
// Desktop Audio switch of Settings -> Audio decides, while the buffer runs, whether a tone played
// on the default output reaches the clips.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "child_process.h"
#include "services.h"
#include "social_backend.h"
#include "tone_player.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

json page_value(RealWindow& window, const std::string& expression) {
  return window.run_script("return " + expression + ";");
}

// Waits up to timeout_ms for the page expression to be truthy.
bool wait_page(RealWindow& window, const std::string& expression, int timeout_ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  while (SteadyClock::now() < deadline) {
    const json v = page_value(window, "Boolean(" + expression + ")");
    if (v.is_boolean() && v.get<bool>()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The seconds of "Buffer • Ns" in the top bar's status label; -1 for any other text.
int buffered_seconds(RealWindow& window) {
  const json label = page_value(window, "document.getElementById('top-status-label').textContent");
  std::smatch match;
  const std::string text = label.is_string() ? label.get<std::string>() : "";
  if (!std::regex_match(text, match, std::regex("Buffer \xE2\x80\xA2 ([0-9]+)s"))) return -1;
  return std::stoi(match[1]);
}

std::set<std::string> clip_files(RealWindow& window) {
  const json listing = window.invoke("list_saved_clips", json{{"directory", nullptr}});
  std::set<std::string> files;
  for (const auto& clip : listing["ok"]["clips"]) files.insert(clip["file_path"].get<std::string>());
  return files;
}

std::string video_codec(const std::string& file) {
  std::string codec = run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=codec_name", "-of", "default=nw=1:nk=1", file});
  while (!codec.empty() && (codec.back() == '\n' || codec.back() == '\r')) codec.pop_back();
  return codec;
}

bool has_toast(RealWindow& window, const std::string& text) {
  const json found = window.run_script(
      "return [...document.querySelectorAll('#toast-area .toast')].some((t) => t.textContent === " +
      json(text).dump() + ");");
  return found.is_boolean() && found.get<bool>();
}

bool wait_toast(RealWindow& window, const std::string& text, int timeout_ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
  while (SteadyClock::now() < deadline) {
    if (has_toast(window, text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Gives the main window the keyboard focus, as a user's click would.
void focus_main_window() {
  const std::string ids = run_capture({"xdotool", "search", "--onlyvisible", "--name", "^Pelko$"});
  const std::string id = ids.substr(0, ids.find('\n'));
  if (!id.empty()) run_capture({"xdotool", "windowactivate", "--sync", id});
}

void click(RealWindow& window, const std::string& selector) {
  window.run_script("document.querySelector(" + json(selector).dump() + ").click(); return true;");
}

// The RMS level of a clip's whole audio in dB (-inf for digital silence), as ffmpeg's astats reads it.
double audio_rms_db(const std::string& clip) {
  const std::string stats = run_capture(
      {"sh", "-c", "ffmpeg -v info -i '" + clip + "' -map 0:a -af astats=measure_overall=RMS_level -f null - 2>&1 "
                   "| grep 'RMS level dB' | tail -1"});
  const auto at = stats.find("RMS level dB:");
  if (at == std::string::npos) return std::nan("");
  return std::stod(stats.substr(at + 13));
}

}  // namespace

TEST(RealWindowEngineControls, BufferChipClipChipAndABoundChordSaveRealClips) {
  shared_x_server();
  shared_pulse_server();
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "engine_tester"));
  focus_main_window();
  ASSERT_TRUE(wait_page(window, "document.hasFocus()", 10000)) << "the main window has no focus";

  // The status chip starts the real buffer; the label counts buffered seconds up between polls.
  click(window, "#top-buffer-toggle");
  ASSERT_TRUE(wait_toast(window, "Replay buffer started", 20000)) << window.log();
  ASSERT_TRUE(wait_page(window, "document.body.classList.contains('buffer-on')", 10000)) << window.log();
  int first = -1;
  const auto started = SteadyClock::now();
  while (SteadyClock::now() - started < std::chrono::seconds(20) && (first = buffered_seconds(window)) < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GE(first, 1) << page_value(window, "document.getElementById('top-status-label').textContent");
  int later = first;
  const auto seen = SteadyClock::now();
  while (SteadyClock::now() - seen < std::chrono::seconds(15) && (later = buffered_seconds(window)) < first + 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cout << "status label went from Buffer \xE2\x80\xA2 " << first << "s to " << later << "s" << std::endl;
  EXPECT_GE(later, first + 2) << "the label did not grow between polls";

  // The first clip chip (Alt+F10, 30 s by default) saves a clip the decoder reads as H.264.
  const auto before_chip = clip_files(window);
  click(window, "#top-clip-slots .shortcut-bar");
  ASSERT_TRUE(wait_toast(window, "Saved 30s clip", 20000)) << window.log();
  auto after_chip = clip_files(window);
  std::string chip_clip;
  for (const auto& file : after_chip) {
    if (!before_chip.count(file)) chip_clip = file;
  }
  ASSERT_FALSE(chip_clip.empty()) << "no new clip in the listing";
  EXPECT_EQ(video_codec(chip_clip), "h264") << chip_clip;

  // Slot 1 bound to Ctrl+Shift+K in the page, by the keyboard; pressing the chord then saves a clip.
  click(window, ".rail-btn[data-tab='settings']");
  click(window, "#clip-hk-list .hotkey-row .hk-bind-btn");
  ASSERT_EQ(page_value(window, "document.querySelector('#clip-hk-list .hk-bind-btn').textContent"), "Press keys...");
  focus_main_window();
  run_capture({"xdotool", "key", "ctrl+shift+k"});
  ASSERT_TRUE(wait_toast(window, "Updated global hotkey", 10000)) << window.log();
  EXPECT_EQ(page_value(window, "document.querySelector('#clip-hk-list .hk-bind-btn').textContent"),
            "CTRL + SHIFT + K");
  const json held = window.invoke("get_hotkey_settings");
  EXPECT_EQ(held["ok"]["clip_bindings"][0]["chord"],
            json({{"alt", false}, {"ctrl", true}, {"shift", true}, {"code", "KeyK"}}))
      << held.dump();

  // Past the hook's debounce of the binding press itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  window.run_script("document.getElementById('toast-area').replaceChildren(); return true;");
  const auto before_hotkey = clip_files(window);
  run_capture({"xdotool", "key", "ctrl+shift+k"});
  ASSERT_TRUE(wait_toast(window, "Saved clip to Library", 20000)) << window.log();
  std::string hotkey_clip;
  for (const auto& file : clip_files(window)) {
    if (!before_hotkey.count(file)) hotkey_clip = file;
  }
  ASSERT_FALSE(hotkey_clip.empty()) << "the chord saved no clip";
  EXPECT_TRUE(fs::file_size(hotkey_clip) > 0);
  EXPECT_EQ(video_codec(hotkey_clip), "h264") << hotkey_clip;

  const auto shot = window.screenshot("pages-engine-controls-real-window");
  std::cout << "screenshot: " << shot.string() << std::endl;
  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}

TEST(RealWindowEngineControls, DesktopAudioSwitchDecidesWhetherAToneReachesTheClip) {
  shared_x_server();
  shared_pulse_server();
  RealWindow window(PELKO_BINARY);
  ASSERT_TRUE(start_signed_in(window, "audio_tester"));

  click(window, "#top-buffer-toggle");
  ASSERT_TRUE(wait_toast(window, "Replay buffer started", 20000)) << window.log();
  click(window, ".rail-btn[data-tab='settings']");
  ASSERT_EQ(page_value(window, "document.getElementById('aud-sw-desktop').checked"), true);

  // Flips the switch as a click would, then applies: the toast comes once the back end has the
  // profiles. A tone then plays for three seconds and the last two are saved as a clip.
  auto clip_with_tone = [&](bool desktop_on) {
    window.run_script("document.getElementById('toast-area').replaceChildren(); return true;");
    if (page_value(window, "document.getElementById('aud-sw-desktop').checked") != desktop_on) {
      click(window, "#aud-sw-desktop");
    }
    EXPECT_EQ(page_value(window, "document.getElementById('aud-sw-desktop').checked"), desktop_on);
    click(window, "#set-apply-audio-btn");
    EXPECT_TRUE(wait_toast(window, "Clip audio settings applied", 10000)) << window.log();
    TonePlayer tone(kTestOutputSink, 0.5);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const json saved = window.invoke("save_instant_replay", json{{"durationSecs", 2}});
    EXPECT_TRUE(saved["ok"].is_string()) << saved.dump() << window.log();
    return saved["ok"].is_string() ? saved["ok"].get<std::string>() : std::string();
  };

  const std::string off = clip_with_tone(false);
  ASSERT_FALSE(off.empty());
  const double off_db = audio_rms_db(off);
  const std::string on = clip_with_tone(true);
  ASSERT_FALSE(on.empty());
  const double on_db = audio_rms_db(on);
  std::cout << "clip audio RMS with Desktop Audio off: " << off_db << " dB, on: " << on_db << " dB" << std::endl;
  // Silence (the virtual mic hears nothing) against a 0.5 full-scale sine at about -9 dB.
  EXPECT_LT(off_db, -60.0) << off;
  EXPECT_GT(on_db, -20.0) << on;

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}
