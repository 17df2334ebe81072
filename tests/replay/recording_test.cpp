// Continuous recordings on the scripted media parts (media time ten times the wall clock): they
// go to disk as they are made, so they hold everything from their start whatever the ring holds
// and whatever settings are applied meanwhile, and a file cut at any moment reads up to its last
// whole fragment and is finished at the next start. ffprobe and our own reader read the files.
#include "replay/recording/recording.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "media/mp4/reader.h"
#include "media_probe.h"
#include "replay/clip_writer.h"
#include "replay/recording/recording_recovery.h"
#include "replay_engine_fixture.h"

namespace pelko::replay {
namespace {

namespace fs = std::filesystem;
namespace mp4 = media::mp4;
using testing::error_of;
using testing::ReplayEngineFixture;
using testing::run;
using testing::wait_until;
using namespace std::chrono_literals;

constexpr double kFrameSecs = 1.0 / 30;

struct ReadBack {
  double ffprobe_seconds = 0;  // the video stream's
  double reader_seconds = 0;   // the movie header's, in our reader
  std::uint32_t frames = 0;    // video samples, in our reader
  bool fragmented = false;
  bool cut_short = false;
};

ReadBack read_back(const fs::path& file) {
  ReadBack r;
  r.ffprobe_seconds = pelko::testing::video_seconds(file);
  mp4::FileSource source(file);
  const mp4::Movie movie = mp4::read_movie(source);
  r.reader_seconds = static_cast<double>(movie.duration) / movie.timescale;
  if (const mp4::Track* video = movie.first_track("vide")) r.frames = video->sample_count;
  r.fragmented = movie.fragmented;
  r.cut_short = movie.cut_short;
  return r;
}

// Decodes the first `frames` pictures: no error and no complaint.
bool decodes_cleanly_up_to(const fs::path& file, std::uint32_t frames) {
  int code = -1;
  const std::string complaints = pelko::testing::run_capture(
      {"sh", "-c", "ffmpeg -nostdin -v error -xerror -i \"$1\" -map 0:v -frames:v \"$2\" -f null - 2>&1", "sh",
       file.string(), std::to_string(frames)},
      &code);
  if (!complaints.empty()) std::fprintf(stderr, "%s", complaints.c_str());
  return code == 0 && complaints.empty();
}

// The newest media time the ring holds, in seconds.
double newest_seconds(ReplayEngineFixture& f) { return static_cast<double>(f.parts->ring()->newest_end_us()) / 1e6; }

std::optional<fs::path> hidden_recording(const fs::path& folder) {
  for (const auto& path : pelko::testing::files_in(folder))
    if (recording_file_time(path.filename().string())) return path;
  return std::nullopt;
}

// A recording started on a stopped engine holds everything from the engine's first frame to the
// moment it is stopped: its file is as long as the media recorded, to within a group of pictures,
// though the ring held only the last 5 seconds of it.
TEST(Recording, LongerThanTheRingHoldsAllOfIt) {
  ReplayEngineFixture f(ReplayEngineFixture::fast_script(), [](ReplayServices& s) { s.recording_ring_seconds = 5; });
  run(f.state->start_recording(f.config("recordings")));
  ASSERT_TRUE(wait_until([&] { return f.parts->ring() && newest_seconds(f) >= 14; }));
  EXPECT_LE(f.state->status().buffered_duration_secs, 6.1) << "the ring holds only its own length";
  const double recorded = newest_seconds(f);
  const fs::path file = run(f.state->stop_recording());

  const ReadBack r = read_back(file);
  std::printf("recorded %.2f s; ffprobe %.3f s, our reader %.3f s, %u frames\n", recorded, r.ffprobe_seconds,
              r.reader_seconds, r.frames);
  EXPECT_FALSE(r.fragmented) << "a finished recording is a plain MP4";
  for (double seconds : {r.ffprobe_seconds, r.reader_seconds}) {
    EXPECT_GE(seconds, recorded - 2 * kFrameSecs);
    EXPECT_LE(seconds, recorded + 1.0) << "at most a group of pictures more (the frames that came during the stop)";
  }
  EXPECT_TRUE(pelko::testing::decodes_cleanly(file));
}

// Settings applied while a recording runs wait for its end: nothing of the running picture
// changes, the ring is not emptied, and the file holds every second. Then the engine takes them.
TEST(Recording, SettingsAppliedDuringItWaitForItsEndAndLoseNothing) {
  struct Case {
    const char* name;
    std::function<void(core::ReplayConfig&)> change;
    int reconfigures_after;  // of the encoder, once the recording ended
    int captures_after;      // captures started in all
    int sound_applied;       // sound settings applied at once
  };
  const Case cases[] = {
      {"720p", [](core::ReplayConfig& c) { c.resolution = core::Resolution::P720; }, 1, 1, 0},
      {"60 fps", [](core::ReplayConfig& c) { c.framerate = core::Framerate::Fps60; }, 1, 1, 0},
      {"another monitor", [](core::ReplayConfig& c) { c.target.kind = core::CaptureTarget::MonitorByIndex{1}; }, 0, 2, 0},
      {"the desktop quieter", [](core::ReplayConfig& c) { c.audio.desktop_volume = 0.5; }, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayEngineFixture f;
    auto& stats = f.parts->stats();
    run(f.state->start(f.config(), std::nullopt, true));
    ASSERT_TRUE(f.wait_for_media(2));
    run(f.state->start_recording(f.config()));
    const double from = newest_seconds(f);
    ASSERT_TRUE(wait_until([&] { return newest_seconds(f) >= from + 4; }));

    core::ReplayConfig changed = f.config();
    c.change(changed);
    run(f.state->update_config(changed, true));  // as the page's Apply sends it
    EXPECT_EQ(stats.reconfigures, 0);
    EXPECT_EQ(stats.captures_started, 1);
    EXPECT_EQ(stats.audio_settings_applied, c.sound_applied) << "sound settings apply at once";
    EXPECT_EQ(f.state->clip_profile(), changed);
    EXPECT_TRUE(f.state->status().recording_active);
    ASSERT_TRUE(wait_until([&] { return newest_seconds(f) >= from + 8; }));
    const double until = newest_seconds(f);
    const fs::path file = run(f.state->stop_recording());

    const ReadBack r = read_back(file);
    std::printf("%s: recorded %.2f s from %.2f s; file %.3f s (ffprobe), %.3f s (reader)\n", c.name, until - from, from,
                r.ffprobe_seconds, r.reader_seconds);
    for (double seconds : {r.ffprobe_seconds, r.reader_seconds}) {
      EXPECT_GE(seconds, until - from - 2 * kFrameSecs);
      EXPECT_LE(seconds, until - from + 1.0 + 1.0) << "the group holding the start, and the frames of the stop";
    }
    EXPECT_TRUE(pelko::testing::decodes_cleanly(file));
    EXPECT_EQ(stats.reconfigures, c.reconfigures_after) << "the engine takes the new settings after the recording";
    EXPECT_EQ(stats.captures_started, c.captures_after);
    EXPECT_TRUE(f.state->status().running);
    run(f.state->stop());
  }
}

// The hidden file, cut at moments of a running recording (as a crash or a power cut leaves it):
// ffprobe and our reader read it up to its last whole fragment, and recovery at the next start
// finishes it in place under the name the recording would have had.
TEST(Recording, AFileCutMidRecordingReadsUpToItsLastWholeFragmentAndIsRecovered) {
  ReplayEngineFixture f;
  run(f.state->start_recording(f.config("recordings")));
  ASSERT_TRUE(wait_until([&] { return f.parts->ring() && newest_seconds(f) >= 6; }));
  const std::optional<fs::path> hidden = hidden_recording(f.dir / "recordings");
  ASSERT_TRUE(hidden) << "the recording is on disk while it runs";
  EXPECT_TRUE(is_running_recording(*hidden));
  const fs::path taken = f.dir / "taken.mp4";
  fs::copy_file(*hidden, taken);
  run(f.state->stop_recording());

  // The fragments of the copy: where each starts and where its media data ends.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fragments;
  {
    const std::string bytes = pelko::testing::first_bytes(taken, fs::file_size(taken));
    auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
      const std::uint32_t size = be32(at);
      const std::string type = bytes.substr(at + 4, 4);
      if (type == "moof") fragments.push_back({at, 0});
      if (type == "mdat" && !fragments.empty()) fragments.back().second = at + size;
      if (size < 8) break;
      at += size;
    }
  }
  ASSERT_GE(fragments.size(), 4u);
  const auto& last = fragments[fragments.size() - 2];  // whole in the copy whatever the copy caught of the next
  const auto& next = fragments.back();

  struct Cut {
    const char* where;
    std::uint64_t size;
    bool torn;
  };
  const Cut cuts[] = {
      {"at the end of a fragment", last.second, false},
      {"inside the next fragment's header", next.first + 20, true},
      {"inside the next fragment's media data", next.first + (next.second - next.first) / 2, true},
  };
  const fs::path whole = f.dir / "whole.mp4";
  fs::copy_file(taken, whole);
  fs::resize_file(whole, last.second);
  const std::uint32_t whole_frames = read_back(whole).frames;
  ASSERT_GT(whole_frames, 3u * 30);

  int n = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.where);
    const fs::path folder = f.dir / ("crash" + std::to_string(++n));
    fs::create_directories(folder);
    const fs::path left = folder / recording_file_name(1'700'000'000'000 + n);
    fs::copy_file(taken, left);
    fs::resize_file(left, cut.size);

