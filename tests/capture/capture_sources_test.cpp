// Capture-source listing and preview snapshots on a scripted desktop and screen.
#include "replay/capture/capture_sources.h"

#include <gtest/gtest.h>

#include "platform/fake/capture/scripted_capture.h"
#include "platform/fake/capture/scripted_desktop.h"
#include "platform/fake/capture/scripted_screen.h"
#include "replay/capture/preview.h"

namespace pelko::capture {
namespace {

using platform::DisplayMode;
using platform::Rect;
using platform::fake::ScriptedDesktop;
using platform::fake::ScriptedMonitor;
using platform::fake::ScriptedScreen;
using platform::fake::ScriptedWindow;

TEST(CaptureSources, NamesMonitorsWithFallbacks) {
  ScriptedDesktop desktop;
  // The friendly name is trimmed and used if something remains, then the device name, then
  // "Display" with the index plus one. Size and refresh come from the display mode and not from
  // the rectangle: the third monitor's is 1280x1024, yet without a mode it is listed as 1920x1080
  // at 60 Hz. A refresh of 0 also becomes 60.
  desktop.monitor_list = {
      {7, Rect{-1920, 0, 0, 1080}, "DP-2", "  DELL U2720Q \t", "NVIDIA GeForce RTX 3080", DisplayMode{1920, 1080, 144}},
      {8, Rect{0, 0, 2560, 1440}, "HDMI-1", std::nullopt, "", DisplayMode{2560, 1440, 0}},
      {9, Rect{2560, 0, 3840, 1024}, "DP-3", "   ", std::nullopt, std::nullopt},
      {10, Rect{3840, 0, 4840, 1000}, "", std::nullopt, std::nullopt, std::nullopt, false},  // info unreadable
  };
  auto sources = list_capture_sources_blocking(desktop, desktop);
  ASSERT_EQ(sources.monitors.size(), 4u);
  // Ordered JSON keeps the keys in the order they were written, so the whole text can be compared.
  core::OrderedJson json = sources.monitors;
  EXPECT_EQ(json.dump(),
            R"([{"index":0,"name":"DELL U2720Q","gpu":"NVIDIA GeForce RTX 3080","width":1920,"height":1080,)"
            R"("refresh_hz":144,"is_primary":false},)"
            R"({"index":1,"name":"HDMI-1","gpu":"","width":2560,"height":1440,"refresh_hz":60,"is_primary":true},)"
            R"({"index":2,"name":"DP-3","gpu":"GPU Display","width":1920,"height":1080,"refresh_hz":60,)"
            R"("is_primary":false},)"
            R"({"index":3,"name":"Display 4","gpu":"GPU Display","width":1920,"height":1080,"refresh_hz":60,)"
            R"("is_primary":false}])");

  // Some monitor has to be marked primary as long as there are any, so the first one takes over
  // when none starts at (0, 0).
  desktop.monitor_list[1].rect = Rect{0, 1, 2560, 1441};  // nothing at (0, 0): the first is primary
  sources = list_capture_sources_blocking(desktop, desktop);
  EXPECT_TRUE(sources.monitors[0].is_primary);
  EXPECT_FALSE(sources.monitors[1].is_primary);

  desktop.monitor_list_fails = true;
  EXPECT_TRUE(list_capture_sources_blocking(desktop, desktop).monitors.empty());
}

TEST(CaptureSources, ListsCapturableWindowsWorthOffering) {
  ScriptedDesktop desktop;
  auto window = [](platform::WindowHandle h, std::uint32_t pid, std::string title, Rect rect) {
    return ScriptedWindow{h, pid, std::move(title), rect};
  };
  // The smallest size offered is 120x80, limits included: 119 wide or 79 high is left out, while
  // 130 - 10 by 90 - 10 just fits. Titles are trimmed, and "Replay Overlay" is refused as a whole
  // title, so the settings window stays. A title that is not valid UTF-8 is left out, which also
  // keeps it away from the JSON dump.
  desktop.window_list = {
      window(1, 50, "  Text Editor  ", Rect{0, 0, 800, 600}),
      window(2, 50, "Program Manager", Rect{0, 0, 800, 600}),
      window(3, 50, "Windows Input Experience", Rect{0, 0, 800, 600}),
      window(4, 50, " \t ", Rect{0, 0, 800, 600}),
      window(5, 50, "Replay Overlay", Rect{0, 0, 800, 600}),
      window(6, 50, "Replay Overlay Settings", Rect{0, 0, 800, 600}),
      window(7, 50, "Narrow", Rect{0, 0, 119, 600}),
      window(8, 50, "Flat", Rect{0, 0, 800, 79}),
      window(9, 60, "Smallest", Rect{10, 10, 130, 90}),
      window(10, 1, "Our own window", Rect{0, 0, 800, 600}),
      window(11, 70, "Bad \xff title", Rect{0, 0, 800, 600}),
      window(12, 0, "No process", Rect{0, 0, 800, 600}),
  };
  desktop.window_list.push_back(ScriptedWindow{13, 50, "Tool", Rect{0, 0, 800, 600}, true, false, false, true});
  // Process 60 exists but gives neither path nor name, and process 0 has no entry at all; both
  // windows are still listed, under "Application".
  desktop.process_list = {{50, {"C:\\Apps\\Editor.EXE", "Editor.EXE"}}, {60, {std::nullopt, std::nullopt}}};
  auto sources = list_capture_sources_blocking(desktop, desktop);
  core::OrderedJson json = sources.windows;
  EXPECT_EQ(json.dump(),
            R"([{"title":"Text Editor","process_name":"Editor.EXE","width":800,"height":600},)"
            R"({"title":"Replay Overlay Settings","process_name":"Editor.EXE","width":800,"height":600},)"
            R"({"title":"Smallest","process_name":"Application","width":120,"height":80},)"
            R"({"title":"No process","process_name":"Application","width":800,"height":600}])");
}

TEST(CaptureSources, EmptyDesktopStillAnswers) {
  ScriptedDesktop desktop;
  // A failed window listing gives an empty list, not an error, and both keys stay in the answer.
  desktop.window_list_fails = true;
  core::OrderedJson json = list_capture_sources_blocking(desktop, desktop);
  EXPECT_EQ(json.dump(), R"({"monitors":[],"windows":[]})");
}

// Preview snapshots.
struct PreviewRig {
  PreviewRig() {
    desktop.monitor_list = {{1, Rect{0, 0, 1280, 720}, "DP-1", {}, {}, {}},
                            {2, Rect{1280, 0, 3840, 1080}, "DP-2", {}, {}, {}}};
    // The pattern's blue is x modulo 256 and its green is y modulo 256, so a pixel's colour tells
    // where on the screen it came from. It spans both monitors: 1280 + 2560 = 3840.
    screen.screen = ScriptedScreen::pattern(3840, 1080);
  }
  CapturePlatform platform() { return {desktop, desktop, capturer, clock, screen}; }
  std::vector<std::uint8_t> bmp(core::CaptureTarget target) {
    auto result = capture_preview_bmp(platform(), target);
    // Throwing lets the helper return plain bytes, and an unexpected error fails the test with its
    // own text.
    if (auto* error = std::get_if<std::string>(&result)) throw std::runtime_error(*error);
    return std::get<std::vector<std::uint8_t>>(result);
  }

