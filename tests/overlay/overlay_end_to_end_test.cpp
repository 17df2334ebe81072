// The overlay in the real program under WebKitWebDriver, on the private X server with openbox and
// PulseAudio: a full-screen game coming to the front arms the buffer and shows the toast in the
// top right corner, the toast hides by itself, the overlay hotkey shows it interactive and hides
// it, and a monitor clip saved under the toast shows the game, not the overlay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "real_desktop.h"
#include "services.h"
#include "timed_check.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The game's colour, everywhere on its window.
constexpr const char* kGameColour = "#ff00ff";
constexpr int kScreenWidth = 1920;

// The RGB of one pixel of a video's last frame, through ffmpeg.
std::string last_frame_pixel(const fs::path& video, int x, int y) {
  // 2×2 at even coordinates: one whole chroma sample of the 4:2:0 picture.
  std::ostringstream filter;
  filter << "crop=2:2:" << (x & ~1) << ":" << (y & ~1);
  const std::string raw = run_capture({"ffmpeg", "-v", "error", "-sseof", "-0.3", "-i", video.string(),
                                       "-frames:v", "1", "-vf", filter.str(), "-pix_fmt", "rgb24", "-f", "rawvideo",
                                       "-"});
  if (raw.size() != 12) return "none";
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", unsigned(std::uint8_t(raw[0])), unsigned(std::uint8_t(raw[1])),
                unsigned(std::uint8_t(raw[2])));
  return hex;
}

// Close to the game's colour after the encoder's chroma subsampling and rounding.
bool near_game_colour(const std::string& rgb) {
  if (rgb.size() != 7) return false;
  const int r = std::stoi(rgb.substr(1, 2), nullptr, 16), g = std::stoi(rgb.substr(3, 2), nullptr, 16),
            b = std::stoi(rgb.substr(5, 2), nullptr, 16);
  return r > 200 && g < 60 && b > 200;
}

// How long the auto-arm took to start the buffer, from the program's log; -1 when not logged.
double arm_ms(const std::string& log) {
  std::smatch match;
  if (!std::regex_search(log, match, std::regex("Replay buffer armed for Counter-Strike 2 in ([0-9]+) ms"))) return -1;
  return std::stod(match[1]);
}

}  // namespace

