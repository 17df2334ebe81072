// A recording in the real program (WebKitGTK under WebKitWebDriver, private X server and sound
// server, the real back end) is on disk while it runs: killed with SIGKILL mid-recording, the
// program leaves the file readable up to its last whole fragment, and the next start finishes
// it, says so in a toast naming it, and lists it among the clips. One made from the Record tab is
// listed in the Library's Recordings with its full length, plays, opens in the editor and trims
// without re-encoding. PELKO_TEST_RECORDING_SECONDS sets how long it runs (20 s; 240 s shows a
// recording longer than the replay ring).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "child_process.h"
#include "media_probe.h"
#include "services.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Polls done about every 100 ms and returns true as soon as it holds. The condition is tested
// before the deadline, so one that already holds passes even with a zero timeout, and one that
// turns true during the last sleep still counts. A call to done is not interrupted, so a slow one
// can outlast the timeout.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  for (const auto deadline = SteadyClock::now() + timeout; !done();) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A snapshot of the toasts in the page at this moment. An answer that is not an array counts as no
// toasts, so a polling caller tries again instead of throwing.
std::vector<std::string> toast_texts(RealWindow& window) {
  const json texts = window.run_script(
      "return [...document.querySelectorAll('#toast-area .toast')].map((t) => t.textContent);");
  return texts.is_array() ? texts.get<std::vector<std::string>>() : std::vector<std::string>{};
}

// The whole text of a toast must equal text; a part of it is not enough. A toast that comes and
// goes between two polls is missed.
bool wait_toast(RealWindow& window, const std::string& text, int seconds) {
  return wait_for(
      [&] {
        const auto texts = toast_texts(window);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
      },
      std::chrono::seconds(seconds));
}

// Recordings still being written: both the leading dot and the ".mp4.recording" ending are
// required, so a finished "Recording_....mp4" is not counted.
std::vector<fs::path> hidden_recordings(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& path : files_in(folder)) {
    const std::string name = path.filename().string();
    if (name.starts_with(".Recording_") && name.ends_with(".mp4.recording")) found.push_back(path);
  }
  return found;
}

}  // namespace

