// The real program on a Linux desktop (the private X server with openbox and no compositing
// manager, PulseAudio, WebKitWebDriver): a browser in kiosk mode playing a moving page full
// screen is no game, while a full-screen game is one; the toast's card shows over a focused
// full-screen game, in its corner and with nothing black around it, also at GDK_SCALE=2, and
// the game keeps the keyboard focus.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "real_desktop.h"
#include "screen_pixels.h"
#include "services.h"
#include "temp_dir.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kScreenWidth = 1920;
constexpr std::uint32_t kGameColour = 0xFF00FF;

void save_artifact(const fs::path& shot, const std::string& name) {
  if (const char* artifacts = std::getenv("PELKO_ARTIFACTS"); artifacts && *artifacts) {
    fs::create_directories(artifacts);
    fs::copy_file(shot, fs::path(artifacts) / name, fs::copy_options::overwrite_existing);
  }
}

// Debian's chromium in kiosk mode (full screen, no browser frame) on a page that never stops
// moving, with a profile of its own.
class KioskBrowser {
 public:
  explicit KioskBrowser(const fs::path& folder) {
    const fs::path page = folder / "cubes.html";
    std::ofstream(page) << R"(<!doctype html><html><head><title>Spinning Cubes Demo</title><style>
      html,body{margin:0;height:100%;background:#102040;overflow:hidden}
      .cube{position:absolute;width:200px;height:200px;background:#f0c020;animation:spin 1.2s linear infinite}
      @keyframes spin{from{transform:rotate(0deg) translateX(300px)}to{transform:rotate(360deg) translateX(300px)}}
      </style></head><body><div class="cube" style="left:45%;top:40%"></div></body></html>)";
    std::vector<std::string> args{"/usr/bin/chromium", "--kiosk", "--user-data-dir=" + (folder / "chromium").string(),
                                  "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync", "--no-default-browser-check",
                                  "--password-store=basic", "file://" + page.string()};
    if (geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    process_ = ChildProcess(args);
    // Its window, once it covers the screen.
    wait_ms([&] {
      const std::string out = run_capture({"xdotool", "search", "--onlyvisible", "--class", "chromium"});
      std::istringstream ids(out);
      for (std::string id; std::getline(ids, id);) {
        if (geometry_of(id).width == kScreenWidth) {
          id_ = id;
          return true;
        }
      }
      return false;
    }, 60000, 100);
  }
  const std::string& id() const { return id_; }

 private:
  ChildProcess process_;
  std::string id_;
};

TEST(OverlayOnALinuxDesktop, AKioskBrowserIsNoGameAFullScreenGameIs) {
  shared_x_server();
  shared_pulse_server();
  RealWindow program(PELKO_BINARY);
  ASSERT_TRUE(program.start()) << program.log();
  ASSERT_TRUE(program.wait_for_mark("pelko:boot-done")) << program.log();
  // The settings a user starts with: the overlay on, the buffer armed for a new game.
  ASSERT_TRUE(configure_overlay(program, true, true, 6)) << program.log();

  TempDir folder;
  KioskBrowser browser(folder.path());
  ASSERT_FALSE(browser.id().empty()) << "chromium did not show a full-screen window";
  run_capture({"xdotool", "windowactivate", browser.id()});
  ASSERT_GE(wait_ms([&] { return focused_window() == browser.id(); }, 10000), 0) << focused_window();
  // Fifteen seconds in front: about ten checks of the watcher see it, none takes it for a game.
  bool toast_seen = false;
  wait_ms([&] {
    toast_seen = toast_seen || overlay_visible();
    return false;
  }, 15000, 100);
  EXPECT_FALSE(toast_seen);
  EXPECT_EQ(focused_window(), browser.id());
  EXPECT_EQ(program.log().find("Replay buffer armed"), std::string::npos) << program.log();
  EXPECT_EQ(program.invoke("get_replay_status")["ok"]["running"], false) << program.log();
  EXPECT_EQ(program.invoke("get_overlay_state")["ok"]["detected_game"], "Desktop");

  // A game run through a compatibility layer comes to the front, full screen: its .exe names it,
  // the buffer is armed and the toast shows.
  StandInApp game(program.folder(), "EldenRing.exe", "ELDEN RING", "#ff00ff", kScreenWidth);
  game.activate();
  ASSERT_GE(wait_ms(overlay_visible, 30000), 0) << program.log();
  const json state = program.invoke("get_overlay_state")["ok"];
  EXPECT_EQ(state["detected_game"], "ELDEN RING") << state.dump();
  EXPECT_EQ(state["interactive"], false) << state.dump();
  EXPECT_EQ(program.invoke("get_replay_status")["ok"]["running"], true) << program.log();
  EXPECT_NE(program.log().find("Replay buffer armed for ELDEN RING"), std::string::npos) << program.log();
  EXPECT_EQ(focused_window(), game.id());

  program.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(program.wait_exit(30000), 0) << program.log();
}

// The toast over a focused full-screen game, at a display scale of 1 and of 2.
class ToastOverAFullScreenGame : public ::testing::TestWithParam<int> {};

TEST_P(ToastOverAFullScreenGame, TheCardInItsCornerNothingBlackAroundItAndTheGameKeepsTheFocus) {
  const int scale = GetParam();
  shared_x_server();
  shared_pulse_server();
  RealWindow program(PELKO_BINARY, {}, {"GDK_SCALE=" + std::to_string(scale)});
  ASSERT_TRUE(program.start()) << program.log();
  ASSERT_TRUE(program.wait_for_mark("pelko:boot-done")) << program.log();
  ASSERT_TRUE(configure_overlay(program, true, false, 20)) << program.log();  // up for the whole check

  StandInApp game(program.folder(), "cs2", "Counter-Strike 2", "#ff00ff", kScreenWidth);
  game.activate();
  std::string overlay_id;
  ASSERT_GE(wait_ms([&] { return !(overlay_id = visible_window("Pelko Overlay")).empty(); }, 30000), 0)
      << program.log();
  const WindowGeometry window = geometry_of(overlay_id);
  // In the top right corner, 20 logical pixels in, 348 by 456 logical pixels.
  EXPECT_EQ(window.x, kScreenWidth - 368 * scale);
  EXPECT_EQ(window.y, 20 * scale);
  EXPECT_EQ(window.width, 348 * scale);
  EXPECT_EQ(window.height, 456 * scale);

  // The card comes once its page has loaded and stands in its place once its entrance is over;
  // the screen is read with pauses, as reading it holds the X server.
  struct Box {
    int left, top, right, bottom;
  };
  // The box of what is not the game inside the window.
  const auto card_box = [&](const ScreenArea& area) {
    Box box{window.x + window.width, window.y + window.height, window.x, window.y};
    for (int y = window.y; y < window.y + window.height; ++y) {
      for (int x = window.x; x < window.x + window.width; ++x) {
        if (area.at(x, y) == kGameColour) continue;
        box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1), std::max(box.bottom, y + 1)};
      }
    }
    return box;
  };
  ScreenArea area;
  Box box{};
  const auto in_place = [&] {
    area = screen_area(window.x, window.y, window.width, window.height);
    if (area.rgb.empty()) return false;
    box = card_box(area);
    return box.left == window.x + 4 * scale && box.top == window.y + 4 * scale && box.right == window.x + 344 * scale;
  };
  EXPECT_GE(wait_ms(in_place, 20000, 250), 0) << "no card in its place: the screen differs from the game from ("
                                              << box.left << ", " << box.top << ") to (" << box.right << ", "
                                              << box.bottom << ")";
  ASSERT_FALSE(area.rgb.empty());
  const fs::path shot = program.folder() / "toast.png";
  save_screenshot(shot);
  save_artifact(shot, "overlay-toast-scale" + std::to_string(scale) + ".png");
  std::cout << "screenshot of the toast over the game: " << shot.string() << std::endl;

  // Only the card's own box (4 logical pixels in, 340 wide) differs from the game: no black
  // frame, no black corners, no shadow drawn black.
  const auto [left, top, right, bottom] = box;
  EXPECT_EQ(left, window.x + 4 * scale);
  EXPECT_EQ(top, window.y + 4 * scale);
  EXPECT_EQ(right, window.x + 344 * scale);
  EXPECT_GE(bottom - top, 150 * scale);
  EXPECT_LE(bottom - top, 448 * scale);
  for (const auto& [x, y] : {std::pair{left, top}, std::pair{right - 1, top}, std::pair{left, bottom - 1},
                             std::pair{right - 1, bottom - 1}}) {
    EXPECT_EQ(area.at(x, y), kGameColour) << "the rounded corner at (" << x << ", " << y << ")";
  }
  EXPECT_EQ(focused_window(), game.id());
  EXPECT_EQ(program.invoke("get_overlay_state")["ok"]["detected_game"], "Counter-Strike 2");

  program.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(program.wait_exit(30000), 0) << program.log();
}

INSTANTIATE_TEST_SUITE_P(Scales, ToastOverAFullScreenGame, ::testing::Values(1, 2),
                         [](const auto& info) { return "Scale" + std::to_string(info.param); });

}  // namespace