TEST(OverlayEndToEnd, GameInFrontArmsTheBufferShowsTheToastAndTheHotkeyToggles) {
  shared_x_server();
  shared_pulse_server();
  RealWindow program(PELKO_BINARY);
  ASSERT_TRUE(program.start()) << program.log();
  ASSERT_TRUE(program.wait_for_mark("pelko:boot-done")) << program.log();
  ASSERT_EQ(program.invoke("get_replay_status")["ok"]["running"], false) << program.log();

  // The game: a full-screen window of a process named cs2, behind another application.
  GameBehindAnotherApp desk(program, kGameColour, kScreenWidth, true, 6);
  ASSERT_TRUE(desk.ready) << program.log();
  auto& game = desk.game;
  ASSERT_FALSE(overlay_visible());
  ASSERT_EQ(program.invoke("get_replay_status")["ok"]["running"], false) << program.log();

  const auto activated = SteadyClock::now();
  game.activate();
  std::string overlay_id;
  const double shown_ms = wait_ms([&] { return !(overlay_id = visible_window("Pelko Overlay")).empty(); }, 30000, 10);
  ASSERT_GE(shown_ms, 0) << program.log();
  const double armed_ms = arm_ms(program.log());
  std::cout << "overlay mapped " << shown_ms << " ms after the game came to the front; the buffer's start took "
            << armed_ms << " ms" << std::endl;
  ASSERT_GE(armed_ms, 0) << program.log();
  // The buffer's start comes before the toast, and the watcher looks every 1.4 s: where the
  // activation falls between two looks puts the show anywhere from a few hundred ms to 1.4 s
  // later (266 and 1039 ms in two runs here). So no bound keeps room on both sides of a show one
  // look late (+1.4 s, 2464 ms in a run): the show time is measured in bench_overlay_show against
  // its goal of 2.5 s, and this bound holds that goal, which a show two or more looks late breaks
  // in most phases.
  // worst of 20 runs alone: <TBD>; the fault: 2464 ms (shown one look late)
  EXPECT_TRUE(timed_check("overlay shown after the game came to the front, less the buffer's start", shown_ms - armed_ms,
                          "ms", 2500));

  // When the toast hides, watched from now on, since the checks below take their time.
  std::atomic<double> hidden_at_ms{-1};
  std::jthread hide_watch([&] {
    const double waited = wait_ms([] { return !overlay_visible(); }, 30000, 20);
    hidden_at_ms = waited < 0 ? -1 : ms_since(activated);
  });

  // Top right of the work area, 20 px in.
  const WindowGeometry overlay = geometry_of(overlay_id);
  EXPECT_EQ(overlay.width, 348);
  EXPECT_EQ(overlay.height, 456);
  EXPECT_EQ(overlay.x, kScreenWidth - 348 - 20);
  EXPECT_EQ(overlay.y, 20);

  const fs::path shot = program.folder() / "overlay-toast.png";
  run_capture({"import", "-window", "root", shot.string()});
  if (const char* artifacts = std::getenv("PELKO_ARTIFACTS"); artifacts && *artifacts) {
    fs::create_directories(artifacts);
    fs::copy_file(shot, fs::path(artifacts) / "overlay-end-to-end.png", fs::copy_options::overwrite_existing);
  }
  std::cout << "screenshot of the toast over the game: " << shot.string() << std::endl;

  // A monitor clip saved while the toast is up shows the game's colour where the overlay is.
  ASSERT_GE(wait_ms([&] {
              return program.invoke("get_replay_status")["ok"].value("buffered_duration_secs", 0.0) >= 1.0;
            }, 4000, 50), 0);
  const json saved = program.invoke("save_instant_replay", json{{"durationSecs", 2}});
  ASSERT_TRUE(saved.contains("ok") && saved["ok"].is_string()) << saved.dump() << program.log();
  const fs::path clip = saved["ok"].get<std::string>();
  ASSERT_TRUE(overlay_visible());  // so the clip's last frame was taken under the toast
  for (const auto& [x, y] : {std::pair{overlay.x + 20, overlay.y + 20}, std::pair{overlay.x + 174, overlay.y + 228},
                             std::pair{overlay.x + 330, overlay.y + 440}}) {
    const std::string rgb = last_frame_pixel(clip, x, y);
    EXPECT_TRUE(near_game_colour(rgb)) << "at (" << x << "," << y << "): " << rgb << " in " << clip;
  }

  EXPECT_EQ(program.invoke("get_replay_status")["ok"]["running"], true) << program.log();
  // What the toast reads ("Ready to clip • Counter-Strike 2") comes from this snapshot.
  const json state_shown = program.invoke("get_overlay_state");
  EXPECT_EQ(state_shown["ok"]["interactive"], false) << state_shown.dump();
  EXPECT_EQ(state_shown["ok"]["replay_status"]["running"], true) << state_shown.dump();
  EXPECT_EQ(state_shown["ok"]["detected_game"], "Counter-Strike 2") << state_shown.dump();
  // The toast hides by itself 6 s after it showed.
  hide_watch.join();
  ASSERT_GE(hidden_at_ms.load(), 0);
  const double toast_ms = hidden_at_ms.load() - shown_ms;
  std::cout << "toast stayed " << toast_ms << " ms" << std::endl;
  // Seen from its map, which comes a little after the show began.
  // worst of 20 runs alone: <TBD>; the fault: 2942-2983 ms (half the toast time)
  EXPECT_TRUE(timed_check("toast hidden before its 6 s", 6000 - toast_ms, "ms", 500));
  // worst of 20 runs alone: <TBD>; the fault: 5954 ms (twice the toast time)
  EXPECT_TRUE(timed_check("toast hidden after its 6 s", toast_ms - 6000, "ms", 1500));

  // The overlay hotkey (Shift+` by default) shows it interactive; a second press hides it.
  run_capture({"xdotool", "key", "shift+grave"});
  ASSERT_GE(wait_ms(overlay_visible, 5000), 0) << program.log();
  const json state = program.invoke("get_overlay_state");
  EXPECT_EQ(state["ok"]["visible"], true) << state.dump();
  EXPECT_EQ(state["ok"]["interactive"], true) << state.dump();
  // Hotkeys within 380 ms of the last one are ignored, so the second press waits past that.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  run_capture({"xdotool", "key", "shift+grave"});
  EXPECT_GE(wait_ms([&] { return !overlay_visible(); }, 5000), 0) << program.log();
  EXPECT_EQ(program.invoke("get_overlay_state")["ok"]["visible"], false);

  program.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(program.wait_exit(30000), 0) << program.log();
}