// Both runs get the same HOME, which is how the second one comes upon what the first left. The
// length measured between them is the yardstick for the finished clip.
TEST(RealWindowRecording, AKilledProgramsRecordingIsFinishedAtTheNextStart) {
  shared_x_server();
  shared_pulse_server();
  TempDir home;
  const fs::path clips = home / "Videos" / "InstantReplays";
  // With a null output_directory the recording is expected in the clips folder under the temporary
  // HOME. P720 is what the width of 1280 checked at the end rests on.
  const json config = {{"resolution", "P720"},
                       {"framerate", "Fps30"},
                       {"bitrate_mbps", 10},
                       {"buffer_duration_secs", 30},
                       {"preferred_encoder", "AutoHardware"},
                       {"target", {{"type", "PrimaryMonitor"}}},
                       {"output_directory", nullptr},
                       {"audio", {{"mic_enabled", false}}}};

  // Declared outside the block because it outlives the first window, which is destroyed before the
  // second starts on the same home.
  fs::path left;
  {
    RealWindow first(PELKO_BINARY, {}, {"HOME=" + home.path().string()});
    ASSERT_TRUE(first.start()) << first.log();
    ASSERT_TRUE(first.wait_for_mark("pelko:boot-done")) << first.log();
    const json started = first.invoke("start_direct_recording", {{"config", config}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    // Waits for 6.5 s by the program's own count. The check after the kill asks for 4.0 s, so up
    // to 2.5 s may be lost with the fragment still being written.
    ASSERT_TRUE(wait_for(
        [&] {
          const json status = first.invoke("get_replay_status");
          return status["ok"]["recording_elapsed_secs"].get<double>() >= 6.5;
        },
        std::chrono::seconds(30)));
    // Looked up while the program still runs: this path is what the checks after the kill and
    // after the next start go by.
    const auto hidden = hidden_recordings(clips);
    ASSERT_EQ(hidden.size(), 1u) << "the recording is on disk while it runs";
    left = hidden[0];
    // SIGKILL can't be caught, so the program has no chance to close the file. Waiting for its
    // exit makes sure nothing writes to the file any more when it is measured.
    ASSERT_EQ(::kill(first.program_pid(), SIGKILL), 0);
    EXPECT_NE(first.wait_exit(30000), 0);
  }

  // What the kill left reads up to its last whole fragment.
  ASSERT_TRUE(fs::exists(left));
  // Measured before the second start, after which the file is expected to be gone under this name.
  const double cut_seconds = video_seconds(left);
  std::printf("the killed program left %s, %llu bytes, %.2f s\n", left.filename().c_str(),
              static_cast<unsigned long long>(fs::file_size(left)), cut_seconds);
  EXPECT_GE(cut_seconds, 4.0);

  RealWindow second(PELKO_BINARY, {}, {"HOME=" + home.path().string()});
  ASSERT_TRUE(second.start()) << second.log();
  ASSERT_TRUE(second.wait_for_mark("pelko:boot-done")) << second.log();
  // Drops the leading dot and the 10 characters of ".recording": ".Recording_1.mp4.recording" has
  // 26 characters, so 15 are taken from index 1, giving "Recording_1.mp4".
  const std::string name = left.filename().string().substr(1, left.filename().string().size() - 1 - 10);
  ASSERT_EQ(name.substr(0, 10), "Recording_");
  const std::string toast = "Recovered an unfinished recording: " + name;
  EXPECT_TRUE(wait_for(
      [&] {
        const auto texts = toast_texts(second);
        return std::find(texts.begin(), texts.end(), toast) != texts.end();
      },
      std::chrono::seconds(20)))
      << second.log();
  EXPECT_NE(second.log().find("recovered the unfinished recording"), std::string::npos) << second.log();

  const json listing = second.invoke("list_saved_clips", {{"directory", nullptr}});
  const fs::path finished = clips / name;
  // Without this flag a listing that lacks the clip would pass, since the loop's checks run for a
  // matching path alone.
  bool listed = false;
  for (const auto& clip : listing["ok"]["clips"]) {
    if (clip["file_path"] != finished.string()) continue;
    listed = true;
    // Finishing the file must neither lose nor add footage: 0.1 s covers differences in how the
    // length is read.
    EXPECT_NEAR(clip["duration_secs"].get<double>(), cut_seconds, 0.1) << clip.dump();
    EXPECT_EQ(clip["width"], 1280);
  }
  EXPECT_TRUE(listed) << listing.dump(1);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(decodes_cleanly(finished));
  second.end_session();
}

TEST(RealWindowRecording, ARecordingFromTheRecordTabIsListedWholePlaysEditsAndTrims) {
  shared_x_server();
  shared_pulse_server();
  const char* asked = std::getenv("PELKO_TEST_RECORDING_SECONDS");
  // atoi gives 0 for text that is not a number, which the check below refuses. At least 10 s are
  // needed because the trim takes 2 s off either end.
  const int seconds = asked ? std::atoi(asked) : 20;
  ASSERT_GE(seconds, 10);
  TempDir home;
  const fs::path clips = home / "Videos" / "InstantReplays";
  // Something moving on the screen, so that every frame differs.
  ChildProcess player({"ffplay", "-loglevel", "error", "-an", "-fs", "-f", "lavfi", "testsrc2=size=640x360:rate=30"},
                      {"SDL_AUDIODRIVER=dummy"});
  RealWindow window(PELKO_BINARY, {}, {"HOME=" + home.path().string()});
  ASSERT_TRUE(start_signed_in(window, "recording_tester"));

  window.run_script("document.querySelector('.rail-btn[data-tab=\"recorder\"]').click(); return true;");
  ASSERT_TRUE(window.click("#recorder-btn-record"));
  ASSERT_TRUE(wait_toast(window, "Recording started (60 FPS)", 30)) << window.log();
  // The clock starts when the toast is seen, somewhat after the recording began, and stops once
  // the second click returns. The 2 s allowed either way below absorb this.
  const auto started = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ASSERT_TRUE(window.click("#recorder-btn-record"));
  const double recorded = std::chrono::duration<double>(SteadyClock::now() - started).count();
  ASSERT_TRUE(wait_toast(window, "Recording saved to Library", 30)) << window.log();

  // The Library's Recordings: the one recording, with its full length.
  window.run_script("document.querySelector('.rail-btn[data-tab=\"library\"]').click(); return true;");
  ASSERT_TRUE(window.click("#lib-cats .lib-cat[data-cat=\"recordings\"]"));
  ASSERT_TRUE(wait_for([&] { return window.run_script("return document.querySelectorAll('#clip-grid article.clip-card').length;") == 1; },
                       std::chrono::seconds(20)));
  EXPECT_EQ(window.run_script("return document.getElementById('lib-count-recordings').textContent;"), "1");
  const json listing = window.invoke("list_saved_clips", {{"directory", nullptr}});
  // Must stop the test when it fails, as the next line takes the first clip by index.
  ASSERT_EQ(listing["ok"]["clips"].size(), 1u) << listing.dump(1);
  const json& clip = listing["ok"]["clips"][0];
  const fs::path file = clip["file_path"].get<std::string>();
  EXPECT_TRUE(file.filename().string().starts_with("Recording_"));
  std::printf("recorded %.1f s from the Record tab; listed at %.2f s, %dx%d\n", recorded,
              clip["duration_secs"].get<double>(), clip["width"].get<int>(), clip["height"].get<int>());
  // A file that kept just its last part fails here: after a 240 s run it must hold at least 238 s.
  EXPECT_GE(clip["duration_secs"].get<double>(), recorded - 2.0) << "the whole recording, from its start";
  EXPECT_LE(clip["duration_secs"].get<double>(), recorded + 2.0);
  EXPECT_TRUE(hidden_recordings(clips).empty());

  // The player plays it.
  ASSERT_TRUE(window.click(".clip-card .clip-thumb"));
  const std::string played = "return document.getElementById('modal-video').currentTime;";
  ASSERT_TRUE(wait_for([&] { return window.run_script(played).get<double>() > 0.3; }, std::chrono::seconds(20)))
      << window.log();
  // A second, later reading has to move on from this one, which tells playing from a position that
  // merely stands past 0.3 s.
  const double first = window.run_script(played).get<double>();
  EXPECT_TRUE(wait_for([&] { return window.run_script(played).get<double>() > first + 0.3; }, std::chrono::seconds(10)));
  ASSERT_TRUE(window.click("#modal-close"));

  // The editor opens it with its full length.
  ASSERT_TRUE(window.click(".clip-card .clip-edit"));
  EXPECT_EQ(window.run_script("return document.getElementById('ed-clip-name').textContent;"), file.filename().string());
  // Before the metadata is loaded a video's duration is NaN, which JSON can't carry as a number.
  // The script answers 0 until then, and the wait goes on.
  const std::string duration = "const v = document.getElementById('ed-video'); return v.readyState >= 1 ? v.duration : 0;";
  ASSERT_TRUE(wait_for([&] { return window.run_script(duration).get<double>() > 0; }, std::chrono::seconds(20)))
      << window.log();
  EXPECT_NEAR(window.run_script(duration).get<double>(), clip["duration_secs"].get<double>(), 0.5);

  // A lossless trim of its middle.
  const json trimmed = window.invoke("export_trimmed_clip", {{"sourcePath", file.string()},
                                                              {"startSec", 2.0},
                                                              {"endSec", recorded - 2.0},
                                                              {"outputDirectory", nullptr},
                                                              {"projectName", "recording_middle"}});
  ASSERT_TRUE(trimmed.contains("ok")) << trimmed.dump();
  const fs::path cut = trimmed["ok"].get<std::string>();
  const double cut_seconds = video_seconds(cut);
  std::printf("trimmed to %.2f s: %s\n", cut_seconds, cut.filename().c_str());
  // For 20.4 s recorded the trim runs from 2.0 to 18.4, a span of 16.4 s, and 16.3 to 18.5 s are
  // accepted. Without re-encoding, cuts depend on where key frames lie, so the result may be
  // longer than asked but not noticeably shorter.
  const double span = (recorded - 2.0) - 2.0;
  EXPECT_GE(cut_seconds, span - 0.1);
  EXPECT_LE(cut_seconds, span + 2.1) << "at most a group of pictures more at either end";
  EXPECT_TRUE(decodes_cleanly(cut));

  window.run_script("document.getElementById('win-close').click(); return true;");
  EXPECT_EQ(window.wait_exit(30000), 0) << window.log();
}
