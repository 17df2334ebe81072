// The road of a clip on real parts: a private X server and sound server, the application's state
// objects on this computer's capture, encoder and audio pipeline, a stand-in game that flashes
// and beeps once a second, at a different point of each second, and chords typed with xdotool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "../replay/media_probe.h"
#include "app/command_table.h"
#include "app/startup.h"
#include "platform/headless_shell.h"
#include "replay/replay_manager.h"
#include "replay/system_parts/system_engine_parts.h"
#include "services.h"
#include "timed_check.h"

namespace pelko {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::run_capture;

constexpr int kClipSecs = 30;
constexpr double kFrameSecs = 1.0 / 30;

void xdotool_key(std::vector<std::string> keys) {
  keys.insert(keys.begin(), {"xdotool", "key", "--delay", "1"});
  int code = -1;
  run_capture(keys, &code);
  ASSERT_EQ(code, 0);
}

// (time, value) of every frame of one filter's metadata print-out.
std::vector<std::pair<double, double>> metadata_series(const std::filesystem::path& printed) {
  std::vector<std::pair<double, double>> series;
  std::ifstream in(printed);
  double time = 0;
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find("pts_time:"); at != std::string::npos) {
      time = std::stod(line.substr(at + 9));
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      const std::string value = line.substr(eq + 1);
      series.emplace_back(time, value == "-inf" ? -1000.0 : std::stod(value));
    }
  }
  return series;
}

// A rise of a value above a threshold: the time of the first sample above it, and how long
// before that the sample below it was taken.
struct Onset {
  double time;
  double since_previous;
};

// Rises above the threshold (a rise at the very start is no onset).
std::vector<Onset> onsets(const std::vector<std::pair<double, double>>& series, double threshold) {
  std::vector<Onset> found;
  for (std::size_t i = 1; i < series.size(); ++i)
    if (series[i - 1].second <= threshold && series[i].second > threshold)
      found.push_back({series[i].first, series[i].first - series[i - 1].first});
  return found;
}

// Flash onsets (mean luma) and beep onsets (peak level per millisecond) in the clip.
std::pair<std::vector<Onset>, std::vector<Onset>> flashes_and_beeps(const std::filesystem::path& clip,
                                                                    const std::filesystem::path& work) {
  const auto video = work / "luma.txt", audio = work / "peak.txt";
  int code = -1;
  run_capture({"ffmpeg", "-nostdin", "-v", "fatal", "-i", clip.string(), "-vf",
               "signalstats,metadata=mode=print:key=lavfi.signalstats.YAVG:file=" + video.string(), "-af",
               "asetnsamples=n=48,astats=metadata=1:reset=1,"
               "ametadata=mode=print:key=lavfi.astats.Overall.Peak_level:file=" + audio.string(),
               "-f", "null", "-"},
              &code);
  EXPECT_EQ(code, 0);
  return {onsets(metadata_series(video), 128), onsets(metadata_series(audio), -20)};
}

// The beep nearest a flash. The spacing of the beeps differs from one to the next, so a sound
// track shifted by any amount, whole seconds included, puts the nearest beep of most flashes
// tenths of a second away.
const Onset& nearest_beep(const Onset& flash, const std::vector<Onset>& beeps) {
  return *std::min_element(beeps.begin(), beeps.end(), [&](const Onset& a, const Onset& b) {
    return std::abs(flash.time - a.time) < std::abs(flash.time - b.time);
  });
}

// One flash as the stand-in game saw it, in steady-clock seconds: when its beep is heard, when
// it began painting and when the X server had shown it.
struct StandInFlash {
  double heard, painted, shown;
};

std::vector<StandInFlash> read_stand_in_flashes(const std::filesystem::path& printed) {
  std::vector<StandInFlash> flashes;
  std::ifstream in(printed);
  std::string word;
  for (StandInFlash f; in >> word >> f.heard >> f.painted >> f.shown;) flashes.push_back(f);
  return flashes;
}