    const ReadBack r = read_back(left);
    EXPECT_TRUE(r.fragmented);
    EXPECT_EQ(r.cut_short, cut.torn);
    EXPECT_EQ(r.frames, whole_frames);
    // ffprobe also lists what a torn fragment's header promises; the whole fragments decode.
    const auto packets = pelko::testing::probe_packets(left, "v:0");
    EXPECT_GE(packets.size(), whole_frames) << "ffprobe reads the whole fragments";
    EXPECT_GE(r.ffprobe_seconds, whole_frames * kFrameSecs - kFrameSecs);
    EXPECT_TRUE(decodes_cleanly_up_to(left, whole_frames));

    const std::vector<fs::path> recovered = recover_recordings(folder);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0], folder / finished_recording_name(1'700'000'000'000 + n));
    EXPECT_FALSE(fs::exists(left));
    const ReadBack finished = read_back(recovered[0]);
    EXPECT_FALSE(finished.fragmented);
    EXPECT_EQ(finished.frames, whole_frames);
    EXPECT_NEAR(finished.ffprobe_seconds, whole_frames * kFrameSecs, 2 * kFrameSecs);
    EXPECT_TRUE(pelko::testing::decodes_cleanly(recovered[0]));
  }
}

// Recovery takes only hidden recordings, never one this process is writing, and leaves a file
// without a whole fragment where it is.
TEST(Recording, RecoveryLeavesWhatItCannotFinishAndTheRunningRecordingAlone) {
  ReplayEngineFixture f;
  const fs::path folder = f.dir / "recordings";
  fs::create_directories(folder);
  std::ofstream(folder / recording_file_name(1'700'000'000'001)) << "not a recording";
  std::ofstream(folder / "Recording_1700000000002.mp4") << "a finished one";
  std::ofstream(folder / ".Recording_1700000000003.mp4.partial") << "a clip save's temporary";
  run(f.state->start_recording(f.config("recordings")));
  ASSERT_TRUE(wait_until([&] { return f.parts->ring() && newest_seconds(f) >= 3; }));

  EXPECT_TRUE(recover_recordings(folder).empty());
  EXPECT_TRUE(fs::exists(folder / recording_file_name(1'700'000'000'001)));
  EXPECT_TRUE(hidden_recording(folder).has_value());
  const fs::path file = run(f.state->stop_recording());
  EXPECT_GE(read_back(file).frames, 2u * 30) << "the running recording was not touched";
  EXPECT_EQ(pelko::testing::files_in(folder).size(), 4u);
}

