// Frame pacing, the texture pool and the capture session on scripted platform parts.
#include "replay/capture/capture_session.h"

#include <gtest/gtest.h>

#include "platform/fake/capture/scripted_capture.h"
#include "platform/fake/capture/scripted_desktop.h"
#include "platform/fake/capture/scripted_screen.h"

namespace pelko::capture {
namespace {

using namespace std::chrono_literals;
using platform::Rect;
using platform::fake::CaptureFeed;
using platform::fake::ScriptedCapturer;
using platform::fake::ScriptedDesktop;
using replay::ReplayError;

// One fill byte goes into all four channels of each pixel, so a test can check the copy at any
// offset.
std::unique_ptr<platform::Texture> bgra_frame(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0) {
  auto frame = std::make_unique<platform::Texture>(platform::TextureDesc{w, h, platform::PixelFormat::Bgra8});
  std::memset(frame->plane(0), fill, frame->byte_size());
  return frame;
}

// A frame handler fed by hand on a manual clock.
struct HandlerRig {
  // The rate, drop counter and stop flag are shared with the handler, so a test can change or read
  // them while the handler lives. The default channel capacity equals the pool's four textures; a
  // test that wants the pool to run out first passes a larger one.
  explicit HandlerRig(std::uint32_t fps, std::size_t channel_capacity = 4)
      : frames(std::make_shared<replay::FrameChannel>(channel_capacity)),
        frame_rate(std::make_shared<std::atomic<std::uint32_t>>(fps)),
        dropped(std::make_shared<std::atomic<std::uint64_t>>(0)),
        stop(std::make_shared<std::atomic<bool>>(false)),
        device(std::make_shared<platform::Device>()) {}

  // Makes a new one-shot for each handler and keeps its receiving end in the rig, where a test can
  // pick up the device the handler sends. Throws ReplayError when the handler refuses the device.
  FrameHandler make() {
    auto [sender, receiver] = platform::make_oneshot<platform::DevicePtr>();
    handoff.emplace(std::move(receiver));
    return FrameHandler(FrameHandlerStart{std::move(sender), start, frames, frame_rate, dropped, stop}, device, clock,
                        "closed", {});
  }

  // Delivers a frame `gap` after the previous one; returns the per-call control.
  platform::FrameControl arrive(FrameHandler& handler, std::chrono::microseconds gap,
                                const platform::Texture& frame) {
    // The clock moves before the call because a frame's pts is the clock's time since start. The
    // control is new for each call, so a stop request or a new interval in it comes from this
    // frame alone.
    clock.advance(gap);
    platform::FrameControl control;
    handler.on_frame_arrived(frame, control);
    return control;
  }

  // Each frame is destroyed at the end of its loop turn, which gives its texture slot back to the
  // pool, just as an encoder does when it finishes a frame.
  std::vector<std::uint64_t> drain() {
    std::vector<std::uint64_t> pts;
    while (auto f = frames->try_recv()) pts.push_back(f->pts_us);
    return pts;
  }