// The stand-in's flash of each clip beep, or null: the clip's time line is laid on the steady
// clock where most beeps meet one of the stand-in's, which only the right shift does, the
// spacing of the beeps being different each time. Beeps lie at least 0.6 s apart, so a beep
// meets the one within a tenth of a second.
std::vector<const StandInFlash*> stand_in_flashes_of(const std::vector<Onset>& beeps,
                                                     const std::vector<StandInFlash>& stand_in) {
  constexpr double kMeet = 0.1;
  auto meeting = [&](double beep_time, double shift) -> const StandInFlash* {
    for (const StandInFlash& f : stand_in)
      if (std::abs(f.heard - (beep_time + shift)) < kMeet) return &f;
    return nullptr;
  };
  double best_shift = 0;
  std::size_t best_count = 0;
  for (const StandInFlash& f : stand_in) {
    const double shift = f.heard - beeps.front().time;
    const auto count = std::count_if(beeps.begin(), beeps.end(), [&](const Onset& b) { return meeting(b.time, shift); });
    if (static_cast<std::size_t>(count) > best_count) best_count = static_cast<std::size_t>(count), best_shift = shift;
  }
  std::vector<const StandInFlash*> found;
  for (const Onset& b : beeps) found.push_back(meeting(b.time, best_shift));
  return found;
}

class MainRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::shared_x_server();
    testing::shared_pulse_server();
    const int printed = ::open(stand_in_printout().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    client = new ChildProcess({PELKO_FLASH_BEEP_CLIENT, "--print-flashes"}, {}, printed);
    ::close(printed);
    shell = std::make_shared<platform::HeadlessShell>();
    app = platform::AppHandle(shell);
    app::register_state_objects(app, replay::system_engine_parts());
  }
  static void TearDownTestSuite() {
    app::invoke_command(app, "stop_replay_buffer", "");
    delete client;
  }

  static platform::CommandReply call(const std::string& name, const core::OrderedJson& args) {
    return app::invoke_command(app, name, args.dump());
  }
  static std::vector<platform::HeadlessShell::Event> events_named(const std::string& name) {
    std::vector<platform::HeadlessShell::Event> out;
    for (auto& e : shell->events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  static bool wait_for(const std::function<bool()>& done, std::chrono::seconds timeout) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; !done();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  static std::vector<std::filesystem::path> files_starting(const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    for (const auto& f : testing::files_in(dir.path()))
      if (f.filename().string().starts_with(prefix)) out.push_back(f);
    return out;
  }

  static std::filesystem::path stand_in_printout() { return dir.path() / "stand_in_flashes.txt"; }

  static core::ReplayConfig config() {
    core::ReplayConfig c;
    c.resolution = core::Resolution::P720;
    c.framerate = core::Framerate::Fps30;
    c.bitrate_mbps = 10;
    c.buffer_duration_secs = 30;
    c.output_directory = dir.path();
    c.audio.mic_enabled = false;
    return c;
  }

  static inline ChildProcess* client = nullptr;
  static inline std::shared_ptr<platform::HeadlessShell> shell;
  static inline platform::AppHandle app;
  static inline testing::TempDir dir;
};

TEST_F(MainRoad, ClipHotkeySavesOneClipWithFlashesOnTheirBeeps) {
  core::HotkeySettings hotkeys;
  hotkeys.clip_bindings[0].duration_secs = kClipSecs;  // Alt+F10
  ASSERT_EQ(call("update_hotkey_settings", {{"settings", hotkeys}}).text, "null");
  ASSERT_EQ(call("update_profile_configs", {{"clipConfig", config()}, {"recordConfig", config()}}).text, "null");
  auto started = call("start_replay_buffer", {{"config", config()}});
  ASSERT_EQ(started.text, "null") << started.text;
  auto state = app.try_state<replay::InstantReplayState>();
  ASSERT_TRUE(wait_for([&] { return state->status().buffered_duration_secs >= kClipSecs + 1.5; }, 90s));

  xdotool_key({"alt+F10"});
  ASSERT_TRUE(wait_for([] { return !events_named("replay-saved").empty(); }, 20s));
  std::this_thread::sleep_for(500ms);
  const auto saved = events_named("replay-saved");
  ASSERT_EQ(saved.size(), 1u);
  const auto clips = files_starting("Clip_" + std::to_string(kClipSecs) + "s_");
  ASSERT_EQ(clips.size(), 1u);
  const auto clip = clips[0];
  EXPECT_EQ(core::Json::parse(saved[0].payload_json), clip.string());
  EXPECT_TRUE(events_named("replay-error").empty());

  const auto packets = testing::probe_packets(clip, "v:0");
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets[0]["flags"].get<std::string>().front(), 'K');
  EXPECT_EQ(std::stod(packets[0]["pts_time"].get<std::string>()), 0.0);
  // The clip starts at the group of pictures holding the cut, N seconds before its end: within
  // [N, N + 1] s at the full frame rate, whose groups last a second; a loaded machine that
  // delivers fewer frames stretches the groups, so the bound is the first group's end.
  const double duration = std::stod(testing::probe_streams(clip)["format"]["duration"].get<std::string>());
  const double second_keyframe = testing::second_keyframe_seconds(packets, duration);
  EXPECT_GE(duration, kClipSecs);
  const double last_frame = std::stod(packets.back()["pts_time"].get<std::string>());
  EXPECT_LT(last_frame - second_keyframe, kClipSecs) << "last frame at " << last_frame << " s, second keyframe at "
                                                     << second_keyframe << " s";
  EXPECT_TRUE(testing::decodes_cleanly(clip));

  const auto [flashes, beeps] = flashes_and_beeps(clip, dir.path());
  // One of each per second; while the whole test command loads the machine, the capture can
  // stall through a 100 ms flash now and then.
  EXPECT_GE(flashes.size(), std::size_t{kClipSecs * 8 / 10});
  EXPECT_GE(beeps.size(), std::size_t{kClipSecs - 1});
  // Each flash sits on its beep. A flash is seen on the first frame taken after it: never before
  // its beep, and at most a frame later, or where that frame came late or the capture skipped
  // frames, at most the span since the frame before it. kJitter allows for the mixer, which
  // takes a source's sound as it comes within 5 ms of its time so a steady stream is never cut,
  // and for the timing of the sound server. Sound and picture agree to a fraction of a
  // millisecond otherwise: measured beside the sound server's own timing and the stand-in's, the
  // desktop sound was stamped 4.2-4.9 ms early (the sink's latency) and frames a median 3.4 ms
  // late (the grab's length) before their stamps were mended. What is left is the stand-in's: its
  // flash comes up after its beep by however late its thread wakes and the X server paints, a
  // median 1.4-1.6 ms and at worst 49 ms in those runs on a busy machine. It measures that on
  // each flash, and the check takes it out: the flash appeared between the stand-in's painting
  // and the server's having shown it.
  // One flash may still come out 13-20 ms early now and then on a busy machine (the grab begins
  // before the paint yet catches it, the mixer's tolerance), so each flash is only held to lie
  // within a frame and kJitter of its beep that way. What tells a skew is the mean: a flash is
  // seen on the first frame after it, so the offsets spread over one frame and their mean lies
  // half a frame after the beeps (16.6 ms measured). Sound stamped a frame late or early moves
  // the mean a whole frame, far past the 12 ms allowed either way; 30 flashes put the mean's
  // own spread near 2 ms. Flashes after a skipped frame are left out of it: their span is longer.
  constexpr double kJitter = 0.010;
  const auto stand_in = read_stand_in_flashes(stand_in_printout());
  const auto of_beep = stand_in_flashes_of(beeps, stand_in);
  std::size_t timed = 0;
  double sum_timed = 0, latest_stand_in = 0;
  // in seconds: how far a flash came past its frame (past the frame's length, or the span since
  // the frame before, after its beep), and how far before its beep; and those flashes, said
  double worst_late = -1e9, worst_early = -1e9;
  std::string latest, earliest;
  for (const Onset& flash : flashes) {
    const Onset& beep = nearest_beep(flash, beeps);
    const StandInFlash* seen = of_beep[static_cast<std::size_t>(&beep - beeps.data())];
    const double offset = flash.time - beep.time;
    // A beep the stand-in's times do not place excuses no lateness.
    const double painted = seen ? seen->painted - seen->heard : 0, shown = seen ? seen->shown - seen->heard : 0;
    latest_stand_in = std::max(latest_stand_in, shown);
    const double late = offset - shown - std::max(kFrameSecs, flash.since_previous), early = painted - offset;
    const std::string said = "flash at " + std::to_string(flash.time) + " s, " + std::to_string(offset) +
                             " s after its beep, " + std::to_string(flash.since_previous) +
                             " s after the frame before it; the stand-in began painting it " + std::to_string(painted) +
                             " s after the beep and had shown it " + std::to_string(shown) + " s after";
    if (late > worst_late) worst_late = late, latest = said;
    if (early > worst_early) worst_early = early, earliest = said;
    const bool after_gap = flash.since_previous > 1.5 * kFrameSecs;
    if (!after_gap) {
      ++timed;
      sum_timed += offset - painted;
    }
  }
  std::printf("%zu of %zu flashes timed to a frame; the stand-in's own lateness at most %.4f s\n", timed, flashes.size(),
              latest_stand_in);
  // How far a flash may lie past its frame: the program's came 2.8 ms past at worst in earlier
  // rounds; sound stamped a frame early puts them 33.7 ms past.
  // worst of 20 runs alone: <TBD>; the fault: 33.7 ms (the sound stamped a frame early)
  EXPECT_TRUE(testing::timed_check("flash-to-beep: latest flash past its frame", 1000 * worst_late, "ms", 1000 * kJitter))
      << latest;
  // How far a flash may come before its beep: up to 20 ms on a busy machine, the grab beginning
  // before the paint. Sound stamped a frame late puts them 35.6 ms before, too near to tell by a
  // flash (the mean tells it); three frames late, 99.0 ms.
  // worst of 20 runs alone: <TBD>; the fault: 99.0 ms (the sound stamped three frames late; one
  // frame late, 35.6 ms)
  EXPECT_TRUE(testing::timed_check("flash-to-beep: earliest flash before its beep", 1000 * worst_early, "ms",
                                   1000 * (kFrameSecs + kJitter)))
      << earliest;
  ASSERT_GT(timed, 0u);
  const double mean = sum_timed / static_cast<double>(timed);
  std::printf("mean flash-to-beep offset %.4f s (half a frame is %.4f s)\n", mean, kFrameSecs / 2);
  // How far the mean may lie from half a frame: 5.5 ms at worst in earlier rounds (means of 11.2 to
  // 20.8 ms). Sound stamped a frame late or early moved it 32.5 and 35.2 ms: the half frame this
  // check allowed sat just past half of that.
  // worst of 20 runs alone: <TBD>; the fault: 32.5 ms (the sound stamped a frame late; early, 35.2)
  constexpr double kMeanOffMs = 12;
  EXPECT_TRUE(testing::timed_check("flash-to-beep: mean offset off half a frame", 1000 * std::abs(mean - kFrameSecs / 2),
                                   "ms", kMeanOffMs))
      << "the clip's sound and picture are skewed";
  EXPECT_GE(timed, std::size_t{kClipSecs / 2});
}

