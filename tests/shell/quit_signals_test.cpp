// A quit signal ends the real program as its own quit does, in the real window (WebKitWebDriver,
// private X and sound servers): sent mid-recording, SIGTERM, SIGINT and SIGHUP each end the
// program within 1.2 s with exit code 0, the recording is written whole, and the social backend the
// program ran ends with it. A signal the program was started to ignore (nohup) stays ignored.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "child_process.h"
#include "program_copy.h"
#include "services.h"
#include "social_backend.h"
#include "timed_check.h"
#include "wait_until.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long the program may take from the signal to its end, a running recording written. It took
// 0.50 s for each signal here. A social backend that does not end on its closed input is killed
// after its 3 s of grace, and the program then ended 3.5 s after the signal: the 2 s this check
// allowed sat past half of that.
// worst of 20 runs alone: <TBD>; the fault: 3.47-3.50 s (the backend ending only at its kill)
constexpr auto kQuitLimit = std::chrono::milliseconds(1200);
// How far the recording's length may lie from the time it ran (0.066 s here).
// worst of 20 runs alone: <TBD>; the fault: not put in by hand
constexpr double kLengthTolerance = 2.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

json recording_config(const fs::path& folder) {
  return {{"resolution", "P720"},     {"framerate", "Fps30"},
          {"bitrate_mbps", 5},        {"buffer_duration_secs", 60},
          {"preferred_encoder", "AutoHardware"}, {"target", {{"type", "PrimaryMonitor"}}},
          {"output_directory", folder.string()}};
}

std::vector<fs::path> recordings_in(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Recording_") && name.ends_with(".mp4")) found.push_back(entry.path());
  }
  return found;
}

double media_length(const fs::path& file) {
  const std::string out = run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                       "default=nw=1:nk=1", file.string()});
  return out.empty() ? -1 : std::atof(out.c_str());
}

}  // namespace

TEST(QuitSignals, EachEndsTheProgramAsItsQuitDoesWithTheRecordingWritten) {
  shared_x_server();
  shared_pulse_server();
  const struct {
    int signal;
    const char* name;
    int record_secs;
  } cases[] = {{SIGTERM, "SIGTERM", 8}, {SIGINT, "SIGINT", 4}, {SIGHUP, "SIGHUP", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RealWindow window(PELKO_BINARY);
    ASSERT_TRUE(window.start()) << window.log();
    ASSERT_TRUE(window.wait_for_mark("pelko:boot-done")) << window.log();
    std::vector<int> backends;
    ASSERT_TRUE(wait_until([&] { return !(backends = backend_processes(backend_data_file(window))).empty(); }, 30000))
        << window.log();

    const fs::path folder = window.folder() / "recordings";
    fs::create_directories(folder);
    const json started = window.invoke("start_direct_recording", {{"config", recording_config(folder)}});
    ASSERT_TRUE(started.contains("ok")) << started.dump() << window.log();
    const auto recording_since = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(c.record_secs));

    const int pid = window.program_pid();
    ASSERT_GT(pid, 1) << "no process id of the program";  // never a group, never every process
    const auto signalled = Clock::now();
    ASSERT_EQ(::kill(pid, c.signal), 0);
    ASSERT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 30000)) << window.log();
    const auto ended = Clock::now();
    EXPECT_TRUE(timed_check(std::string(c.name) + ": program ended after the signal", seconds(ended - signalled), "s",
                            seconds(kQuitLimit)));
    EXPECT_EQ(window.wait_exit(10000), 0) << window.log();
    EXPECT_NE(window.log().find(std::string(c.name) + " received: quitting"), std::string::npos) << window.log();

    const auto files = recordings_in(folder);
    ASSERT_EQ(files.size(), 1u) << window.log();
    const double length = media_length(files[0]);
    std::cout << c.name << ": the program ended " << seconds(ended - signalled) << " s after the signal; the recording is "
              << length << " s of " << seconds(signalled - recording_since) << " s recorded" << std::endl;
    EXPECT_TRUE(timed_check(std::string(c.name) + ": recording off the time it ran",
                            std::abs(length - seconds(signalled - recording_since)), "s", kLengthTolerance))
        << files[0];
    EXPECT_TRUE(wait_until([&] { return backend_processes(backend_data_file(window)).empty(); }, 5000))
        << "the social backend outlived the program";
    window.end_session();
  }
}

// Started as nohup starts it, the program outlives the hang-up of its terminal; a quit signal
// still ends it.
class IgnoredQuitSignal : public ProgramCopy {};

TEST_F(IgnoredQuitSignal, AHangUpTheProgramWasStartedToIgnoreLeavesItRunning) {
  ChildProcess pelko({"env", "--ignore-signal=HUP", exe_.string(), "--skip-update"}, env());
  wait_for_window(pelko, 1360, 860);
  ASSERT_TRUE(pelko.send_signal(SIGHUP));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(pelko.running()) << log();
  ASSERT_TRUE(pelko.send_signal(SIGTERM)) << "the hang-up ended it\n" << log();
  EXPECT_EQ(pelko.wait_exit(30000), 0) << log();
}