// A file a crash left: the hidden file of a recording, copied while it ran.
fs::path crashed_recording(ReplayEngineFixture& f, const fs::path& into, std::uint64_t unix_ms) {
  run(f.state->start_recording(f.config("crashing")));
  EXPECT_TRUE(wait_until([&] { return f.parts->ring() && newest_seconds(f) >= 4; }));
  const std::optional<fs::path> hidden = hidden_recording(f.dir / "crashing");
  fs::create_directories(into);
  const fs::path left = into / recording_file_name(unix_ms);
  if (hidden) fs::copy_file(*hidden, left);
  run(f.state->stop_recording());
  return left;
}

// The clips folders become known when the page pushes its profiles: then, once per folder in a
// run, what a crash left there is finished under its final name (the next free one), and the
// pages hear of each file.
TEST(Recording, ProfilesPushedAtStartRecoverEachFolderOnce) {
  ReplayEngineFixture f;
  const fs::path folder = f.dir / "clips";
  const fs::path left = crashed_recording(f, folder, 1'700'000'000'000);
  ASSERT_TRUE(fs::exists(left));
  std::ofstream(folder / finished_recording_name(1'700'000'000'000)) << "a file of that name already";

  f.state->set_profile_configs(f.config("clips"), f.config("clips"));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(left); }));
  const fs::path finished = folder / finished_recording_name(1'700'000'000'000, 2);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : f.shell->events())
      if (e.name == "recording-recovered") return true;
    return false;
  }));
  std::vector<std::string> told;
  for (const auto& e : f.shell->events())
    if (e.name == "recording-recovered") told.push_back(e.payload_json);
  EXPECT_EQ(told, std::vector<std::string>{nlohmann::json(finished.string()).dump()});
  EXPECT_GE(read_back(finished).frames, 3u * 30);
  EXPECT_EQ(pelko::testing::first_bytes(folder / finished_recording_name(1'700'000'000'000), 100),
            "a file of that name already")
      << "never replaced";

  // Pushed again in the same run, the folder is not looked at again.
  const fs::path later = crashed_recording(f, folder, 1'700'000'000'001);
  f.state->set_profile_configs(f.config("clips"), f.config("clips"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fs::exists(later));
}

