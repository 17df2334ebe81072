// The overlay window on the private X server with openbox: window-manager hints, no focus taken,
// clicks through a toast, placement beside a panel, unmapping, its end with "main", its absence
// from our own monitor capture, and how it looks over a focused full-screen window of another
// program, with and without a compositing manager. The test page's card is red, 340 by 220 at
// (4, 4) with rounded corners, on a transparent page. Run again with GDK_SCALE=2 (ctest's
// test_overlay_x11_scaled), the same tests check the logical placement and size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>

#include "../shell/gtk_shell_fixture.h"
#include "../shell/x_window_info.h"
#include "app/startup.h"
#include "child_process.h"
#include "overlay/overlay.h"
#include "real_desktop.h"
#include "screen_pixels.h"
#include "stepped_clock.h"
#include "platform/capture.h"

namespace pelko::testing {
platform::PageTable overlay_test_pages();
}

namespace pelko::overlay {
namespace {

using namespace pelko::testing;

class OverlayOnX11 : public GtkShellTest {
 protected:
  void SetUp() override {
    platform::DesktopAppHandlers handlers;
    handlers.on_command = [](platform::CommandCall&&) { return false; };
    handlers.on_window_event = app::on_window_event;  // "main" takes the overlay with it
    platform::DesktopAppConfig config;
    config.identifier = "com.pelko.test";
    config.product_name = "Pelko";
    config.version = "0.2.3";
    config.main_window = test_window("main");
    config.pages = overlay_test_pages();
    platform::gtk::GtkShellOptions options;
    options.data_dir = data_.path();
    shell_ = platform::gtk::GtkShell::create(std::move(config), std::move(handlers), options);
    shell_->start();
    app_ = shell_->app();
    // The overlay's clock stands still, so a toast stays up however long a busy machine takes over
    // a test (the longest toast hid itself in the middle of one).
    overlay_ = new_overlay_state(discord::start_discord_rpc(), platform::system_desktop(), SteppedClock::make());
    app_.manage(overlay_);
  }
  void TearDown() override {
    if (overlay_) hide_overlay(*overlay_, app_);
    app_ = {};
    overlay_.reset();
    stop();
  }

  // A green, undecorated window covering the screen below everything else.
  void open_below() {
    platform::WindowDesc below = test_window("below", "below", 1920, 1080);
    below.url = "below.html";
    below.decorations = false;
    below.center = false;
    ASSERT_FALSE(shell_->create_window(below));
    ASSERT_TRUE(find_window("below"));
    wait_for_page("below");
  }

  void wait_for_page(const std::string& label) {
    for (int i = 0; i < 200; ++i) {
      if (run_script(label, "return document.readyState === 'complete' && typeof window.clicks === 'number';") == true)
        return;
      pump_for(50);
    }
    FAIL() << label << " never loaded";
  }

  std::optional<XWindowInfo> find_window(const std::string& title, bool visible = true) {
    std::optional<XWindowInfo> found;
    pump_until([&] {
      std::vector<std::string> args{"xdotool", "search"};
      if (visible) args.push_back("--onlyvisible");
      args.insert(args.end(), {"--name", "^" + title + "$"});
      std::istringstream ids(run_capture(args));
      std::string id;
      if (!std::getline(ids, id)) return false;
      found = x_window_info(id);
      return true;
    });
    return found;
  }

  // Shows the overlay; the X server has taken the window's new state (its input shape) when this
  // returns, so a click sent afterwards meets it.
  void show(bool interactive) {
    show_overlay(*overlay_, app_, std::nullopt, "Game", interactive);
    gdk_display_sync(gdk_display_get_default());
  }

  void click(int x, int y) {
    ChildProcess tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    pump_until([&] { return !tool.running(); });
  }

