/*
 * Runs the encoder worker on its own thread and talks to it as an engine would, through the
 * channels that WorkerRun sets up. A device goes in first and a ready reply comes back with the
 * encoder's name or an error; then frames and commands go in, and the results show in the ring,
 * the encoded counter and the error reports. As the worker runs at its own pace, the tests wait
 * for the counter or for a freed slot before they look at the ring or change a fault plan. Group
 * counts follow from one keyframe a second, which is every 30 frames at 30 fps.
 */
#include "replay/encoder/encoder_worker.h"
#include "replay/encoder/error_throttle.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "encoder_test_support.h"
#include "platform/fake/dynamic_library/fake_dynamic_library.h"
#include "replay/replay_error.h"

namespace pelko::encoder {
namespace {

using testing::config_of;
using namespace std::chrono_literals;
using replay::ReplayError;

using testing::WorkerRun;
using testing::kPatience;

// Adds 1 for each matching line. The sink keeps just its newest lines, so its capacity must exceed
// the number of lines a test logs.
int logged_failures(spdlog::sinks::ringbuffer_sink_mt& sink) {
  int logged = 0;
  for (const auto& line : sink.last_formatted())
    logged += line.find("Hardware encode error: Hardware frame encoding failed") != std::string::npos;
  return logged;
}

class EncoderWorkerTest : public ::testing::Test {
 protected:
  // Needed even by tests that set no fault, because building it points the process at the test
  // runtimes, the AMF one included.
  testing::RuntimeFaults nvenc_faults{"nvEncodeAPI64.dll"};
  platform::DevicePtr device = std::make_shared<platform::Device>();
  platform::FakeLibraryLoader loader{platform::system_loader()};
};

TEST_F(EncoderWorkerTest, EncodesCapturedFramesIntoTheRingWithAKeyframeEverySecond) {
  WorkerRun run(config_of(core::Resolution::P720), loader);
  EXPECT_EQ(std::get<std::string>(run.start_with(device)), "NVIDIA NVENC (H.264)");
  EXPECT_TRUE(device->multithread_protected());
  std::vector<std::shared_ptr<replay::PooledTexture>> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(std::make_shared<replay::PooledTexture>(testing::bgra_frame(*device, 1920, 1080, i)));
  for (int i = 0; i < 65; ++i) {
    auto& slot = pool[i % 4];
    // Painting a slot that is still in use would change a picture the worker may be reading.
    ASSERT_TRUE(testing::eventually([&] { return slot->in_use.load() == 0; }));  // the capture waits for a free slot
    testing::paint_bgra(*slot->texture, i);
    run.send_frame(slot->texture, 5'000 + i * 33'333u, slot);
  }
  run.wait_encoded(65);
  for (auto& slot : pool) EXPECT_TRUE(testing::eventually([&] { return slot->in_use.load() == 0; })) << "every slot is handed back";
  auto snapshot = run.ring->snapshot();
  // The snapshot lists closed groups apart from the open one. Of 65 frames, 0 to 29 and 30 to 59
  // are closed, and 60 to 64 make up the five in the open group.
  ASSERT_EQ(snapshot.gops.size(), 2u) << "frames 0 and 30 open groups; 60 opens the third";
  EXPECT_EQ(snapshot.gops[0]->frames.size(), 30u);
  EXPECT_EQ(snapshot.gops[0]->frames[1].duration_us, 33'333u);
  // Times are kept as sent and not shifted to zero: 5'000 + 999'990 gives 1'004'990.
  EXPECT_EQ(snapshot.gops[1]->start_us, 5'000 + 30 * 33'333u);
  ASSERT_TRUE(snapshot.open_gop);
  EXPECT_EQ(snapshot.open_gop->frames.size(), 5u);
  ASSERT_TRUE(snapshot.headers);
  EXPECT_EQ(snapshot.headers->width, 1280);
  EXPECT_EQ(snapshot.headers->height, 720);
  EXPECT_TRUE(run.stop());
  EXPECT_TRUE(run.commands->closed()) << "later commands fail at once";
}

// The variant in the ready reply holds either an error or the name of the encoder, and both are
// compared with the same expected text. An error where a name was due, or the reverse, therefore
// fails on the text.
TEST_F(EncoderWorkerTest, StartFailuresReachTheReadyReply) {
  struct Case {
    const char* name;
    core::ReplayConfig config;
    std::function<void(platform::FakeLibraryLoader&, platform::Device&)> setup;
    std::string expected;  // a ReplayError's text, or the encoder's name
  };
  auto hide = [](std::vector<std::string> names) {
    // Captures the names by copy, since the returned function outlives the parameter.
    return [names](platform::FakeLibraryLoader& l, platform::Device&) {
      for (const auto& n : names) l.fail(n, "not installed");
    };
  };
  auto nothing = [](platform::FakeLibraryLoader&, platform::Device&) {};
  auto blank_title = config_of(core::Resolution::P720);
  blank_title.target.kind = core::CaptureTarget::WindowByTitle{" \t "};
  auto low_bitrate = config_of(core::Resolution::P720);
  // One below the lowest bit rate allowed, as 181 seconds below is one above the longest buffer.
  low_bitrate.bitrate_mbps = 4;
  auto long_buffer = config_of(core::Resolution::P720);
  long_buffer.buffer_duration_secs = 181;
  const Case cases[] = {
      {"bitrate", low_bitrate, nothing, "Invalid bitrate 4 Mbps: must be between 5 and 50 Mbps"},
      {"buffer", long_buffer, nothing, "Invalid buffer duration 181s: must be between 30 and 180 seconds"},
      {"title", blank_title, nothing, "Capture target not found: Window title cannot be empty"},
      {"multithread", config_of(core::Resolution::P720),
       [](platform::FakeLibraryLoader&, platform::Device& d) { d.remove_multithread_interface(); },
       "Hardware encoder initialization failed: ID3D11Multithread cast failed: No such interface supported "
       "(0x80004002)"},
      {"nvenc only", config_of(core::Resolution::P720), hide({"nvEncodeAPI64.dll"}),
       "Hardware encoder initialization failed: nvEncodeAPI64.dll unavailable: not installed"},
      {"auto falls to amf", config_of(core::Resolution::P720, core::Framerate::Fps30, core::PreferredEncoder::AutoHardware),
       hide({"nvEncodeAPI64.dll"}), "AMD AMF VCE (H.264)"},
      {"auto with neither", config_of(core::Resolution::P720, core::Framerate::Fps30, core::PreferredEncoder::AutoHardware),
       hide({"nvEncodeAPI64.dll", "amfrt64.dll"}),
       "No hardware encoder (NVENC or AMF) is available. Software fallback (x264) is strictly disabled."},
      {"amf asked", config_of(core::Resolution::P720, core::Framerate::Fps30, core::PreferredEncoder::AmdAmf), nothing,
       "AMD AMF VCE (H.264)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own loader and device because setup damages them for good. Both are
    // declared before the run, whose destructor joins the worker, so they outlive the thread that
    // uses them.
    platform::FakeLibraryLoader case_loader{platform::system_loader()};
    auto case_device = std::make_shared<platform::Device>();
    c.setup(case_loader, *case_device);
    WorkerRun run(c.config, case_loader);
    auto answer = run.start_with(case_device);
    if (auto* error = std::get_if<ReplayError>(&answer)) {
      EXPECT_EQ(error->text(), c.expected);
    } else {
      EXPECT_EQ(std::get<std::string>(answer), c.expected);
    }
  }

  WorkerRun no_device(config_of(core::Resolution::P720), loader);
  // Dropping the sender without sending ends the worker's wait for a device, and the worker must
  // still answer with an error.
  no_device.device_handoff.reset();  // the capture stopped before it had a device
  auto answer = no_device.ready->wait_for(kPatience);
  ASSERT_TRUE(answer && std::holds_alternative<ReplayError>(*answer));
  EXPECT_EQ(std::get<ReplayError>(*answer).text(), "WGC capture error: WGC failed to supply a D3D11 device");
}

// A worker that took commands only when no frame was waiting would never get to this one, as the
// producer thread keeps refilling the channel.
TEST_F(EncoderWorkerTest, ReconfigureIsAnsweredWhileFramesKeepTheChannelFull) {
  WorkerRun run(config_of(core::Resolution::P720, core::Framerate::Fps60), loader);
  run.start_with(device);
  std::atomic<bool> producing{true};
  // A capture faster than the encoder: the frame channel never runs dry.
  std::vector<platform::TexturePtr> textures;
  for (int i = 0; i < 4; ++i) textures.push_back(testing::bgra_frame(*device, 1920, 1080, i));
  std::thread capture([&] {
    for (int i = 0; producing; ++i) {
      auto& texture = textures[i % 4];
      auto slot = std::make_shared<replay::PooledTexture>(texture);
      slot->in_use = 1;
      if (!run.frames->send(replay::CapturedFrame(texture, i * 16'666u, slot, 1920, 1080))) break;
    }
  });
  run.wait_encoded(10);
  // Taken before the command is sent, so every frame encoded after the reconfigure is counted
  // beyond it.
  const auto before = run.encoded->load();
  auto reply = run.reconfigure(config_of(core::Resolution::P1080, core::Framerate::Fps60));
  if (reply) run.wait_encoded(run.encoded->load() + 5);
  // The thread is stopped and joined before the assertions, because a failed ASSERT returns and
  // destroying a joinable std::thread ends the process. The channel is closed as well, since the
  // producer looks at the flag only when send has returned.
  producing = false;
  run.frames->close();
  capture.join();
  ASSERT_TRUE(reply) << "the reconfigure was never answered";
  // The outer optional is empty when no answer came in time; the inner one holds the error and is
  // empty on success.
  EXPECT_FALSE(*reply);
  auto snapshot = run.ring->snapshot();
  ASSERT_TRUE(snapshot.headers);
  EXPECT_EQ(snapshot.headers->width, 1920) << "frames after the reconfigure are 1080p";
  std::size_t in_ring = snapshot.open_gop ? snapshot.open_gop->frames.size() : 0;
  for (const auto& gop : snapshot.gops) in_ring += gop->frames.size();
  EXPECT_GE(in_ring, 5u);
  // If the counter went from 10 to 40, the ring may hold 30 frames at most. Had the older ones
  // been kept, it would hold more.
  EXPECT_LE(in_ring, run.encoded->load() - before) << "the ring was emptied at the reconfigure";
}

TEST_F(EncoderWorkerTest, AFailedReconfigureChangesNothingAndTheSameSettingsCanBeRetried) {
  // Only the first reconfigure call fails, so the same request can succeed when it is repeated
  // below.
  nvenc_faults.set("fail=nvEncReconfigureEncoder:2@1");
  WorkerRun run(config_of(core::Resolution::P720), loader);
  run.start_with(device);
  auto frame = testing::bgra_frame(*device, 1920, 1080, 0);  // converted to 720p NV12
  for (int i = 0; i < 3; ++i) run.send_frame(frame, i * 33'333u);
  run.wait_encoded(3);

  auto p1080 = config_of(core::Resolution::P1080);
  auto reply = run.reconfigure(p1080);
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->text(),
            "Hardware encoder initialization failed: nvEncReconfigureEncoder failed (2): injected failure of "
            "nvEncReconfigureEncoder");
  auto ring_before = run.ring->totals();
  for (int i = 3; i < 8; ++i) run.send_frame(frame, i * 33'333u);
  run.wait_encoded(8);
  // The streamed message is evaluated only if the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(run.reports().empty()) << "frames after the failed reconfigure still encode: " << run.reports().front();
  EXPECT_EQ(run.ring->snapshot().headers->width, 1280);
  // Frames 3 to 7 join the group that frame 0 opened, so its byte count can only grow unless the
  // ring was cleared.
  EXPECT_GT(run.ring->totals().open_bytes, ring_before.open_bytes) << "the ring was not cleared";

  reply = run.reconfigure(p1080);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(*reply) << "the retry is carried out";
  run.send_frame(frame, 9 * 33'333u);
  // The counter counts frames, not indices: 3 before the failure, 5 after it and this one make 9,
  // although index 8 was skipped.
  run.wait_encoded(9);
  EXPECT_EQ(run.ring->snapshot().headers->width, 1920);
  EXPECT_TRUE(run.stop());
}

TEST_F(EncoderWorkerTest, ANewCapturedSizeNeverLeavesGroupsOfTheOldSizeInTheRing) {
  WorkerRun run(config_of(core::Resolution::Native), loader);
  run.start_with(device);
  auto small = testing::bgra_frame(*device, 1280, 720, 0);
  for (int i = 0; i < 70; ++i) run.send_frame(small, i * 33'333u);
  run.wait_encoded(70);
  EXPECT_EQ(run.ring->totals().closed_gops, 2u);
  EXPECT_EQ(run.ring->snapshot().headers->width, 1280) << "Native follows the first frame's size";

  // NV12 stores chroma for blocks of two by two pixels, so odd sizes are rounded down: 1367 by 769
  // is encoded as 1366 by 768.
  auto resized = testing::bgra_frame(*device, 1367, 769, 0);  // a window resized to an odd size
  for (int i = 70; i < 75; ++i) run.send_frame(resized, i * 33'333u);
  run.wait_encoded(75);
  auto snapshot = run.ring->snapshot();
  // The two closed groups and the ten frames of the open one are all gone. The ring has one set of
  // headers, which could not describe pictures of both sizes.
  EXPECT_TRUE(snapshot.gops.empty());
  ASSERT_TRUE(snapshot.open_gop);
  EXPECT_EQ(snapshot.open_gop->frames.size(), 5u);
  EXPECT_TRUE(snapshot.open_gop->frames.front().keyframe);
  EXPECT_EQ(snapshot.headers->width, 1366);
  EXPECT_EQ(snapshot.headers->height, 768);
}

// While a recording runs the encoder keeps its size: a resized window is scaled into it, the ring
// keeps every group, and the headers stay those of the groups it holds. Let go, the size follows
// the capture again.
TEST_F(EncoderWorkerTest, AHeldSizeScalesANewCapturedSizeIntoTheFramesBefore) {
  WorkerRun run(config_of(core::Resolution::Native), loader);
  run.start_with(device);
  run.hold_frame_size->store(true);  // as a recording starting on a fresh engine sets it
  auto small = testing::bgra_frame(*device, 1280, 720, 0);
  for (int i = 0; i < 70; ++i) run.send_frame(small, i * 33'333u);
  run.wait_encoded(70);
  EXPECT_EQ(run.ring->snapshot().headers->width, 1280) << "the first frame still sets the size";

  auto resized = testing::bgra_frame(*device, 1367, 769, 0);
  // Continues to frame 94, so keyframes fall at 0, 30, 60 and 90: three closed groups and five
  // frames in the open one.
  for (int i = 70; i < 95; ++i) run.send_frame(resized, i * 33'333u);
  run.wait_encoded(95);
  auto snapshot = run.ring->snapshot();
  EXPECT_EQ(snapshot.gops.size(), 3u) << "no group was dropped";
  ASSERT_TRUE(snapshot.open_gop);
  EXPECT_EQ(snapshot.open_gop->frames.size(), 5u) << "the groups go on at one keyframe a second";
  // The last closed group starts at frame 60, so its entry 10 is frame 70, the first one of the
  // new size.
  EXPECT_FALSE(snapshot.gops.back()->frames[10].keyframe) << "the new size forced no keyframe";
  EXPECT_EQ(snapshot.headers->width, 1280);
  EXPECT_EQ(snapshot.headers->height, 720);

  // Changed only after all 95 frames are encoded, so none of them can be handled without the hold.
  run.hold_frame_size->store(false);
  for (int i = 95; i < 100; ++i) run.send_frame(resized, i * 33'333u);
  run.wait_encoded(100);
  EXPECT_EQ(run.ring->snapshot().headers->width, 1366);
  EXPECT_TRUE(run.stop());
}

TEST_F(EncoderWorkerTest, FailingFramesAreAllLoggedButReportedSparingly) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  // Time stands still until the test advances it, so all ten failures of the first batch fall into
  // one quiet period, however slow the machine is.
  platform::ManualClock clock;
  nvenc_faults.set("fail=nvEncEncodePicture:10");
  {
    WorkerRun run(config_of(core::Resolution::P720), loader, clock);
    run.start_with(device);
    auto frame = testing::bgra_frame(*device, 1280, 720, 0);
    // A frame's slot is handed back once the worker is done with it, its report included.
    auto send_and_settle = [&](int n) {
      std::shared_ptr<replay::PooledTexture> slot;
      for (int i = 0; i < n; ++i) {
        slot = std::make_shared<replay::PooledTexture>(frame);
        run.send_frame(frame, 0, slot);
      }
      // Waiting for the last slot is enough, as one worker takes the frames in order. It needs n
      // to be at least 1, or slot would be null.
      EXPECT_TRUE(testing::eventually([&] { return slot->in_use.load() == 0; }));
    };
    send_and_settle(10);
    EXPECT_EQ(run.reports().size(), 1u);
    clock.advance(ErrorThrottle::kQuietPeriod);
    send_and_settle(3);
    EXPECT_EQ(run.reports().size(), 2u) << "the same failure shows again after the quiet period";
    // The plan changes only once the earlier frames are settled, so none of them can meet the new
    // fault. No time has passed since the last report, so it is the different text that lets this
    // one through.
    nvenc_faults.set("fail=nvEncLockBitstream:10");
    send_and_settle(3);
    ASSERT_EQ(run.reports().size(), 3u) << "a new failure shows at once";
    EXPECT_EQ(run.reports().back(),
              "Hardware frame encoding failed: nvEncLockBitstream failed (10): injected failure of nvEncLockBitstream");
    EXPECT_EQ(run.reporter_thread, "hw-encoder-worker");
    nvenc_faults.set("");
    run.send_frame(frame, 0);
    run.wait_encoded(1);
  }
  // The batches of 10, 3 and 3 make 16, and the last frame succeeds. The block above has ended by
  // now, so the worker is joined and can log nothing more.
  EXPECT_EQ(logged_failures(*sink), 16) << "every failing frame is logged";
  spdlog::set_default_logger(previous);
}

// No stop command is sent, so the join returns only if closing the frame channel is enough to end
// the thread.
TEST_F(EncoderWorkerTest, TheWorkerEndsWhenTheCaptureClosesTheFrameChannel) {
  WorkerRun run(config_of(core::Resolution::P720), loader);
  run.start_with(device);
  run.frames->close();
  run.thread.join();
  EXPECT_TRUE(run.commands->closed());
}

}  // namespace
}  // namespace pelko::encoder
