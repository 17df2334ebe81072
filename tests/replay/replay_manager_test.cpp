/*
 * Drives the engine state through starts, saves, recordings, updates and stops over scripted
 * capture, audio and encoder parts, and checks what it reports, writes and puts back. The calls
 * are coroutines: run blocks until one is done, and error_of turns a ReplayError into its text and
 * success into "". Media flows in the background meanwhile, so a test must wait with
 * wait_for_media or wait_until before it relies on buffered frames, events or ended workers. What
 * happens inside is read from the parts' counters, the ring, and the activities and chimes that
 * the fixture collects through its callbacks.
 */
#include "replay/replay_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "log_capture.h"
#include "replay_engine_fixture.h"

namespace pelko::replay {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::ReplayEngineFixture;
using testing::run;
using testing::wait_until;
using Ready = fake::FakeMediaScript::Ready;

// The expected value is a default status with just the path set, so a field that kept its running
// value after the stop would break the equality.
TEST(ReplayManager, StoppedStatusKeepsOnlyTheLastSavedPath) {
  ReplayEngineFixture f;
  EXPECT_EQ(f.state->status(), ReplayStatus{});
  run(f.state->start(f.config(), std::nullopt, true));
  ASSERT_TRUE(f.wait_for_media(2.5));
  const std::string path = run(f.state->save_clip(std::nullopt)).string();
  run(f.state->stop());
  ReplayStatus expected;
  expected.last_saved_path = path;
  EXPECT_EQ(f.state->status(), expected);
}

// The screen stops once the engine has taken two and a half groups (a busy machine drops some
// frames on the way, which the screen makes up for) and no sound is captured, so the ring holds
// exactly the fixture's first frames and the status can be held against them.
TEST(ReplayManager, RunningStatusDescribesTheRing) {
  // At 30 frames a second with a keyframe each second, keyframes fall on frames 0, 30 and 60: two
  // closed groups of 30 and an open one of 15.
  constexpr std::uint64_t kFrames = 75;
  auto script = ReplayEngineFixture::fast_script();
  script.frames_to_capture = kFrames;
  ReplayEngineFixture f(script);
  core::ReplayConfig silent = f.config();
  // Audio counts towards buffered_bytes, so a source left on could lift it above the sum of the
  // frame sizes computed below.
  silent.audio.desktop_enabled = silent.audio.mic_enabled = silent.audio.discord_enabled =
      silent.audio.game_enabled = false;
  run(f.state->start(silent, std::nullopt, true));
  ReplayStatus s;
  // Waiting for an exact count works because the script ends the capture at kFrames, so the number
  // cannot run past it between two polls.
  ASSERT_TRUE(wait_until([&] {
    s = f.state->status();
    return s.encoded_frames == kFrames;
  })) << s.encoded_frames << " of " << kFrames << " frames encoded, " << s.dropped_frames << " dropped";
  s = f.state->status();
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.recording_active);
  EXPECT_EQ(s.active_encoder, "Fake NVENC");
  EXPECT_EQ(s.active_capture_label, "Entire Screen (Primary)");