  // Waits until the page of label has counted `count` clicks.
  ::testing::AssertionResult clicks_reach(const std::string& label, int count) {
    nlohmann::json clicks;
    if (pump_until([&] { return (clicks = run_script(label, "return window.clicks;")) == count; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << label << " counted " << clicks << " clicks, not " << count;
  }

  // Polls done() every 200 ms while the event loop turns, for up to 30 s. Reading the screen holds
  // the X server, so polls that read it leave the windows their turns in between.
  bool poll_screen_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump_for(200);
    }
    return true;
  }

  // Waits until the screen shows rgb at (x, y); the pixel seen last on time-out.
  ::testing::AssertionResult screen_shows(int x, int y, std::uint32_t rgb) {
    std::vector<std::uint32_t> seen;
    if (poll_screen_until([&] { return (seen = screen_area(x, y, 1, 1).rgb) == std::vector<std::uint32_t>{rgb}; })) {
      return ::testing::AssertionSuccess();
    }
    char text[96];
    std::snprintf(text, sizeof text, "(%d, %d) shows #%06x, not #%06x", x, y, seen.empty() ? 0U : unsigned(seen[0]),
                  unsigned(rgb));
    return ::testing::AssertionFailure() << text << "; the windows from the top:\n" << top_windows();
  }

  // The first lines of the root window's children, from the top of the stack down.
  static std::string top_windows() {
    std::istringstream all(run_capture({"xwininfo", "-root", "-children"}));
    std::string lines;
    int children = -1;
    for (std::string line; std::getline(all, line) && children < 6;) {
      if (children >= 0) {
        lines += line + "\n";
        ++children;
      } else if (line.find("children:") != std::string::npos) {
        children = 0;
      }
    }
    return lines;
  }

  // A full-screen window of another program, in front with the keyboard focus.
  std::unique_ptr<StandInApp> focused_full_screen_game() {
    auto game = std::make_unique<StandInApp>(data_.path(), "game", "Full Screen Game", "#00ff00", 1920);
    game->activate();
    EXPECT_TRUE(pump_until([&] { return focused_window() == game->id(); })) << focused_window();
    return game;
  }

  // Shows the overlay for the game and waits until its card is on the screen.
  std::optional<XWindowInfo> show_over(const StandInApp& game, bool interactive) {
    show_overlay(*overlay_, app_, std::stoull(game.id()), "Game", interactive);
    auto window = find_window("Pelko Overlay");
    if (!window) return std::nullopt;
    wait_for_page("overlay");
    const int scale = shell_->window_scale("overlay");
    EXPECT_TRUE(screen_shows(window->x + 174 * scale, window->y + 114 * scale, 0xFF0000)) << "no card";
    return window;
  }

  // The card and the window's pixels around it: outside the card the screen shows the game, the
  // card is red with nothing dark in it. A count of the pixels that are otherwise.
  struct CardCheck {
    int outside_not_game = 0, card_dark = 0, card_red = 0;
    std::string first_outside;  // where, and what, for the failure message
  };
  CardCheck check_card(const XWindowInfo& window, int scale) {
    const ScreenArea area = screen_area(window.x, window.y, window.width, window.height);
    EXPECT_FALSE(area.rgb.empty()) << "the screen could not be read";
    CardCheck check;
    if (area.rgb.empty()) return check;
    const platform::Rect card{window.x + 4 * scale, window.y + 4 * scale, window.x + 344 * scale,
                              window.y + 224 * scale};
    for (int y = window.y; y < window.y + window.height; ++y) {
      for (int x = window.x; x < window.x + window.width; ++x) {
        const std::uint32_t rgb = area.at(x, y);
        if (!card.contains(x, y)) {
          if (rgb != 0x00FF00 && check.outside_not_game++ == 0) {
            char text[64];
            std::snprintf(text, sizeof text, "#%06x at (%d, %d)", unsigned(rgb), x, y);
            check.first_outside = text;
          }
          continue;
        }
        const int r = int(rgb >> 16), g = int((rgb >> 8) & 0xFF), b = int(rgb & 0xFF);
        check.card_dark += r + g + b < 160;  // black or blended with black
        check.card_red += rgb == 0xFF0000;
      }
    }
    return check;
  }
  // The card whole, the game around it, nothing dark.
  static bool card_shown(const CardCheck& check, int scale) {
    return check.outside_not_game == 0 && check.card_dark == 0 && check.card_red > 330 * 210 * scale * scale;
  }
  // The check once it passes (the screen shows a change a while after the window made it), or the
  // last one on time-out.
  CardCheck card_once_shown(const XWindowInfo& window, int scale) {
    CardCheck check;
    poll_screen_until([&] { return card_shown(check = check_card(window, scale), scale); });
    return check;
  }

  void save_artifact(const std::string& name) {
    const char* artifacts = std::getenv("PELKO_ARTIFACTS");
    if (!artifacts || !*artifacts) return;
    std::filesystem::create_directories(artifacts);
    save_screenshot(std::filesystem::path(artifacts) / name);
  }

  platform::AppHandle app_;
  std::shared_ptr<OverlayShared> overlay_;
};

TEST_F(OverlayOnX11, HintsFocusAndClicks) {
  open_below();
  const auto below = find_window("below");
  ASSERT_TRUE(below);
  shell_->focus_window("below");
  EXPECT_TRUE(pump_until([&] { return active_window() == below->id; })) << "active: " << active_window();
  const std::string focus_before = focused_window();

  show(false);
  auto window = find_window("Pelko Overlay");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 348);
  EXPECT_EQ(window->height, 456);
  const std::string props = run_capture({"xprop", "-id", window->id});
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << props;
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;
  EXPECT_NE(props.find("_PELKO_EXCLUDE_FROM_CAPTURE(CARDINAL) = 1"), std::string::npos) << props;
  EXPECT_EQ(focused_window(), focus_before);