TEST_F(MainRoad, TwoPressesWithinTheDebounceSaveOnce) {
  const auto before = events_named("replay-saved").size();
  std::this_thread::sleep_for(1s);  // a new second of media, so a second clip would get its own name
  xdotool_key({"alt+F10", "alt+F10"});
  ASSERT_TRUE(wait_for([&] { return events_named("replay-saved").size() > before; }, 20s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(events_named("replay-saved").size(), before + 1);
  EXPECT_EQ(files_starting("Clip_").size(), before + 1);
}

TEST_F(MainRoad, RecordingHotkeyTwiceWritesARecording) {
  std::this_thread::sleep_for(500ms);  // out of the debounce of the last press
  const auto saved_before = events_named("replay-saved").size();
  xdotool_key({"alt+F9"});
  ASSERT_TRUE(wait_for([] { return !events_named("recording-started").empty(); }, 20s));
  EXPECT_EQ(events_named("recording-started")[0].payload_json, "null");
  std::this_thread::sleep_for(3s);
  xdotool_key({"alt+F9"});
  ASSERT_TRUE(wait_for([&] { return events_named("replay-saved").size() > saved_before; }, 20s));
  const auto recordings = files_starting("Recording_");
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_EQ(core::Json::parse(events_named("replay-saved").back().payload_json), recordings[0].string());
  EXPECT_TRUE(testing::decodes_cleanly(recordings[0]));
  EXPECT_TRUE(events_named("replay-error").empty());
}

}  // namespace
}  // namespace pelko