  // The encoder took the fixture's frames from the first one on, one per frame it was given.
  const auto media = fake::load_fixture_media();
  std::uint64_t bytes = 0, groups = 0;
  for (std::uint64_t i = 0; i < s.encoded_frames; ++i) {
    const EncodedFrame frame = media.frame_at(i);
    bytes += frame.data->size();
    // Each keyframe opens a group, so counting keyframes counts the groups, the unfinished one
    // included.
    groups += frame.keyframe ? 1 : 0;
  }
  EXPECT_EQ(s.buffered_bytes, bytes);
  EXPECT_EQ(s.gop_count, groups) << "the closed groups and the open one";
  ASSERT_GE(groups, 3u) << "the fixture has a keyframe every second";
  // The length is fixed only when nothing was dropped: frames that make up for lost ones come
  // later and stretch the span. Without drops it is 75 * 33,333 µs = 2.499975 s.
  if (s.dropped_frames == 0) {
    // Frames every 33,333 µs, each lasting that long.
    EXPECT_NEAR(s.buffered_duration_secs, kFrames * 33'333 / 1e6, 1e-6);
  }
  const RingTotals totals = f.parts->ring()->totals();
  // The ring keeps the open group's bytes apart from video_bytes, so the total needs both.
  EXPECT_EQ(s.buffered_bytes, totals.video_bytes + totals.open_bytes + totals.audio_bytes);
  EXPECT_EQ(totals.audio_bytes, 0u);
  run(f.state->stop());
}

TEST(ReplayManager, CaptureThatDiesIsReportedOnceAndShownInStatus) {
  auto script = ReplayEngineFixture::fast_script();
  script.capture_dies = ReplayError::capture_failed("The captured window was closed.");
  ReplayEngineFixture f(script);
  run(f.state->start(f.config(), std::nullopt, true));
  // The capture dies on its own time, after start has returned, so the test polls until the label
  // differs from the normal one.
  ASSERT_TRUE(wait_until([&] { return f.state->status().active_capture_label != "Entire Screen (Primary)"; }));
  const ReplayStatus s = f.state->status();
  EXPECT_TRUE(s.running);  // what was buffered before stays saveable
  EXPECT_EQ(s.active_capture_label, "Entire Screen (Primary) (capture stopped)");
  // The status shows the stop a moment before the event goes out.
  auto errors = [&] {
    std::vector<std::string> found;
    for (const auto& e : f.shell->events())
      if (e.name == "replay-error") found.push_back(e.payload_json);
    return found;
  };
  ASSERT_TRUE(wait_until([&] { return !errors().empty(); }));
  run(f.state->stop());
  // Comparing the whole list after the stop also catches a second report, which the wait for a
  // non-empty list would let through. The payload is a JSON string, hence the inner quotes.
  EXPECT_EQ(errors(), std::vector<std::string>{R"("WGC capture error: The captured window was closed.")"});
}

TEST(ReplayManager, ValidationComesFirstAndKeepsTheClipProfile) {
  // The rows sit on both sides of each limit: 4 and 51 Mbps fail while 5 and 50 pass, 29 and 181 s
  // fail while 30 and 180 pass, so the ranges include their ends. The title of three spaces is not
  // empty here, so it does become a window target, and validation then treats it as empty.
  struct Case {
    std::uint32_t bitrate;
    std::uint64_t buffer;
    std::string title;  // empty: the primary monitor
    std::string error;  // "" when accepted
  };
  const Case cases[] = {
      {4, 60, "", "Invalid bitrate 4 Mbps: must be between 5 and 50 Mbps"},
      {51, 60, "", "Invalid bitrate 51 Mbps: must be between 5 and 50 Mbps"},
      {20, 29, "", "Invalid buffer duration 29s: must be between 30 and 180 seconds"},
      {20, 181, "", "Invalid buffer duration 181s: must be between 30 and 180 seconds"},
      {20, 60, "   ", "Capture target not found: Window title cannot be empty"},
      {5, 30, "", ""},
      {50, 180, "", ""},
  };
  for (const Case& c : cases) {
    core::ReplayConfig config;
    config.bitrate_mbps = c.bitrate;
    config.buffer_duration_secs = c.buffer;
    if (!c.title.empty()) config.target.kind = core::CaptureTarget::WindowByTitle{c.title};
    // The lambda tells whether the config was accepted, and that must match an empty error text.
    // Checking the text in the catch alone would let a bad config pass unnoticed if nothing were
    // thrown.
    EXPECT_EQ(c.error.empty(), [&] {
      try {
        validate_config(config);
        return true;
      } catch (const ReplayError& e) {
        EXPECT_EQ(e.text(), c.error);
        return false;
      }
    }());
  }
  ReplayEngineFixture f;
  core::ReplayConfig bad = f.config();
  bad.bitrate_mbps = 4;
  EXPECT_EQ(error_of(f.state->start(bad, std::nullopt, true)), "Invalid bitrate 4 Mbps: must be between 5 and 50 Mbps");
  // A rejected config is neither stored nor acted on: the profile is still the default and no
  // capture was started.
  EXPECT_EQ(f.state->clip_profile(), core::ReplayConfig{});
  EXPECT_EQ(f.parts->stats().captures_started, 0);
}

TEST(ReplayManager, SecondStartFailsButRemembersItsConfiguration) {
  ReplayEngineFixture f;
  run(f.state->start(f.config(), std::nullopt, true));
  core::ReplayConfig other = f.config("elsewhere");
  other.bitrate_mbps = 30;
  EXPECT_EQ(error_of(f.state->start(other, std::nullopt, true)), "Replay engine is already running");
  // The refusal does not undo the storing. Only a config that fails validation leaves the profile
  // alone, as the test before this one shows.
  EXPECT_EQ(f.state->clip_profile(), other);
  run(f.state->stop());
  EXPECT_EQ(error_of(f.state->stop()), "Replay engine is not running");
}

TEST(ReplayManager, FailedStartsLeaveNothingRunning) {
  struct Case {
    fake::FakeMediaScript script;
    std::string error;
  };
  fake::FakeMediaScript fail, drop, never, capture;
  fail.ready = Ready::Fail;
  drop.ready = Ready::DropReply;
  // For this script the fixture cuts the ready time-out to 500 ms, so the case ends in about half
  // a second.
  never.ready = Ready::NeverAnswer;
  capture.capture_error = ReplayError::target_not_found("Primary monitor: none");
  const Case cases[] = {
      {fail, "No hardware encoder (NVENC or AMF) is available. Software fallback (x264) is strictly disabled."},
      {drop, "Hardware encoder initialization failed: Encoder initialization channel dropped"},
      {never, "Hardware encoder initialization failed: Timed out waiting for WGC D3D11 device & hardware encoder init"},
      {capture, "Capture target not found: Primary monitor: none"},
  };
  for (const Case& c : cases) {
    ReplayEngineFixture f(c.script);
    EXPECT_EQ(error_of(f.state->start(f.config(), std::nullopt, false)), c.error);
    EXPECT_FALSE(f.state->status().running);
    // The workers may still be winding down when start reports its error, so the counts are
    // polled. All three must reach zero, or a failed start has left a part running.
    EXPECT_TRUE(wait_until([&] {
      auto& s = f.parts->stats();
      return s.captures_running == 0 && s.audio_running == 0 && s.encoders_running == 0;
    })) << c.error;
  }
}

// Start, stop and update_config never overlap: a stop during a start's wait finds the engine
// started, and overlapping starts build one pipeline.
TEST(ReplayManager, LifecycleCallsAreSerialised) {
  ReplayEngineFixture f;
  // std::launch::async gives each start its own thread; a deferred task would run only at get(),
  // and the two could never overlap.
  auto first = std::async(std::launch::async, [&] { return error_of(f.state->start(f.config(), std::nullopt, true)); });
  auto second = std::async(std::launch::async, [&] { return error_of(f.state->start(f.config(), std::nullopt, true)); });
  const std::string a = first.get(), b = second.get();
  // Either call may win, so the test asks only that exactly one has no error. The single running
  // capture then shows that the loser built nothing.
  EXPECT_EQ((a.empty() ? 1 : 0) + (b.empty() ? 1 : 0), 1) << a << " / " << b;
  EXPECT_EQ(f.parts->stats().captures_running, 1);

  run(f.state->stop());
  auto start = std::async(std::launch::async, [&] { return error_of(f.state->start(f.config(), std::nullopt, true)); });
  // The pause makes it likely that the stop lands within the start, but does not fix the order, so
  // both outcomes are handled below.
  std::this_thread::sleep_for(1ms);
  const std::string stop_error = error_of(f.state->stop());
  EXPECT_EQ(start.get(), "");
  if (stop_error.empty()) {
    EXPECT_FALSE(f.state->status().running) << "the stop came after the start and stopped it";
  } else {
    EXPECT_EQ(stop_error, "Replay engine is not running") << "the stop came first";
    // Here the start finished after the refused stop and the engine is up, so it needs its own
    // stop before the counts below can fall to zero.
    run(f.state->stop());
  }
  EXPECT_TRUE(wait_until([&] { return f.parts->stats().captures_running == 0 && f.parts->stats().encoders_running == 0; }));
}

// A worker that never acknowledges Stop is given up on after the bounded wait and ends once
// its command channel closes; an unbounded wait would hang here.
TEST(ReplayManager, StopDoesNotWaitForeverForTheWorker) {
  fake::FakeMediaScript deaf = ReplayEngineFixture::fast_script();
  // This flag also makes the fixture shorten the wait for the acknowledgement to 300 ms.
  deaf.ignore_stop = true;
  ReplayEngineFixture f(deaf);
  run(f.state->start(f.config(), std::nullopt, false));
  run(f.state->stop());
  EXPECT_FALSE(f.state->status().running);
  // The state already reads as stopped while the abandoned worker may still be alive, so its end
  // is polled separately.
  EXPECT_TRUE(wait_until([&] { return f.parts->stats().encoders_running == 0; }));
}

TEST(ReplayManager, UpdateConfigAppliesOnlyWhatChanged) {
  ReplayEngineFixture f;
  EXPECT_EQ(error_of(f.state->update_config(f.config("x"), true)), "Replay engine is not running");
  EXPECT_EQ(f.state->clip_profile(), f.config("x")) << "remembered even when stopped";

  run(f.state->start(f.config(), std::nullopt, true));
  auto& stats = f.parts->stats();
  // The start has published already, so later checks compare against this count and not against
  // zero.
  const std::size_t published = f.activities.size();

  run(f.state->update_config(f.config("other_folder"), true));  // folder only
  // One sum covers both counters, since neither goes below zero. The published activity carries no
  // folder, so there is nothing new to send either.
  EXPECT_EQ(stats.reconfigures + stats.audio_settings_applied, 0);
  EXPECT_EQ(f.activities.size(), published);

  core::ReplayConfig quieter = f.config("other_folder");
  quieter.audio.mic_enabled = false;
  run(f.state->update_config(quieter, true));
  EXPECT_EQ(stats.audio_settings_applied, 1);

  // Each config is copied from the one in force, so a step differs in a single setting and the
  // counters can be tied to it.
  core::ReplayConfig sharper = quieter;
  sharper.bitrate_mbps = 40;
  run(f.state->update_config(sharper, true));
  EXPECT_EQ(f.activities.size(), published + 1) << "a video change is published";
  // Still the first capture: a new bitrate is applied to the running engine without a restart.
  EXPECT_EQ(stats.captures_started, 1);

  core::ReplayConfig monitor = sharper;
  monitor.target.kind = core::CaptureTarget::MonitorByIndex{1};
  run(f.state->update_config(monitor, true));
  EXPECT_EQ(stats.captures_started, 2) << "a new target restarts the engine";
  EXPECT_TRUE(f.state->status().running);
  EXPECT_EQ(f.state->current_config(), monitor.target);

  fake::FakeMediaScript failing = ReplayEngineFixture::fast_script();
  failing.reconfigure_error = ReplayError::encoder_init_failed("scripted");
  // The script is swapped before the restart so that the new encoder picks it up. The frame rate
  // change that follows is applied in place and so meets the scripted failure, after which the
  // engine must still be running.
  f.parts->set_script(failing);
  run(f.state->update_config(f.config(), true));  // a new target: restarts with the failing script
  core::ReplayConfig faster = f.config();
  faster.framerate = core::Framerate::Fps60;
  EXPECT_EQ(error_of(f.state->update_config(faster, true)), "Hardware encoder initialization failed: scripted");
  EXPECT_TRUE(f.state->status().running);
  run(f.state->stop());
}

TEST(ReplayManager, RingLength) {
  struct Case {
    std::uint64_t buffer;
    std::vector<std::uint64_t> slots;
    std::uint64_t expected;
  };
  // The ring takes the longer of the buffer and the longest slot: 60 against 30 and 120 gives 120,
  // 150 against 30 gives 150. With no slots, 45 becomes 60, yet 30 with a 10 s slot stays 30, so
  // 60 belongs to the empty list and is no general minimum.
  for (const Case& c : {Case{60, {30, 120}, 120}, Case{150, {30}, 150}, Case{30, {10}, 30}, Case{30, {180}, 180},
                        Case{45, {}, 60}}) {
    core::HotkeySettings hotkeys;
    // Bindings that the settings start with would count as slots too, so they are removed before
    // the case's own are added.
    hotkeys.clip_bindings.clear();
    for (std::uint64_t s : c.slots) hotkeys.clip_bindings.push_back({{}, s});
    EXPECT_EQ(ring_seconds(c.buffer, hotkeys), c.expected) << c.buffer;
  }
}

TEST(ReplayManager, ClipsFolder) {
  core::ReplayConfig config;
  config.output_directory = "relative/clips";
  EXPECT_EQ(resolve_output_dir(config), "relative/clips");
  // A folder that is set is used as given, even a relative one; without it the path is built from
  // USERPROFILE. The variable belongs to the whole process, so it is removed again for the tests
  // that follow.
  config.output_directory.reset();
  ::setenv("USERPROFILE", "/home/someone", 1);
  EXPECT_EQ(resolve_output_dir(config), "/home/someone/Videos/InstantReplays");
  ::unsetenv("USERPROFILE");
}

TEST(ReplayManager, SaveClipCutsTheNewestSecondsAndRemembersThePath) {
  ReplayEngineFixture f;
  EXPECT_EQ(error_of(f.state->save_clip(5)), "Replay engine is not running");
  run(f.state->start(f.config(), std::nullopt, true));
  // Six seconds leave the 3 s clip well short of the whole buffer, which the file size comparison
  // below depends on.
  ASSERT_TRUE(f.wait_for_media(6));
  const auto clip = run(f.state->save_clip(3));
  EXPECT_EQ(clip.parent_path(), f.dir / "clips");
  EXPECT_TRUE(clip.filename().string().starts_with("Clip_3s_")) << clip;
  EXPECT_EQ(f.state->status().last_saved_path, clip.string());
  EXPECT_EQ(f.chimes, 1);
  // Without a length the whole ring is saved, and the name starts with Replay_ and carries no
  // seconds.
  const auto whole = run(f.state->save_clip(std::nullopt));
  EXPECT_TRUE(whole.filename().string().starts_with("Replay_"));
  EXPECT_GT(std::filesystem::file_size(whole), std::filesystem::file_size(clip));
  run(f.state->stop());
}

TEST(ReplayManager, SaveBeforeAnyFrameFails) {
  fake::FakeMediaScript failing = ReplayEngineFixture::fast_script();
  // With no frame encoded the stream headers never arrive, so saving fails in the muxing step
  // although the engine is running.
  failing.fail_encodes = true;
  ReplayEngineFixture f(failing);
  run(f.state->start(f.config(), std::nullopt, true));
  EXPECT_EQ(error_of(f.state->save_clip(30)), "MP4 muxing failed: Encoder SPS/PPS headers not yet available");
  // The encode failure is reported from the background, so the event may come after the failed
  // save.
  ASSERT_TRUE(wait_until([&] { return !f.shell->events().empty(); }));
  EXPECT_EQ(f.shell->events()[0].name, "replay-error");
  EXPECT_EQ(f.shell->events()[0].payload_json, "\"Hardware frame encoding failed: scripted encode failure\"");
  run(f.state->stop());
  EXPECT_EQ(f.chimes, 0);
}

TEST(ReplayManager, RecordingOnAStoppedEngineStartsAndStopsIt) {
  ReplayEngineFixture f;
  EXPECT_EQ(error_of(f.state->stop_recording()), "Replay engine is not running");
  run(f.state->start_recording(f.config("recordings")));
  EXPECT_TRUE(f.state->status().recording_active);
  EXPECT_EQ(f.state->record_profile(), f.config("recordings"));
  EXPECT_TRUE(f.activities.back().recording);
  ASSERT_TRUE(f.wait_for_media(2));
  const auto path = run(f.state->stop_recording());
  EXPECT_EQ(path.parent_path(), f.dir / "recordings");
  EXPECT_TRUE(path.filename().string().starts_with("Recording_"));
  // The recording started the engine, so ending it stops the engine too; one that ran before is
  // kept, as the next test shows.
  EXPECT_FALSE(f.state->status().running);
  EXPECT_EQ(f.chimes, 0) << "recordings play no chime";
}

TEST(ReplayManager, RecordingOnARunningEngineRestoresIt) {
  ReplayEngineFixture f;
  run(f.state->start(f.config(), std::nullopt, true));
  auto& stats = f.parts->stats();
  // The same ring object is watched to the end, which works only because none of the steps below
  // restarts the engine.
  const auto ring = f.parts->ring();
  const std::uint64_t own_length = ring->max_duration_us();
  // If the ring were at 180 s already, neither its growth during a recording nor its return
  // afterwards could be seen.
  ASSERT_LT(own_length, 180'000'000u);

  run(f.state->start_recording(f.config()));  // same settings: left alone, ring at 180 s
  EXPECT_EQ(stats.reconfigures, 0);
  EXPECT_EQ(ring->max_duration_us(), 180'000'000u);
  ASSERT_TRUE(f.wait_for_media(1));
  run(f.state->stop_recording());
  EXPECT_TRUE(f.state->status().running);
  EXPECT_EQ(ring->max_duration_us(), own_length) << "the ring is back to its own length";

  core::ReplayConfig sharper = f.config();
  sharper.bitrate_mbps = 45;
  run(f.state->start_recording(sharper));
  EXPECT_EQ(stats.reconfigures, 1);
  EXPECT_EQ(stats.encoder_bitrate_mbps, 45u);
  EXPECT_EQ(ring->max_duration_us(), 180'000'000u);
  ASSERT_TRUE(f.wait_for_media(1));
  run(f.state->stop_recording());
  EXPECT_TRUE(f.state->status().running);
  // One reconfigure went to the recording's 45 Mbps and one back.
  EXPECT_EQ(stats.reconfigures, 2);
  EXPECT_EQ(stats.encoder_bitrate_mbps, f.config().bitrate_mbps) << "the encoder is back on the settings before";
  EXPECT_EQ(ring->max_duration_us(), own_length);
  // This checks the engine's own record of its settings, not just the encoder: had it still held
  // the recording's config, the update would have caused a third reconfigure.
  run(f.state->update_config(f.config(), false));  // already restored: nothing to change
  EXPECT_EQ(stats.reconfigures, 2);
  run(f.state->stop());
}

// The way back after a recording can fail (here the old target is gone when the engine restarts
// on it): the recording is still written and named, and the failure is logged, not sent to the
// pages.
TEST(ReplayManager, RecordingWhoseWayBackFailsIsStillSaved) {
  ReplayEngineFixture f;
  run(f.state->start(f.config(), std::nullopt, true));
  core::ReplayConfig second_monitor = f.config("recordings");
  second_monitor.target.kind = core::CaptureTarget::MonitorByIndex{1};
  run(f.state->start_recording(second_monitor));  // another target: the engine restarts on it
  EXPECT_EQ(f.parts->stats().captures_started, 2);
  ASSERT_TRUE(f.wait_for_media(1));

  auto gone = ReplayEngineFixture::fast_script();
  gone.capture_error = ReplayError::target_not_found("Primary monitor: gone");
  // Swapped only once the recording is running, so that the capture in use is untouched and just
  // the restart on the old target fails.
  f.parts->set_script(gone);
  pelko::testing::LogCapture log;
  const auto path = run(f.state->stop_recording());
  EXPECT_EQ(path.parent_path(), f.dir / "recordings");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(f.state->status().last_saved_path, path.string());
  // The counter includes attempts that fail: the start, the restart for the recording, and the way
  // back.
  EXPECT_EQ(f.parts->stats().captures_started, 3) << "the way back was tried";
  EXPECT_FALSE(f.state->status().running);
  EXPECT_EQ(log.count("restoring the engine after a recording failed: Capture target not found: Primary monitor: gone"), 1);
  for (const auto& e : f.shell->events()) EXPECT_NE(e.name, "replay-error") << e.payload_json;
}

// A recording whose file cannot be made fails at its start, and the engine is as it was: an
// engine it started is stopped again, one it changed has its settings back.
TEST(ReplayManager, RecordingIntoAFolderThatCannotBeMadeFailsAtItsStartAndChangesNothing) {
  ReplayEngineFixture f;
  const auto blocker = f.dir / "file";
  // The temporary stream closes at the end of the statement, leaving a plain file where the output
  // path needs a folder, so creating the folder beneath it fails.
  std::ofstream(blocker) << "x";
  core::ReplayConfig broken = f.config();
  broken.output_directory = blocker / "clips";
  // The changed bitrate gives the second half of the test a setting that has to be put back.
  broken.bitrate_mbps = 45;
  const std::string expected = "MP4 muxing failed: Failed to create output dir: Not a directory";

  EXPECT_EQ(error_of(f.state->start_recording(broken)), expected);
  EXPECT_FALSE(f.state->status().running) << "the engine it started is stopped again";

  run(f.state->start(f.config(), std::nullopt, true));
  EXPECT_EQ(error_of(f.state->start_recording(broken)), expected);
  EXPECT_TRUE(f.state->status().running);
  EXPECT_FALSE(f.state->status().recording_active);
  EXPECT_EQ(f.parts->stats().encoder_bitrate_mbps, f.config().bitrate_mbps) << "the settings before are back";
  // The config asks for 30 s, but the 120 s slot is longer and wins, giving 120,000,000 µs.
  EXPECT_EQ(f.parts->ring()->max_duration_us(), 120'000'000u) << "the ring has its own length (the 120 s slot)";
  run(f.state->stop());
}

// Stopping the engine (as quitting does) finishes a running recording in its file first.
TEST(ReplayManager, StopFinishesARunningRecordingFirst) {
  ReplayEngineFixture f;
  run(f.state->start_recording(f.config("recordings")));
  ASSERT_TRUE(f.wait_for_media(1));
  run(f.state->stop());
  EXPECT_FALSE(f.state->status().running);
  const auto saved = f.state->status().last_saved_path;
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(std::filesystem::path(*saved).filename().string().starts_with("Recording_"));
  EXPECT_EQ(std::filesystem::path(*saved).parent_path(), f.dir / "recordings");
  // The iterator lists dot files as well, so a leftover working file would make this 2.
  const auto entries = std::distance(std::filesystem::directory_iterator(f.dir / "recordings"), {});
  EXPECT_EQ(entries, 1) << "nothing hidden is left beside it";
}

TEST(ReplayManager, ActivityText) {
  struct Case {
    std::string encoder;
    std::string label;
    core::Framerate rate;
    std::string specs;
    std::optional<std::string> game;
  };
  // The encoder name is matched by case: "NVIDIA NVENC H.264" gives NVENC, but "nvenc" falls back
  // to GPU. A label starting with "Active Game: " supplies the game itself, even when nothing
  // follows, so the third row gives "" and not the foreground game; the other labels use the
  // foreground game.
  const Case cases[] = {
      {"NVIDIA NVENC H.264", "Entire Screen (Primary)", core::Framerate::Fps30, "1080p \u2022 30 FPS \u2022 NVENC",
       "Foreground"},
      {"AMD AMF", "Active Game: Valorant", core::Framerate::Fps60, "1080p \u2022 60 FPS \u2022 AMF", "Valorant"},
      {"Something", "Active Game: ", core::Framerate::Fps120, "1080p \u2022 120 FPS \u2022 GPU", ""},
      {"nvenc", "Active Game (Waiting for game\u2026)", core::Framerate::Fps30, "1080p \u2022 30 FPS \u2022 GPU",
       "Foreground"},
  };
  for (const Case& c : cases) {
    fake::FakeMediaScript script = ReplayEngineFixture::fast_script();
    script.encoder_name = c.encoder;
    script.capture_label = c.label;
    // Declared before state and so destroyed after it, because the callback holds a reference to
    // it.
    std::vector<ReplayActivity> seen;
    ReplayServices services;
    services.parts = std::make_shared<fake::FakeEngineParts>(script);
    services.set_replay_mode = [&](const ReplayActivity& a) { seen.push_back(a); };
    services.foreground_game = [] { return std::optional<std::string>("Foreground"); };
    InstantReplayState state({}, std::move(services));
    core::ReplayConfig config;
    config.framerate = c.rate;
    run(state.start(config, std::nullopt, false));
    run(state.stop());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (ReplayActivity{true, false, c.game, c.specs})) << c.label;
    EXPECT_EQ(seen[1], ReplayActivity{}) << "idle after the stop";
  }
}

TEST(ReplayManager, ProfilesStoreOnlyValidConfigsButApplyAudioLive) {
  ReplayEngineFixture f;
  core::ReplayConfig clip = f.config();
  clip.bitrate_mbps = 4;
  clip.audio.desktop_enabled = false;
  core::ReplayConfig record = f.config("rec");
  f.state->set_profile_configs(clip, record);
  EXPECT_EQ(f.state->clip_profile(), core::ReplayConfig{});
  // The two profiles are judged separately: the clip's bad bitrate does not keep the valid record
  // config from being stored.
  EXPECT_EQ(f.state->record_profile(), record);

  run(f.state->start(f.config(), std::nullopt, false));
  f.state->set_profile_configs(clip, record);
  // The record config has the same audio as the running engine, so the one change applied must be
  // the clip's muted desktop sound, taken although its bitrate kept that config from being stored.
  EXPECT_EQ(f.parts->stats().audio_settings_applied, 1);
  f.state->set_profile_configs(clip, record);
  EXPECT_EQ(f.parts->stats().audio_settings_applied, 1) << "equal audio settings change nothing";
  run(f.state->stop());
}

}  // namespace
}  // namespace pelko::replay