  ScriptedDesktop desktop;
  platform::fake::ScriptedCapturer capturer;
  platform::ManualClock clock;
  ScriptedScreen screen;
};

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Reads a little-endian number. The top byte is widened first, because a value of 0x80 or more
  // shifted by 24 would not fit in a signed int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

// Blue and green of the preview's pixel (x, y), counted from the top.
std::pair<int, int> pixel(const std::vector<std::uint8_t>& bmp, std::uint32_t x, std::uint32_t y) {
  std::uint32_t height = u32(bmp, 22);
  // 54 header bytes come first, then rows of 640 * 4 = 2560 bytes stored from the bottom up. At a
  // height of 360 the top left pixel is therefore at 54 + 359 * 2560 = 919,094.
  std::size_t at = 54 + std::size_t(height - 1 - y) * 2560 + x * 4;
  return {bmp[at], bmp[at + 1]};
}

TEST(Preview, HeightFollowsTheSourceWithinItsBand) {
  // The height is 640 * h / w, held between 200 and 360: 2560x1080 gives 270, 5120x1440 would give
  // 180 and is raised to 200, and 1024x768 would give 480 and is cut to 360.
  const std::tuple<int, int, std::uint32_t> cases[] = {
      {2560, 1440, 360}, {1024, 768, 360}, {5120, 1440, 200}, {2560, 1080, 270}, {8, 8, 360}, {1920, 1080, 360},
  };
  for (auto [w, h, expected] : cases) EXPECT_EQ(preview_height(w, h), expected) << w << "x" << h;
}

TEST(Preview, WritesA32BitBottomUpBmp) {
  PreviewRig rig;
  auto bmp = rig.bmp(core::CaptureTarget{core::CaptureTarget::PrimaryMonitor{}});
  ASSERT_EQ(bmp.size(), 54u + 2560u * 360u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(u32(bmp, 2), bmp.size());
  EXPECT_EQ(u32(bmp, 10), 54u);
  EXPECT_EQ(u32(bmp, 14), 40u);
  EXPECT_EQ(u32(bmp, 18), 640u);
  // A positive height is what marks the rows of a BMP as stored bottom up.
  EXPECT_EQ(u32(bmp, 22), 360u);
  EXPECT_EQ(bmp[26] | (bmp[27] << 8), 1);
  EXPECT_EQ(bmp[28] | (bmp[29] << 8), 32);
  EXPECT_EQ(u32(bmp, 30), 0u);
  EXPECT_EQ(u32(bmp, 34), 2560u * 360u);
  EXPECT_EQ(pixel(bmp, 0, 0), (std::pair{0, 0}));    // the top left of the 1280×720 monitor
  EXPECT_EQ(pixel(bmp, 10, 5), (std::pair{20, 10}));  // scaled by 2 both ways
  // Opaque throughout, whatever the screen's fourth byte held (padding, 0 here).
  std::size_t see_through = 0;
  for (std::size_t at = 54 + 3; at < bmp.size(); at += 4) see_through += bmp[at] != 0xFF;
  EXPECT_EQ(see_through, 0u);
}

TEST(Preview, PicksTheSourceOrFallsBackToTheWholeScreen) {
  using T = core::CaptureTarget;
  struct Case {
    const char* what;
    core::CaptureTarget target;
    std::uint32_t height;
    std::pair<int, int> top_left;  // blue and green of the preview's first pixel
  };
  // "Covered" is 400x150 at (300, 200), so its preview is 640 * 150 / 400 = 240 high and starts
  // with the screen's colour there, blue 300 % 256 = 44 and green 200. "Tiny" is found but too
  // narrow to use, so it ends like a title that matches nothing.
  const Case cases[] = {
      {"second monitor", {T::MonitorByIndex{1}}, 270, {1280 % 256, 0}},
      {"monitor past the last: the whole primary screen", {T::MonitorByIndex{2}}, 360, {0, 0}},
      {"window drawn by itself", {T::WindowByTitle{"Painter"}}, 360, {0xAA, 0xBB}},
      {"window that cannot draw itself: the screen under it", {T::WindowByTitle{"Covered"}}, 240, {300 % 256, 200}},
      {"no such window: the whole primary screen", {T::WindowByTitle{"Nothing"}}, 360, {0, 0}},
      {"tiny window: the whole primary screen", {T::WindowByTitle{"Tiny"}}, 360, {0, 0}},
      {"active game without a game: the primary monitor", {T::ActiveGame{}}, 360, {0, 0}},
  };
  for (const auto& c : cases) {
    PreviewRig rig;
    rig.desktop.window_list = {{21, 5, "Painter", Rect{100, 100, 420, 280}},
                               {22, 5, "Covered", Rect{300, 200, 700, 350}},
                               {23, 5, "Tiny", Rect{0, 0, 16, 400}}};
    // Only this window has pixels of its own. Its two rows differ, so a first pixel of AA BB also
    // shows that the image is not upside down.
    rig.screen.windows[21] = {2, 2, {0xAA, 0xBB, 0xCC, 0, 0xAA, 0xBB, 0xCC, 0, 1, 2, 3, 0, 1, 2, 3, 0}};
    auto bmp = rig.bmp(c.target);
    EXPECT_EQ(u32(bmp, 22), c.height) << c.what;
    EXPECT_EQ(bmp.size(), 54u + 2560u * c.height) << c.what;
    EXPECT_EQ(pixel(bmp, 0, 0), c.top_left) << c.what;
  }
}

TEST(Preview, ActiveGamePreviewsTheGameWindow) {
  PreviewRig rig;
  rig.desktop.window_list = {{31, 9, "Big Game", Rect{0, 0, 1280, 720}}};
  rig.desktop.process_list[9] = {"Z:\\games\\cs2.exe", "cs2.exe"};
  rig.desktop.foreground = 31;
  // A single pixel stretched over the whole preview, so even the bottom right corner must show it.
  rig.screen.windows[31] = {1, 1, {7, 8, 9, 0}};
  auto bmp = rig.bmp(core::CaptureTarget{core::CaptureTarget::ActiveGame{}});
  EXPECT_EQ(pixel(bmp, 639, 359), (std::pair{7, 8}));
}

TEST(Preview, UnreadableScreenIsAnError) {
  PreviewRig rig;
  rig.screen.open_fails = true;
  // Calls the function directly, since the rig's bmp() would turn the error text into an
  // exception.
  auto result = capture_preview_bmp(rig.platform(), core::CaptureTarget{core::CaptureTarget::PrimaryMonitor{}});
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "GetDC failed");
}

}  // namespace
}  // namespace pelko::capture