// A writer that cannot keep up (here each fragment takes 200 ms for a second of media pushed as
// fast as the engine can) ends the recording instead of holding more and more, and never holds
// the encoder up; what it wrote is finished and named.
TEST(Recording, AWriterThatFallsBehindEndsTheRecordingWithAClearError) {
  pelko::testing::TempDir dir;
  const fake::FixtureMedia media = fake::load_fixture_media();
  RecordingLimits limits;
  limits.max_backlog_us = 5'000'000;
  limits.after_fragment = [] { std::this_thread::sleep_for(200ms); };
  std::mutex mutex;
  std::optional<std::string> told;
  auto recording = Recording::create(dir.path(), 1'700'000'000'000, true, limits, [&](const std::string& text) {
    std::lock_guard lock(mutex);
    told = text;
  });
  RingBuffer ring(30);
  ring.set_codec_headers(media.headers);
  recording->begin(ring.attach(recording));
  const auto pushing = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < 60 * 30; ++i) ring.push_video(media.frame_at(i));  // a minute of media
  EXPECT_LT(std::chrono::steady_clock::now() - pushing, 2s) << "the encoder was held up";
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return told.has_value();
  }));
  const fs::path finished = dir.path() / finished_recording_name(1'700'000'000'000);
  EXPECT_EQ(*told, "Recording stopped: writing to " + dir.path().string() +
                       " could not keep up with the encoder. What was recorded until then is kept in " +
                       finished.string() + ".");
  EXPECT_TRUE(recording->failed());
  EXPECT_GE(read_back(finished).frames, 30u);
  EXPECT_TRUE(pelko::testing::decodes_cleanly(finished));
  const std::string error = [&] {
    try {
      recording->finish(ring.detach(*recording));
      return std::string();
    } catch (const ReplayError& e) {
      return e.text();
    }
  }();
  EXPECT_EQ(error, "MP4 muxing failed: " + *told) << "no saved file is reported";
}

TEST(Recording, Names) {
  EXPECT_EQ(recording_file_name(1'700'000'000'123), ".Recording_1700000000123.mp4.recording");
  EXPECT_EQ(recording_file_name(1'700'000'000'123, 2), ".Recording_1700000000123_2.mp4.recording");
  EXPECT_EQ(finished_recording_name(1'700'000'000'123, 3), "Recording_1700000000123_3.mp4");
  const struct {
    const char* name;
    std::optional<std::uint64_t> time;
  } names[] = {
      {".Recording_1700000000123.mp4.recording", 1'700'000'000'123},
      {".Recording_1700000000123_2.mp4.recording", 1'700'000'000'123},
      {"Recording_1700000000123.mp4.recording", std::nullopt},
      {".Recording_.mp4.recording", std::nullopt},
      {".Recording_12x.mp4.recording", std::nullopt},
      {".Recording_1700000000123_.mp4.recording", std::nullopt},
      {".Recording_1700000000123.mp4.partial", std::nullopt},
      {".Clip_30s_1700000000123.mp4.recording", std::nullopt},
  };
  for (const auto& n : names) EXPECT_EQ(recording_file_time(n.name), n.time) << n.name;
  EXPECT_FALSE(is_save_leftover_name(".Recording_1700000000123.mp4.recording"));
}

}  // namespace
}  // namespace pelko::replay