  // A toast lets the click through to the window below.
  wait_for_page("overlay");
  const int x = window->x + 100, y = window->y + 100;
  click(x - 300, y);  // beside the overlay: the window below counts it
  EXPECT_TRUE(clicks_reach("below", 1));
  pump_for(1000);  // past the double-click time
  click(x, y);
  EXPECT_TRUE(clicks_reach("below", 2));
  EXPECT_EQ(run_script("overlay", "return window.clicks;"), 0);
  // Interactive: the page takes it, and the focus still stays where it was.
  show(true);
  click(x, y);
  EXPECT_TRUE(clicks_reach("overlay", 1));
  EXPECT_EQ(run_script("below", "return window.clicks;"), 2);
  EXPECT_EQ(focused_window(), focus_before);
}

TEST_F(OverlayOnX11, CornerBesideAPanelHiddenByUnmappingAndGoneWithMain) {
  // A 60-pixel panel along the right edge, reserved as a strut.
  GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(panel), "test panel");
  gtk_window_set_type_hint(GTK_WINDOW(panel), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_window_set_decorated(GTK_WINDOW(panel), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(panel), 60, 1080);
  gtk_window_move(GTK_WINDOW(panel), 1860, 0);
  gtk_widget_realize(panel);
  const long strut[12] = {0, 60, 0, 0, 0, 0, 0, 1079, 0, 0, 0, 0};
  gdk_property_change(gtk_widget_get_window(panel), gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(strut), 12);
  gtk_widget_show(panel);
  ASSERT_TRUE(find_window("test panel"));
  // The window manager takes the strut off the work area.
  auto work = overlay_work_area(platform::system_desktop(), std::nullopt);
  EXPECT_TRUE(pump_until([&] {
    work = overlay_work_area(platform::system_desktop(), std::nullopt);
    return work.right == 1860;
  })) << "the work area ends at " << work.right;

  show(false);
  auto window = find_window("Pelko Overlay");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->x, 1860 - 368);
  EXPECT_EQ(window->y, work.top + 20);

  hide_overlay(*overlay_, app_);
  EXPECT_TRUE(pump_until([&] { return !x_window_info(window->id).viewable; })) << "still viewable";
  EXPECT_TRUE(shell_->window_exists("overlay"));

  ASSERT_TRUE(shell_->destroy_window("main"));
  EXPECT_TRUE(pump_until([&] { return !shell_->window_exists("overlay"); })) << "the overlay outlived main";
  gtk_widget_destroy(panel);
}

// Our monitor capture shows what lies below the overlay, not the overlay.
TEST_F(OverlayOnX11, LeftOutOfOurMonitorCapture) {
  open_below();
  show(false);
  auto window = find_window("Pelko Overlay");
  ASSERT_TRUE(window);
  wait_for_page("overlay");
  const int inside_x = window->x + 170, inside_y = window->y + 200;
  const int beside_x = window->x - 100, beside_y = window->y + 200;
  // The screen shows the card before our capture looks past it.
  ASSERT_TRUE(screen_shows(inside_x, inside_y, 0xFF0000));

  struct Seen {
    std::mutex mutex;
    std::vector<std::uint32_t> pixels;  // inside the overlay, then beside it
    int frames = 0;
  };
  auto seen = std::make_shared<Seen>();
  class Probe final : public platform::CaptureHandler {
   public:
    Probe(std::shared_ptr<Seen> seen, std::array<int, 4> points) : seen_(std::move(seen)), points_(points) {}
    void on_frame_arrived(const platform::Texture& frame, platform::FrameControl& control) override {
      std::lock_guard lock(seen_->mutex);
      seen_->pixels.clear();
      for (int i = 0; i < 4; i += 2) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, frame.plane(0) + frame.pitch() * points_[i + 1] + points_[i] * 4, 4);
        seen_->pixels.push_back(pixel & 0xFFFFFF);
      }
      if (++seen_->frames >= 10) control.request_stop();
    }
    void on_item_closed() override {}
    void on_capture_failed(const std::string&) override {}