  platform::ManualClock clock;
  // Initialized from the clock, so it must stay declared below it.
  platform::Clock::time_point start = clock.now();
  std::shared_ptr<replay::FrameChannel> frames;
  replay::FrameRateCell frame_rate;
  replay::FrameCounter dropped;
  StopFlag stop;
  platform::DevicePtr device;
  std::optional<platform::OneShotReceiver<platform::DevicePtr>> handoff;
};

TEST(FramePacing, DropsFramesSoonerThan92PercentOfTheIntervalWithoutCountingThem) {
  // The threshold is worked out in whole microseconds: at 60 fps the interval is 16,666, and 92%
  // of that rounds down to 15,332. At a gap of 15,331 the second frame is too soon, and the third,
  // 30,662 after the first, passes again. The first frame passes although it comes that soon after
  // the start, as there is no earlier frame to measure from.
  struct Case {
    std::uint32_t fps;
    std::chrono::microseconds gap;
    std::vector<std::uint64_t> delivered;  // pts of the frames that reach the channel
  };
  // Four frames each: the first arrives `gap` after the start instant.
  const Case cases[] = {
      {60, 15'331us, {15'331, 45'993}},  // every second one is too soon
      {60, 15'332us, {15'332, 30'664, 45'996, 61'328}},  // exactly at the threshold passes
      {30, 30'665us, {30'665, 91'995}},
      {30, 30'666us, {30'666, 61'332, 91'998, 122'664}},
      {120, 7'665us, {7'665, 22'995}},
      {120, 7'666us, {7'666, 15'332, 22'998, 30'664}},
      {0, 919'999us, {919'999, 2'759'997}},  // a rate of 0 counts as 1 fps
  };
  for (const auto& c : cases) {
    HandlerRig rig(c.fps);
    auto handler = rig.make();
    auto frame = bgra_frame(8, 8);
    std::vector<std::uint64_t> delivered;
    for (int i = 0; i < 4; ++i) {
      rig.arrive(handler, c.gap, *frame);
      // Draining after each arrival keeps the channel and the pool from filling up, so a missing
      // frame can be missing only because of pacing.
      for (auto pts : rig.drain()) delivered.push_back(pts);  // the encoder keeps up
    }
    EXPECT_EQ(delivered, c.delivered) << c.fps << " fps, gap " << c.gap.count();
    EXPECT_EQ(rig.dropped->load(), 0u);
  }
}

TEST(FramePacing, ExhaustedPoolDropsAndCountsButKeepsThePts) {
  // The channel takes 16 frames while the pool has four textures, so here the pool is what runs
  // out.
  HandlerRig rig(60, 16);
  auto handler = rig.make();
  auto frame = bgra_frame(16, 8, 0x5A);
  for (int i = 0; i < 4; ++i) rig.arrive(handler, 20ms, *frame);
  EXPECT_EQ(rig.frames->size(), 4u);
  EXPECT_EQ(rig.device->textures_created(), 4u);

  rig.arrive(handler, 20ms, *frame);  // passes pacing, finds no free texture
  EXPECT_EQ(rig.dropped->load(), 1u);
  // This frame comes at 110 ms. Measured from the last delivered one at 80 ms it would pass
  // pacing, find no texture and raise the count to 2; the count stays at 1 because the dropped
  // frame at 100 ms is what it is measured from.
  rig.arrive(handler, 10ms, *frame);  // 10 ms after the dropped one: too soon, so its pts counted
  EXPECT_EQ(rig.dropped->load(), 1u);

  auto first = rig.frames->try_recv();  // the encoder finishes one frame: its slot is free again
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pts_us, 20'000u);
  EXPECT_EQ(first->width, 16u);
  EXPECT_EQ(first->texture->plane(0)[5], 0x5A);  // the copy holds the frame's pixels
  EXPECT_EQ(first->slot->in_use.load(), 1);
  // Holding the slot on its own keeps it alive after the frame is gone, so the test can see in_use
  // fall back to 0.
  auto slot = first->slot;
  first.reset();
  EXPECT_EQ(slot->in_use.load(), 0);
  // Now at 120 ms, 20 ms after the dropped frame, so pacing lets it pass and it takes the freed
  // slot. Three waiting frames become four again.
  rig.arrive(handler, 10ms, *frame);
  EXPECT_EQ(rig.frames->size(), 4u);
  EXPECT_EQ(rig.device->textures_created(), 4u);  // no texture made per frame
}

TEST(FramePacing, FullOrClosedChannelDropsAndFreesTheSlot) {
  HandlerRig rig(60, 2);
  auto handler = rig.make();
  auto frame = bgra_frame(8, 8);
  // The third frame passes pacing and gets a texture but meets a channel of two that is already
  // full, which counts as one drop.
  for (int i = 0; i < 3; ++i) rig.arrive(handler, 20ms, *frame);
  EXPECT_EQ(rig.frames->size(), 2u);
  EXPECT_EQ(rig.dropped->load(), 1u);
  rig.drain();
  for (int i = 0; i < 2; ++i) rig.arrive(handler, 20ms, *frame);  // every slot was freed again
  EXPECT_EQ(rig.frames->size(), 2u);
  EXPECT_EQ(rig.dropped->load(), 1u);

  rig.frames->close();  // the encoder worker went away
  // The channel was full when it closed, but closing wins: the handler asks the capture to stop
  // and adds nothing to the dropped count.
  auto control = rig.arrive(handler, 20ms, *frame);
  EXPECT_TRUE(control.stop_requested());
  EXPECT_EQ(rig.dropped->load(), 1u);
}

TEST(FramePacing, StopFlagEndsTheCaptureAtTheNextFrame) {
  HandlerRig rig(60);
  auto handler = rig.make();
  // Set before the first frame, which pacing and the pool would have let through. The empty
  // channel shows that the flag is honoured before anything is sent.
  rig.stop->store(true);
  auto control = rig.arrive(handler, 20ms, *bgra_frame(8, 8));
  EXPECT_TRUE(control.stop_requested());
  EXPECT_EQ(rig.frames->size(), 0u);
}

TEST(FramePacing, ResizedFrameRebuildsThePoolAndInFlightFramesKeepTheirs) {
  HandlerRig rig(60, 16);
  auto handler = rig.make();
  rig.arrive(handler, 20ms, *bgra_frame(8, 8));
  // The new size brings four more textures, eight in total. The 8x8 frame still waiting in the
  // channel keeps its own texture, so the encoder can finish it although the pool has moved on.
  rig.arrive(handler, 20ms, *bgra_frame(12, 6));
  EXPECT_EQ(rig.device->textures_created(), 8u);
  auto old_frame = rig.frames->try_recv();
  auto new_frame = rig.frames->try_recv();
  EXPECT_EQ(old_frame->texture->width(), 8u);
  EXPECT_EQ(old_frame->width, 8u);
  EXPECT_EQ(new_frame->texture->width(), 12u);
  EXPECT_EQ(new_frame->height, 6u);
  EXPECT_EQ(new_frame->texture->desc().bind_flags, 0x28u);
  EXPECT_NE(old_frame->texture->id(), new_frame->texture->id());
}

TEST(FramePacing, PoolCreationFailuresEndTheCapture) {
  struct Case {
    void (*arrange)(platform::Device&);
    const char* text;
  };
  const Case cases[] = {
      {[](platform::Device& d) { d.fail_texture_creation(platform::GpuError(0x8007000E, "Out of memory")); },
       "WGC capture error: CreateTexture2D pool failed: Out of memory (0x8007000E)"},
      {[](platform::Device& d) { d.return_null_textures(true); },
       "WGC capture error: CreateTexture2D returned null GPU surface"},
  };
  for (const auto& c : cases) {
    HandlerRig rig(60);
    auto handler = rig.make();
    // Comes after make() and still takes effect, because the pool is created when the first frame
    // arrives and its size is known. A null texture without an error code counts as a failure too.
    c.arrange(*rig.device);
    try {
      rig.arrive(handler, 20ms, *bgra_frame(8, 8));
      ADD_FAILURE() << "expected " << c.text;
    } catch (const ReplayError& e) {
      EXPECT_EQ(e.kind(), ReplayError::Kind::CaptureFailed);
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

TEST(FramePacing, SharesTheDeviceAndRefusesOneWithoutThreadProtection) {
  HandlerRig rig(60);
  auto handler = rig.make();
  // Creating the handler switches the protection on, since the capture and the encoder use this
  // one device from different threads.
  EXPECT_TRUE(rig.device->multithread_protected());
  // No waiting is needed: the device was sent while the handler was being made.
  auto sent = rig.handoff->wait_for(0s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, rig.device);

  HandlerRig bare(60);
  // Has to come before make(), which is where the handler asks for the interface. The error is of
  // the encoder's kind, not the capture's.
  bare.device->remove_multithread_interface();
  try {
    bare.make();
    FAIL() << "expected a failure";
  } catch (const ReplayError& e) {
    EXPECT_EQ(e.kind(), ReplayError::Kind::EncoderInitFailed);
    EXPECT_EQ(e.text(),
              "Hardware encoder initialization failed: ID3D11Multithread cast failed: No such interface supported "
              "(0x80004002)");
  }
}

TEST(FramePacing, FrameRateChangeAlsoChangesTheCapturesInterval) {
  HandlerRig rig(30);
  auto handler = rig.make();
  auto frame = bgra_frame(8, 8);
  // Zero means that the interval stays as it is. The first frame reports no change, since the rate
  // is still the one the handler started with.
  EXPECT_EQ(rig.arrive(handler, 40ms, *frame).new_min_update_interval(), 0u);
  rig.frame_rate->store(60);
  // The first frame after the change carries the new interval, 1,000,000 / 60 = 16,666 whole
  // microseconds; the next one carries 0 again.
  EXPECT_EQ(rig.arrive(handler, 40ms, *frame).new_min_update_interval(), 16'666u);
  EXPECT_EQ(rig.arrive(handler, 20ms, *frame).new_min_update_interval(), 0u);  // told once
}

// start_capture on a scripted desktop and capture layer.
struct SessionRig {
  SessionRig() {
    desktop.monitor_list = {ScriptedDesktop::primary_monitor(),
                            {2, Rect{1920, 0, 4480, 1440}, "HDMI-1", {}, {}, {}}};
    // The second number is the process id that links a window to process_list below. In the target
    // tests window 11 is never taken for a game, 12 is found as one even while 11 has the
    // foreground, and 13 is picked when it is bound or in the foreground.
    desktop.window_list = {
        {11, 100, "Notes - Editor", Rect{0, 0, 800, 600}},
        {12, 101, "Terraria: Journey", Rect{0, 0, 1280, 720}},
        {13, 102, "Big Borderless", Rect{0, 0, 1920, 1080}},
    };
    desktop.process_list = {{100, {"/usr/bin/editor", {}}},
                            {101, {"Z:\\Games\\Terraria.exe", {}}},
                            {102, {"/opt/big/big", {}}}};
  }

  // The one scripted desktop fills two roles. The session works with the rig's own objects, so a
  // test declares the session after the rig and it ends first.
  CapturePlatform platform() { return {desktop, desktop, capturer, clock, screen}; }

  std::unique_ptr<CaptureSession> start(core::CaptureTarget target, std::optional<replay::BoundGame> bound = {},
                                        core::Framerate framerate = core::Framerate::Fps60) {
    core::ReplayConfig config;
    config.target = std::move(target);
    // Sets the configured rate alone. The shared frame_rate cell stays at 60 unless the test
    // stores something else, so a test that needs both to agree sets both.
    config.framerate = framerate;
    auto [sender, receiver] = platform::make_oneshot<platform::DevicePtr>();
    handoff.emplace(std::move(receiver));
    // The current clock time is passed as the zero for pts. The failure callback writes into this
    // rig, which is one more reason why the rig must outlive the session.
    return start_capture(platform(), {config, frames, std::move(sender), frame_rate, dropped, clock.now(),
                                      std::move(bound),
                                      [this](const ReplayError& e) { failures.push_back(e.text()); }});
  }

  ScriptedDesktop desktop;
  ScriptedCapturer capturer;
  platform::ManualClock clock;
  platform::fake::ScriptedScreen screen;
  std::shared_ptr<replay::FrameChannel> frames = std::make_shared<replay::FrameChannel>(4);
  replay::FrameRateCell frame_rate = std::make_shared<std::atomic<std::uint32_t>>(60);
  replay::FrameCounter dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<platform::OneShotReceiver<platform::DevicePtr>> handoff;
  std::vector<std::string> failures;  // written on the capture thread, read after it ended
};

core::CaptureTarget target(auto kind) { return core::CaptureTarget{kind}; }

TEST(CaptureSessionStart, ResolvesTargetsToItemsAndLabels) {
  using Kind = platform::CaptureItem::Kind;
  using T = core::CaptureTarget;
  struct Case {
    core::CaptureTarget target;
    std::optional<replay::BoundGame> bound;
    platform::WindowHandle foreground;
    Kind kind;
    std::uint64_t handle;
    const char* label;
    std::optional<platform::WindowHandle> game_window;
  };
  // Monitor indexes start at 0 and labels at 1, so index 1 is "Monitor 2". For the active game a
  // bound window that still exists wins, even over another game in the foreground. Handle 99 is
  // not in the list, so the search falls back to the foreground window if it counts as a game,
  // then to a known game elsewhere. The known game's label is its game name, not its window title.
  const Case cases[] = {
      {target(T::PrimaryMonitor{}), {}, 0, Kind::Monitor, 1, "Entire Screen (Primary)", {}},
      {target(T::MonitorByIndex{0}), {}, 0, Kind::Monitor, 1, "Entire Screen (Monitor 1)", {}},
      {target(T::MonitorByIndex{1}), {}, 0, Kind::Monitor, 2, "Entire Screen (Monitor 2)", {}},
      {target(T::WindowByTitle{"Editor"}), {}, 0, Kind::Window, 11, "Window: Editor", {}},
      {target(T::ActiveGame{}), replay::BoundGame{13, "Bound Name"}, 12, Kind::Window, 13, "Active Game: Bound Name", 13},
      {target(T::ActiveGame{}), replay::BoundGame{99, "Closed Game"}, 13, Kind::Window, 13, "Active Game: Big Borderless",
       13},
      {target(T::ActiveGame{}), replay::BoundGame{99, "Closed Game"}, 11, Kind::Window, 12, "Active Game: Terraria", 12},
  };
  for (const auto& c : cases) {
    SessionRig rig;
    rig.desktop.foreground = c.foreground;
    auto session = rig.start(c.target, c.bound);
    auto feed = rig.capturer.feed();
    EXPECT_EQ(feed->item().kind, c.kind) << c.label;
    EXPECT_EQ(feed->item().handle, c.handle) << c.label;
    EXPECT_EQ(session->label(), c.label);
    EXPECT_EQ(session->game_window(), c.game_window) << c.label;
    EXPECT_FALSE(feed->settings().border_required);
    EXPECT_EQ(feed->settings().pixel_format, platform::PixelFormat::Bgra8);
  }
}

TEST(CaptureSessionStart, ActiveGameWithoutAGameWaitsOnThePrimaryMonitor) {
  SessionRig rig;
  // Leaves just the editor window, so there is nothing to take for a game. The session then starts
  // on the primary monitor instead of failing, and it reports no game window.
  rig.desktop.window_list.erase(rig.desktop.window_list.begin() + 1, rig.desktop.window_list.end());
  auto session = rig.start(target(core::CaptureTarget::ActiveGame{}));
  EXPECT_EQ(session->label(), "Active Game (Waiting for game\u2026)");
  EXPECT_EQ(rig.capturer.feed()->item().kind, platform::CaptureItem::Kind::Monitor);
  EXPECT_EQ(session->game_window(), std::nullopt);
}

TEST(CaptureSessionStart, MinimumIntervalFollowsTheFrameRate) {
  const std::pair<core::Framerate, std::uint32_t> cases[] = {
      {core::Framerate::Fps30, 33'333}, {core::Framerate::Fps60, 16'666}, {core::Framerate::Fps120, 8'333}};
  for (auto [framerate, interval] : cases) {
    SessionRig rig;
    // The shared rate cell is still 60 in all three cases, so the starting interval must come from
    // the configuration.
    auto session = rig.start(target(core::CaptureTarget::PrimaryMonitor{}), {}, framerate);
    EXPECT_EQ(rig.capturer.feed()->settings().min_update_interval_us, interval);
  }
}

TEST(CaptureSessionStart, FailuresNameTheTarget) {
  using T = core::CaptureTarget;
  struct Case {
    core::CaptureTarget target;
    void (*arrange)(SessionRig&);
    ReplayError::Kind kind;
    const char* text;
  };
  auto nothing = [](SessionRig&) {};
  // The primary monitor is the one whose top left corner is at (0, 0). Moving it down by 10 leaves
  // none there, as the other one starts at x = 1920.
  auto no_primary = [](SessionRig& r) { r.desktop.monitor_list[0].rect = Rect{0, 10, 100, 100}; };
  // "editor" misses the window "Notes - Editor" because titles are matched with their case. An
  // active game without any window falls back to the primary monitor, so its error names that
  // monitor. A capture layer that refuses to start is a capture failure, not a missing target.
  const Case cases[] = {
      {target(T::MonitorByIndex{5}), nothing, ReplayError::Kind::TargetNotFound,
       "Capture target not found: Monitor 5: Failed to find the specified monitor."},
      {target(T::WindowByTitle{"editor"}), nothing, ReplayError::Kind::TargetNotFound,
       "Capture target not found: Window 'editor': Failed to find a window with the name: editor"},
      {target(T::PrimaryMonitor{}), no_primary, ReplayError::Kind::TargetNotFound,
       "Capture target not found: Primary monitor: Failed to find the specified monitor."},
      {target(T::ActiveGame{}),
       [](SessionRig& r) {
         r.desktop.window_list.clear();
         r.desktop.monitor_list[0].rect = Rect{0, 10, 100, 100};
       },
       ReplayError::Kind::TargetNotFound,
       "Capture target not found: Primary monitor: Failed to find the specified monitor."},
      {target(T::PrimaryMonitor{}), [](SessionRig& r) { r.capturer.start_failure = "Cannot open the X display."; },
       ReplayError::Kind::CaptureFailed, "WGC capture error: Cannot open the X display."},
  };
  for (const auto& c : cases) {
    SessionRig rig;
    c.arrange(rig);
    try {
      rig.start(c.target);
      ADD_FAILURE() << "expected " << c.text;
    } catch (const ReplayError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.text(), c.text);
    }
    // A failed start must leave the encoder nothing to wait for: no device comes through the
    // one-shot, and the frame channel is closed.
    EXPECT_FALSE(rig.handoff->wait_for(0s).has_value()) << "the encoder sees a capture that gave no device";
    EXPECT_TRUE(rig.frames->closed());
  }
}

TEST(CaptureSessionRun, FramesReachTheEncoderWithTheDevice) {
  SessionRig rig;
  auto session = rig.start(target(core::CaptureTarget::PrimaryMonitor{}));
  // The device comes from the capture thread, hence a real wait of up to five seconds. Both the
  // optional and the pointer inside it have to be set.
  auto device = rig.handoff->wait_for(5s);
  ASSERT_TRUE(device && *device);
  EXPECT_EQ(*device, rig.capturer.feed()->device());
  rig.clock.advance(40ms);
  rig.capturer.feed()->push_frame(64, 36, 0x77);
  // The frame is handled on the capture thread, so the test waits for that before it looks into
  // the channel. The clock was moved before the push because the pts is read when the frame
  // arrives.
  rig.capturer.feed()->wait_idle();
  auto frame = rig.frames->try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pts_us, 40'000u);
  EXPECT_EQ(frame->texture->plane(0)[0], 0x77);
  session->stop();
  session->stop();  // a second stop does nothing
  EXPECT_TRUE(rig.frames->closed());  // no frame will come
  EXPECT_TRUE(rig.failures.empty());
}

TEST(CaptureSessionRun, CaptureThatEndsByItselfIsReportedOnce) {
  struct Case {
    void (*end)(CaptureFeed&, platform::Device&);
    const char* text;
  };
  // Three ways to end: the window closes, the capture layer fails, or the frame handler itself
  // throws. In the last one the device must be set to return null textures before the frame that
  // makes the pool.
  const Case cases[] = {
      {[](CaptureFeed& f, platform::Device&) { f.close_item(); }, "WGC capture error: The captured window was closed."},
      {[](CaptureFeed& f, platform::Device&) { f.fail("XShmGetImage of the window failed: BadDrawable"); },
       "WGC capture error: XShmGetImage of the window failed: BadDrawable"},
      {[](CaptureFeed& f, platform::Device& d) {
         d.return_null_textures(true);
         f.push_frame(8, 8);
       },
       "WGC capture error: CreateTexture2D returned null GPU surface"},
  };
  for (const auto& c : cases) {
    SessionRig rig;
    auto session = rig.start(target(core::CaptureTarget::WindowByTitle{"Notes"}));
    auto feed = rig.capturer.feed();
    c.end(*feed, *feed->device());
    feed->push_frame(8, 8);  // never handled: the capture has ended
    feed->wait_idle();
    // Ends the capture thread before the failures are read. A single entry shows that neither the
    // extra frame nor this stop added a second report.
    stop_capture(*session);
    EXPECT_EQ(rig.failures, std::vector<std::string>{c.text});
  }
}

TEST(CaptureSessionRun, StoppingIsNoFailure) {
  SessionRig rig;
  auto session = rig.start(target(core::CaptureTarget::PrimaryMonitor{}));
  // The destructor has to finish the capture thread as well, otherwise reading failures on the
  // next line would race with it.
  session.reset();  // destroying the session stops it
  EXPECT_TRUE(rig.failures.empty());
  EXPECT_EQ(rig.capturer.starts(), 1u);
}

TEST(CaptureSessionRun, FrameRateChangeReachesTheCaptureLayer) {
  SessionRig rig;
  // Matches the rate cell to the configured 30 fps before the start, so the later switch to 60 is
  // the one change the handler sees.
  rig.frame_rate->store(30);
  auto session = rig.start(target(core::CaptureTarget::PrimaryMonitor{}), {}, core::Framerate::Fps30);
  auto feed = rig.capturer.feed();
  EXPECT_EQ(feed->settings().min_update_interval_us, 33'333u);
  rig.frame_rate->store(60);  // the engine was reconfigured on the same target
  rig.clock.advance(40ms);
  // A new rate takes hold with the next frame: the handler hands the interval to the capture
  // through its control, and the feed's settings then show it.
  feed->push_frame(8, 8);
  feed->wait_idle();
  EXPECT_EQ(feed->settings().min_update_interval_us, 16'666u);
}

}  // namespace
}  // namespace pelko::capture
