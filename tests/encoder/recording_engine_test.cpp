// A recording on this computer's engine (the X capture of a private screen, the encoder worker on
// the stand-in runtimes) keeps every second through what used to empty the ring: the captured
// window changing size, and settings applied from the page. The files are read back by ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "child_process.h"
#include "media_probe.h"
#include "platform/headless_shell.h"
#include "platform/runtime.h"
#include "replay/replay_manager.h"
#include "replay/system_parts/system_engine_parts.h"
#include "services.h"
#include "temp_dir.h"

namespace pelko::replay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWindowTitle = "Pelko Resized Window";

// Returns width and height as one csv line with ffprobe's newline still on it, so an 800x600 file
// gives "800,600\n" and comparisons must include the newline.
std::string video_shape(const fs::path& file) {
  return pelko::testing::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height", "-of", "csv=p=0", file.string()});
}

class RecordingEngine : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so the private screen exists before a window is
  // opened or captured on it.
  static void SetUpTestSuite() { pelko::testing::shared_x_server(); }

  // Each call builds a fresh copy, so a case can alter one field and leave the rest as recorded.
  // The 30 s buffer is far longer than the roughly 8 s each case records, so age alone removes
  // nothing from the ring and a short buffered duration means that something emptied it.
  core::ReplayConfig config() const {
    core::ReplayConfig c;
    c.resolution = core::Resolution::Native;
    c.framerate = core::Framerate::Fps30;
    c.bitrate_mbps = 10;
    c.buffer_duration_secs = 30;
    c.target.kind = core::CaptureTarget::WindowByTitle{kWindowTitle};
    c.output_directory = folder.path();
    c.audio.desktop_enabled = false;
    c.audio.mic_enabled = false;
    return c;
  }

  pelko::testing::TempDir folder;
};

// Seconds of wall time, the capture's time base.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(RecordingEngine, KeepsEverySecondThroughAResizeAndAppliedSettings) {
  struct Case {
    const char* name;
    // Done 4 s into the recording.
    std::function<void(InstantReplayState&, const core::ReplayConfig&)> change;
  };
  const Case cases[] = {
      {"the window grows",
       [](InstantReplayState&, const core::ReplayConfig&) {
         // Starts at -1 so that an exit code which was never filled in cannot pass for success.
         // The ASSERT leaves only this lambda, so the rest of the case still runs after a failure
         // here.
         int code = -1;
         pelko::testing::run_capture({"xdotool", "search", "--name", kWindowTitle, "windowsize", "1024", "768"}, &code);
         ASSERT_EQ(code, 0);
         // The size is read back from the window, since the case means nothing if the window did
         // not really grow.
         const std::string geometry = pelko::testing::run_capture(
             {"xdotool", "search", "--name", kWindowTitle, "getwindowgeometry"});
         EXPECT_NE(geometry.find("Geometry: 1024x768"), std::string::npos) << geometry;
       }},
      {"720p applied",
       [](InstantReplayState& state, core::ReplayConfig c) {
         // The lambda takes the configuration by value, so this edits a private copy. It is the
         // only field that differs from what the recording started with.
         c.resolution = core::Resolution::P720;
         platform::block_on(state.update_config(c, true));
       }},
      {"60 fps applied",
       [](InstantReplayState& state, core::ReplayConfig c) {
         c.framerate = core::Framerate::Fps60;
         platform::block_on(state.update_config(c, true));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelko::testing::ChildProcess window(
        {PELKO_STAND_IN_GAME, "--title", kWindowTitle, "--colour", "#2060c0", "--geometry", "800x600+40+40"});
    // The capture looks the window up by title, so the window has to exist before the recording
    // starts.
    std::this_thread::sleep_for(1s);  // mapped
    auto shell = std::make_shared<platform::HeadlessShell>();
    ReplayServices services;
    services.parts = system_engine_parts();
    InstantReplayState state(platform::AppHandle(shell), std::move(services));

    platform::block_on(state.start_recording(config()));
    // Read after the start has returned, so the file may begin slightly before this moment. The
    // upper bound on its length leaves half a second for that.
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4s);
    c.change(state, config());
    std::this_thread::sleep_for(4s);
    const auto status = state.status();
    // Taken before the stop, so the time spent finishing the file does not count as recorded time.
    const double recorded = seconds_since(started);
    // With about 8 s recorded, at least 6.5 s must be buffered. A ring emptied by the change at 4
    // s would hold only about 4 s and fail.
    EXPECT_GE(status.buffered_duration_secs, recorded - 1.5) << "the ring was not emptied";
    const fs::path file = platform::block_on(state.stop_recording());

    const double length = pelko::testing::video_seconds(file);
    std::printf("%s: %.2f s recorded, the file lasts %.3f s, %s", c.name, recorded, length,
                video_shape(file).c_str());
    EXPECT_GE(length, recorded - 1.0) << "from the first frame (the engine starts with the recording) on";
    EXPECT_LE(length, recorded + 0.5);
    // The starting size is expected in all three cases, even after the window has grown to
    // 1024x768 or 720p has been applied, because a change must not alter the picture size in
    // mid-file.
    EXPECT_EQ(video_shape(file), "800,600\n") << "one picture size from start to end";
    EXPECT_TRUE(pelko::testing::decodes_cleanly(file));
    for (const auto& e : shell->events()) EXPECT_NE(e.name, "replay-error") << e.payload_json;
    EXPECT_FALSE(state.status().running) << "the engine the recording started stops with it";
  }
}

}  // namespace
}  // namespace pelko::replay