   private:
    std::shared_ptr<Seen> seen_;
    std::array<int, 4> points_;
  };
  auto monitor = platform::system_desktop().monitor_at_point(0, 0);
  ASSERT_TRUE(monitor);
  auto control = platform::system_capturer().start(
      {platform::CaptureItem::Kind::Monitor, *monitor}, {}, [&](const platform::DevicePtr&) {
        return std::make_unique<Probe>(seen, std::array<int, 4>{inside_x, inside_y, beside_x, beside_y});
      });
  pump_until([&] { return control->finished(); }, 20000);
  control->request_stop();  // a busy machine may not have delivered ten frames yet
  control->join();
  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->pixels.size(), 2U) << "no frame in 20 s";
  EXPECT_EQ(seen->pixels[1], 0x00FF00U);  // the green window beside the overlay
  EXPECT_EQ(seen->pixels[0], 0x00FF00U);  // and under it, where the screen shows red

  // The screen itself does show the overlay there: other recorders see it.
  const std::string shot = run_capture({"sh", "-c", "timeout 20 import -window root -crop 1x1+" + std::to_string(inside_x) +
                                                        "+" + std::to_string(inside_y) + " txt:- 2>/dev/null"});
  if (!shot.empty()) {
    EXPECT_NE(shot.find(" red"), std::string::npos) << shot;
  }
}

// A focused full-screen window of another program, which a window manager stacks above every
// window it manages: the overlay still shows above it, in its corner at its logical size, cut to
// its card with no black around it, and the full-screen window keeps the keyboard focus.
TEST_F(OverlayOnX11, AboveAFocusedFullScreenWindowWhichKeepsTheFocus) {
  auto game = focused_full_screen_game();
  auto window = show_over(*game, false);
  ASSERT_TRUE(window);
  const int scale = shell_->window_scale("overlay");
  EXPECT_EQ(window->x, 1920 - 368 * scale);
  EXPECT_EQ(window->y, 20 * scale);
  EXPECT_EQ(window->width, 348 * scale);
  EXPECT_EQ(window->height, 456 * scale);
  CardCheck check = card_once_shown(*window, scale);
  save_artifact(scale > 1 ? "overlay-over-full-screen-scale2.png" : "overlay-over-full-screen.png");
  EXPECT_EQ(check.outside_not_game, 0) << check.first_outside;
  EXPECT_EQ(check.card_dark, 0);
  EXPECT_GT(check.card_red, 330 * 210 * scale * scale);
  EXPECT_EQ(focused_window(), game->id());

  // The game comes to the front again (the window manager restacks it): the overlay stays above.
  game->activate();
  pump_for(600);
  EXPECT_GT(check_card(*window, scale).card_red, 330 * 210 * scale * scale);
  // Shown interactive over it: still above, and the focus stays with the game.
  window = show_over(*game, true);
  ASSERT_TRUE(window);
  check = card_once_shown(*window, scale);
  EXPECT_EQ(check.outside_not_game, 0) << check.first_outside;
  EXPECT_GT(check.card_red, 330 * 210 * scale * scale);
  EXPECT_EQ(focused_window(), game->id());
}

// With a compositing manager the window keeps its whole rectangle and the page's transparency
// shows the game around the card; when the compositing manager goes, the window is cut again.
TEST_F(OverlayOnX11, WithACompositingManagerTheTransparencyShowsTheGame) {
  auto game = focused_full_screen_game();
  auto window = show_over(*game, false);
  ASSERT_TRUE(window);
  const int scale = shell_->window_scale("overlay");
  // The window's bounding shape: its whole rectangle unless cut to the card.
  const auto cut_to_card = [&] {
    const std::string info = run_capture({"xwininfo", "-shape", "-id", window->id});
    const std::string card = std::to_string(340 * scale) + "x" + std::to_string(220 * scale) + "+" +
                             std::to_string(4 * scale) + "+" + std::to_string(4 * scale);
    return info.find("Window shape extents:  " + card + "\n") != std::string::npos;
  };
  EXPECT_TRUE(pump_until(cut_to_card)) << run_capture({"xwininfo", "-shape", "-id", window->id});
  {
    ChildProcess compositor({"xcompmgr"});
    ASSERT_TRUE(pump_until([&] { return gdk_screen_is_composited(gdk_screen_get_default()); }))
        << "xcompmgr did not take the screen";
    EXPECT_TRUE(pump_until([&] { return !cut_to_card(); })) << run_capture({"xwininfo", "-shape", "-id", window->id});
    // The compositor draws the whole window a while after the cut went.
    const CardCheck check = card_once_shown(*window, scale);
    save_artifact(scale > 1 ? "overlay-over-full-screen-composited-scale2.png" : "overlay-over-full-screen-composited.png");
    EXPECT_EQ(check.outside_not_game, 0) << check.first_outside;
    EXPECT_EQ(check.card_dark, 0);
    EXPECT_GT(check.card_red, 330 * 210 * scale * scale);
    EXPECT_EQ(focused_window(), game->id());
    compositor.stop();
  }
  EXPECT_TRUE(pump_until([&] { return !gdk_screen_is_composited(gdk_screen_get_default()); }));
  EXPECT_TRUE(pump_until(cut_to_card));
}

}  // namespace
}  // namespace pelko::overlay
