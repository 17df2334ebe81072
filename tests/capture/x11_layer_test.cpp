// The X11 desktop and capture layer against a private X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/capture.h"
#include "platform/desktop.h"
#include "platform/processes.h"
#include "platform/snapshot.h"
#include "services.h"
#include "test_window.h"

namespace pelko::platform {
namespace {

using testing::shared_x_server;
using testing::TestWindow;

// Runs inside the capture and writes what it sees into a shared Seen, which the test polls from
// its own thread.
class CountingHandler final : public CaptureHandler {
 public:
  struct Seen {
    std::atomic<int> frames{0};
    std::atomic<std::uint32_t> width{0}, height{0};
    // Overwritten by each frame, so it holds the middle pixel of the latest one.
    std::atomic<std::uint32_t> first_pixel{0};
    std::atomic<bool> closed{false};
    // A plain string, unlike the atomics, so the test reads it only after join().
    std::string failure;
  };
  explicit CountingHandler(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void on_frame_arrived(const Texture& frame, FrameControl&) override {
    seen_->width = frame.width();
    seen_->height = frame.height();
    std::uint32_t pixel;
    // Half the rows down and half the columns in: width * 2 is width / 2 pixels of 4 bytes. For
    // 1920x1080 that is row 540, byte 3840. memcpy avoids an unaligned read.
    std::memcpy(&pixel, frame.plane(0) + frame.pitch() * (frame.height() / 2) + frame.width() * 2, 4);
    // The bytes B, G, R, A read as a little-endian number give 0xAARRGGBB, and the mask drops the
    // alpha.
    seen_->first_pixel = pixel & 0xFFFFFF;
    // Counted last, so a waiter that sees the new count also finds the size and pixel of a frame
    // already stored.
    ++seen_->frames;
  }
  void on_item_closed() override { seen_->closed = true; }
  void on_capture_failed(const std::string& text) override { seen_->failure = text; }

 private:
  std::shared_ptr<Seen> seen_;
};

// The lambda keeps its own reference to seen, so the results outlive the handler and the factory.
HandlerFactory counting(std::shared_ptr<CountingHandler::Seen> seen) {
  return [seen](const DevicePtr&) { return std::make_unique<CountingHandler>(seen); };
}

// Polls every 10 ms and checks once more at the end. Only the sleeps count towards the timeout, so
// a slow condition stretches the real wait.
bool wait_for(auto&& ready, int timeout_ms = 5000) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

TEST(X11Desktop, ReportsTheMonitorAndItsMode) {
  shared_x_server();
  Desktop& desktop = system_desktop();
  auto monitors = desktop.monitors();
  ASSERT_TRUE(monitors && !monitors->empty());
  auto primary = desktop.monitor_at_point(0, 0);
  ASSERT_TRUE(primary);
  // The monitor that holds the origin must also be listed first.
  EXPECT_EQ(primary, monitors->front());
  auto info = desktop.monitor_info(*primary);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->monitor, (Rect{0, 0, 1920, 1080}));
  EXPECT_FALSE(info->device_name.empty());
  // The device name from monitor_info is the key for the mode lookup, which is why it must not be
  // empty.
  auto mode = desktop.current_mode(info->device_name);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 1920u);
  EXPECT_EQ(mode->height, 1080u);
  EXPECT_EQ(desktop.screen_size(), (std::pair<std::int32_t, std::int32_t>{1920, 1080}));
}

TEST(X11Desktop, SeesAnotherProcesssWindow) {
  shared_x_server();
  TestWindow window("Pelko layer window", 400, 300, 200, 150);
  Desktop& desktop = system_desktop();
  auto windows = desktop.top_level_windows();
  ASSERT_TRUE(windows);
  EXPECT_NE(std::find(windows->begin(), windows->end(), window.handle()), windows->end());
  EXPECT_EQ(desktop.window_title(window.handle()), "Pelko layer window");
  EXPECT_TRUE(desktop.is_window(window.handle()));
  EXPECT_TRUE(desktop.is_visible(window.handle()));
  EXPECT_FALSE(desktop.is_minimized(window.handle()));
  EXPECT_FALSE(desktop.window_style(window.handle()).tool_window);
  EXPECT_EQ(desktop.window_pid(window.handle()), static_cast<std::uint32_t>(window.pid()));
  auto rect = desktop.window_rect(window.handle());
  ASSERT_TRUE(rect);
  EXPECT_GE(rect->width(), 400);  // the frame adds to the client size
  EXPECT_GE(rect->height(), 300);
  // Focus may arrive some time after the window becomes visible, so this is polled rather than
  // checked once.
  EXPECT_TRUE(wait_for([&] { return desktop.foreground_window() == window.handle(); }));
  EXPECT_EQ(system_processes().module_base_name(static_cast<std::uint32_t>(window.pid())), "xmessage");
  window.close();
  // The server drops the window only after the process has gone, hence the wait.
  EXPECT_TRUE(wait_for([&] { return !desktop.is_window(window.handle()); }));
}

TEST(X11Capture, MonitorFramesShowTheScreen) {
  shared_x_server();
  // Painted before the capture starts, so that no frame with an older background is needed or
  // expected.
  testing::run_capture({"xsetroot", "-solid", "#3366cc"});
  auto seen = std::make_shared<CountingHandler::Seen>();
  auto monitor = system_desktop().monitor_at_point(0, 0);
  ASSERT_TRUE(monitor);
  auto control = system_capturer().start({CaptureItem::Kind::Monitor, *monitor}, {false, 16'666}, counting(seen));
  EXPECT_TRUE(wait_for([&] { return seen->frames >= 10; }));
  // Nothing closes a monitor during the test, so join() needs a stop request first.
  control->request_stop();
  EXPECT_NO_THROW(control->join());
  EXPECT_EQ(seen->width, 1920u);
  EXPECT_EQ(seen->height, 1080u);
  EXPECT_EQ(seen->first_pixel, 0x3366CCu);  // the middle of the bare root, read as B, G, R bytes
  // A requested stop is not reported as the item closing.
  EXPECT_FALSE(seen->closed);
}

TEST(X11Capture, WindowCaptureEndsWhenTheWindowCloses) {
  shared_x_server();
  TestWindow window("Pelko closing window", 320, 240);
  auto seen = std::make_shared<CountingHandler::Seen>();
  auto control =
      system_capturer().start({CaptureItem::Kind::Window, window.handle()}, {false, 16'666}, counting(seen));
  EXPECT_TRUE(wait_for([&] { return seen->frames >= 5; }));
  // The captured frame has exactly the client size, unlike window_rect(), which may include the
  // frame around it.
  EXPECT_EQ(seen->width, 320u);
  EXPECT_EQ(seen->height, 240u);
  window.close();
  // No stop is requested here: the capture has to end by itself, and on_item_closed must have run
  // by the time finished() is true.
  EXPECT_TRUE(wait_for([&] { return control->finished(); }));
  EXPECT_TRUE(seen->closed);
  EXPECT_NO_THROW(control->join());
  EXPECT_TRUE(seen->failure.empty());
}

TEST(X11Capture, HandlerFailureEndsTheCaptureAndIsRethrownAtJoin) {
  shared_x_server();
  // Ignores on_capture_failed, so the only way the test learns of the exception is through join().
  struct Failing final : CaptureHandler {
    void on_frame_arrived(const Texture&, FrameControl&) override { throw std::runtime_error("handler gave up"); }
    void on_item_closed() override {}
    void on_capture_failed(const std::string&) override {}
  };
  auto monitor = system_desktop().monitor_at_point(0, 0);
  auto control = system_capturer().start({CaptureItem::Kind::Monitor, *monitor}, {},
                                         [](const DevicePtr&) { return std::make_unique<Failing>(); });
  EXPECT_TRUE(wait_for([&] { return control->finished(); }));
  // The inner catch checks the text and rethrows, so that the outer macro can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          control->join();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "handler gave up");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_NO_THROW(control->join());  // the outcome is given once
}

TEST(X11Capture, FailingHandlerFactoryFailsTheStart) {
  shared_x_server();
  auto monitor = system_desktop().monitor_at_point(0, 0);
  try {
    // The return type is spelled out because a lambda that only throws would deduce void and not
    // fit the factory.
    system_capturer().start({CaptureItem::Kind::Monitor, *monitor}, {},
                            [](const DevicePtr&) -> std::unique_ptr<CaptureHandler> {
                              throw std::runtime_error("no device for you");
                            });
    FAIL() << "start should fail";
  } catch (const CaptureError& e) {
    // The factory's exception comes out of start() itself as a CaptureError, with its text behind
    // a prefix.
    EXPECT_STREQ(e.what(), "New handler error: no device for you");
  }
}

// Snapshots read the area asked for at the size asked for: the screen where it lies, black off
// it, opaque throughout, and fresh pixels on every call although the memory is kept.
TEST(X11Snapshot, ScaledAreasShowTheScreenWhereItLies) {
  shared_x_server();
  // One reader serves all the cases, so later ones run on memory that earlier ones have filled.
  auto reader = system_snapshots().open_screen();
  ASSERT_TRUE(reader);
  auto colour = [](const Bitmap& b, std::uint32_t x, std::uint32_t y) {
    // Rows are packed without padding: in a bitmap 100 wide, pixel (50, 0) starts at byte 200. The
    // B, G, R bytes are put together as 0xRRGGBB to match the table.
    const std::uint8_t* p = &b.pixels[(std::size_t(y) * b.width + x) * 4];
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
  };
  struct Case {
    const char* root;
    Rect area;
    std::uint32_t width, height;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> expected;  // x, y, colour
  };
  // The expected points sit on both sides of the screen edge. At 2 to 1 from left -100, column 49
  // covers screen columns -2 and -1 and column 50 starts at 0. At 1 to 2 from left 1900, column 39
  // is screen column 1919, the last one, and column 40 is 1920, already outside.
  const Case cases[] = {
      {"#3366cc", {0, 0, 1920, 1080}, 640, 360, {{0, 0, 0x3366CC}, {639, 359, 0x3366CC}}},
      // Left half off the screen, scaled down by 2: black, then the root.
      {"#3366cc", {-100, 0, 100, 200}, 100, 100, {{0, 0, 0}, {49, 99, 0}, {50, 0, 0x3366CC}, {99, 99, 0x3366CC}}},
      // Same size again with another root: a kept segment must not show the old picture.
      {"#20c040", {-100, 0, 100, 200}, 100, 100, {{49, 50, 0}, {50, 50, 0x20C040}}},
      // Below and right of the screen, scaled up by 2.
      {"#20c040", {1900, 1060, 1940, 1100}, 80, 80, {{39, 39, 0x20C040}, {40, 0, 0}, {0, 40, 0}, {79, 79, 0}}},
  };
  for (const auto& c : cases) {
    testing::run_capture({"xsetroot", "-solid", c.root});
    // Filled with 0x77, which is neither an expected colour nor opaque, so bytes the reader leaves
    // alone show up.
    Bitmap bitmap{c.width, c.height, std::vector<std::uint8_t>(std::size_t(c.width) * c.height * 4, 0x77)};
    ASSERT_TRUE(reader->copy_area(c.area, rows_of(bitmap))) << c.root;
    for (auto [x, y, expected] : c.expected)
      EXPECT_EQ(colour(bitmap, x, y), expected) << c.area.left << "," << c.area.top << " at " << x << "," << y;
    // Counted and checked once, so a wrong alpha gives one failure instead of one for each pixel.
    std::size_t see_through = 0;
    for (std::size_t at = 3; at < bitmap.pixels.size(); at += 4) see_through += bitmap.pixels[at] != 0xFF;
    EXPECT_EQ(see_through, 0u);
  }
}

TEST(X11Snapshot, WindowsAreDrawnOpaqueOrNotAtAll) {
  shared_x_server();
  TestWindow window("Pelko snapshot window", 300, 200, 50, 50);
  auto reader = system_snapshots().open_screen();
  ASSERT_TRUE(reader);
  // Alpha starts at 0, so a pixel that print_window does not write counts as see-through.
  Bitmap bitmap{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 0)};
  ASSERT_TRUE(reader->print_window(window.handle(), rows_of(bitmap)));
  std::size_t see_through = 0;
  for (std::size_t at = 3; at < bitmap.pixels.size(); at += 4) see_through += bitmap.pixels[at] != 0xFF;
  EXPECT_EQ(see_through, 0u);
  EXPECT_FALSE(reader->print_window(0x7FFFFFF, rows_of(bitmap)));  // no such window
}

}  // namespace
}  // namespace pelko::platform
