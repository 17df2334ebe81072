// The capture session, source listing and previews on a private X server with a window
// manager and windows of other processes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "child_process.h"
#include "platform/headless_shell.h"
#include "platform/processes.h"
#include "replay/capture/capture_probe.h"
#include "replay/capture/capture_session.h"
#include "services.h"
#include "temp_dir.h"
#include "timed_check.h"
#include "test_window.h"

namespace pelko::capture {
namespace {

using namespace std::chrono_literals;
using replay::ReplayError;
using testing::TestWindow;

struct CaptureRig {
  explicit CaptureRig(core::CaptureTarget target) {
    testing::shared_x_server();
    config.target = std::move(target);
    consumer = std::thread([this] {
      while (auto frame = frames->recv()) {
        if (delivered == 0) first_frame_at = std::chrono::steady_clock::now();
        ++delivered;
        width = frame->width;
        height = frame->height;
      }
    });
  }
  ~CaptureRig() {
    frames->close();
    consumer.join();
  }

  std::unique_ptr<CaptureSession> start() {
    auto [sender, receiver] = platform::make_oneshot<platform::DevicePtr>();
    handoff.emplace(std::move(receiver));
    auto platform = system_capture_platform();
    return start_capture(platform, {config, frames, std::move(sender), frame_rate, dropped, platform.clock.now(),
                                    std::nullopt, [this](const ReplayError& e) {
                                      std::lock_guard lock(mutex);
                                      failures.push_back(e.text());
                                    }});
  }

  core::ReplayConfig config;
  std::shared_ptr<replay::FrameChannel> frames = std::make_shared<replay::FrameChannel>(replay::kFrameChannelCapacity);
  replay::FrameRateCell frame_rate = std::make_shared<std::atomic<std::uint32_t>>(60);
  replay::FrameCounter dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<platform::OneShotReceiver<platform::DevicePtr>> handoff;
  std::atomic<std::uint64_t> delivered{0};
  std::chrono::steady_clock::time_point first_frame_at;  // written before delivered leaves 0
  std::atomic<std::uint32_t> width{0}, height{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::thread consumer;
};

// On a quiet machine the capture delivers 99.3-99.7 % of the frames its rate asks for. A tenth
// of the frames lost still passes; a capture paced at half or two thirds of its rate fails.
// Frames are asked for only over the time the machine let the capture run (see MachineWait).
// worst of 20 runs alone: <TBD>; the fault: 0.31-0.32 (a capture paced at two thirds of its rate)
constexpr double kLeastShareDelivered = 0.9;

// The share of the frames owed that a capture fell short of, said as the timed check `check`.
::testing::AssertionResult delivered_enough(const std::string& check, double delivered, double owed) {
  return testing::timed_check(check + ": share of the frames owed not delivered", 1 - delivered / owed, "share",
                              1 - kLeastShareDelivered);
}
// Rates are counted over five seconds: the first frame builds the capture's pool, which on a
// busy machine takes a good part of a second, and over one second that would be all one saw.
constexpr const char* kRateSeconds = "5";

// How long a busy machine kept the capture's side from running, counted from construction: the
// X server's threads (it copies out every frame) and the listed processes', ready to run while
// the processors ran others. On a quiet machine this is a few hundredths of a second.
class MachineWait {
 public:
  explicit MachineWait(std::vector<std::uint32_t> pids = {}) : pids_(std::move(pids)) {
    pids_.push_back(static_cast<std::uint32_t>(testing::shared_x_server().pid()));
    from_ = total();
  }
  double seconds() const { return std::max(0.0, total() - from_); }

 private:
  double total() const {
    double sum = 0;
    for (auto pid : pids_)
      if (auto waited = platform::processor_wait(pid)) sum += std::chrono::duration<double>(*waited).count();
    return sum;
  }
  std::vector<std::uint32_t> pids_;
  double from_ = 0;
};

// The frames a capture at `fps` owes over `seconds`, less those the machine kept it from.
double frames_owed(double seconds, double fps, double waited) { return std::max(0.0, seconds - waited) * fps; }

bool eventually(auto&& ready) {
  for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  return ready();
}

TEST(CaptureOnX11, MonitorAt60FpsDeliversNearlyEveryFrame) {
  CaptureRig run(core::CaptureTarget{core::CaptureTarget::PrimaryMonitor{}});
  MachineWait machine({platform::system_processes().current_pid()});
  auto session = run.start();
  EXPECT_EQ(session->label(), "Entire Screen (Primary)");
  std::this_thread::sleep_for(5s);
  const double waited = machine.seconds();  // before the capture's thread ends and takes its count along
  session->stop();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_GT(run.delivered.load(), 0u);
  // Counted from the first frame, which also builds the capture's pool: the rate, not the start.
  double seconds = std::chrono::duration<double>(stopped - run.first_frame_at).count();
  double expected = seconds * 60 + 1;
  // The screen does not change, yet every frame comes: a capture that sends changed screens only,
  // or runs below its rate, falls short. A consumer thread kept off the CPU for four intervals
  // fills the pool, which is a counted drop.
  EXPECT_TRUE(delivered_enough("monitor capture at 60", double(run.delivered), frames_owed(seconds, 60, waited) + 1))
      << run.delivered << " of " << expected << " frames; the machine kept the capture waiting " << waited << " s";
  // worst of 20 runs alone: <TBD>; the fault: 1.01 (the pool's slots never given back)
  EXPECT_TRUE(testing::timed_check("monitor capture at 60: share of the frames dropped", run.dropped->load() / expected,
                                   "share", 0.05));
  EXPECT_EQ(run.width, 1920u);
  EXPECT_EQ(run.height, 1080u);
  EXPECT_TRUE(run.failures.empty());
}

TEST(CaptureOnX11, WindowByTitleUntilTheWindowCloses) {
  TestWindow window("Pelko capture target", 480, 270, 300, 200);
  CaptureRig run(core::CaptureTarget{core::CaptureTarget::WindowByTitle{"capture target"}});
  auto session = run.start();
  EXPECT_EQ(session->label(), "Window: capture target");
  EXPECT_TRUE(eventually([&] { return run.delivered >= 10; }));
  EXPECT_EQ(run.width, 480u);
  EXPECT_EQ(run.height, 270u);

  window.close();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(run.mutex);
    return !run.failures.empty();
  }));
  EXPECT_TRUE(eventually([&] { return run.frames->closed(); }));  // the encoder hears no frame will come
  session->stop();
  EXPECT_EQ(run.failures, std::vector<std::string>{"WGC capture error: The captured window was closed."});
}

TEST(CaptureOnX11, MissingTargetsAreNamed) {
  const std::pair<core::CaptureTarget, const char*> cases[] = {
      {{core::CaptureTarget::MonitorByIndex{3}},
       "Capture target not found: Monitor 3: Failed to find the specified monitor."},
      {{core::CaptureTarget::WindowByTitle{"No window has this title"}},
       "Capture target not found: Window 'No window has this title': Failed to find a window with the name: No "
       "window has this title"},
  };
  for (const auto& [target, text] : cases) {
    CaptureRig run(target);
    try {
      run.start();
      ADD_FAILURE() << "expected " << text;
    } catch (const ReplayError& e) {
      EXPECT_EQ(e.kind(), ReplayError::Kind::TargetNotFound);
      EXPECT_EQ(e.text(), text);
    }
  }
}

TEST(CaptureOnX11, ProbeReportsWhatReachedTheEncodersSide) {
  testing::shared_x_server();
  auto platform = system_capture_platform();
  MachineWait x_server;
  auto report = probe_capture(platform, {core::CaptureTarget::PrimaryMonitor{}}, core::Framerate::Fps30,
                              std::stod(kRateSeconds));
  const double waited = x_server.seconds() + report["cpu_wait_seconds"].get<double>();
  EXPECT_EQ(report["label"], "Entire Screen (Primary)");
  EXPECT_EQ(report["fps"], 30);
  EXPECT_GE(report["expected"].get<int>(), 150);
  // At the rate asked for: not below it, and not above it either (the monitor runs at 60).
  EXPECT_TRUE(delivered_enough("capture probe at 30", report["delivered"].get<double>(),
                               frames_owed(report["seconds"].get<double>(), 30, waited)))
      << report << "; the X server waited " << waited - report["cpu_wait_seconds"].get<double>() << " s";
  // worst of 20 runs alone: <TBD>; the fault: 140 frames (a capture paced at twice its rate)
  EXPECT_TRUE(testing::timed_check("capture probe at 30: frames past those asked for",
                                   report["delivered"].get<int>() - report["expected"].get<int>(), "frames", 1))
      << report;
  // worst of 20 runs alone: <TBD>; the fault: 146 frames (the pool's slots never given back)
  EXPECT_TRUE(testing::timed_check("capture probe at 30: frames dropped", report["dropped"].get<int>(), "frames", 2));
  EXPECT_EQ(report["width"], 1920);
  EXPECT_TRUE(report["capture_failure"].is_null());
  auto missing = probe_capture(platform, {core::CaptureTarget::MonitorByIndex{9}}, core::Framerate::Fps60, 1.0);
  EXPECT_EQ(missing.dump(),
            R"({"error":"Capture target not found: Monitor 9: Failed to find the specified monitor."})");
}

struct Commands {
  Commands() { testing::shared_x_server(); }
  platform::CommandReply call(const std::string& name, const std::string& args) {
    return app::invoke_command(app, name, args, 30s);
  }
  platform::AppHandle app{std::make_shared<platform::HeadlessShell>()};
};

TEST(CaptureCommandsOnX11, ListCaptureSourcesShowsTheMonitorAndTheWindow) {
  Commands commands;  // starts the X server the window opens on
  TestWindow window("Pelko listed window", 400, 300);
  auto reply = commands.call("list_capture_sources", "{}");
  ASSERT_EQ(reply.kind, platform::CommandReply::Kind::Json) << reply.text;
  auto sources = nlohmann::json::parse(reply.text);
  ASSERT_EQ(sources["monitors"].size(), 1u);
  const auto& monitor = sources["monitors"][0];
  EXPECT_EQ(monitor["index"], 0);
  EXPECT_EQ(monitor["width"], 1920);
  EXPECT_EQ(monitor["height"], 1080);
  EXPECT_EQ(monitor["is_primary"], true);
  EXPECT_FALSE(monitor["name"].get<std::string>().empty());
  bool listed = false;
  for (const auto& w : sources["windows"]) {
    if (w["title"] != "Pelko listed window") continue;
    listed = true;
    EXPECT_EQ(w["process_name"], "xmessage");
    EXPECT_GE(w["width"].get<int>(), 400);
    EXPECT_GE(w["height"].get<int>(), 300);
  }
  EXPECT_TRUE(listed) << reply.text;
}

TEST(CaptureCommandsOnX11, PreviewFrameIsABmpFileOfThePreviewSize) {
  Commands commands;  // starts the X server the window opens on
  TestWindow window("Pelko preview window", 640, 160);
  const std::pair<const char*, const char*> cases[] = {
      {R"({"target":{"type":"PrimaryMonitor"}})", "640 x 360 x 32"},
      {R"({"target":{"type":"WindowByTitle","value":"Pelko preview window"}})", "640 x"},
      // A title short enough to live inside the string object once crashed the command.
      {R"({"target":{"type":"WindowByTitle","value":"preview"}})", "640 x"},
  };
  testing::TempDir dir;
  for (const auto& [args, size] : cases) {
    auto reply = commands.call("get_preview_frame", args);
    ASSERT_EQ(reply.kind, platform::CommandReply::Kind::Bytes) << reply.text;
    auto path = dir / "preview.bmp";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(reply.bytes.data()),
                                                static_cast<std::streamsize>(reply.bytes.size()));
    std::string description = testing::run_capture({"file", "-b", path.string()});
    EXPECT_NE(description.find("PC bitmap"), std::string::npos) << description;
    EXPECT_NE(description.find(size), std::string::npos) << description;
  }
  auto bad = commands.call("get_preview_frame", R"({"target":{"type":"Elsewhere"}})");
  EXPECT_EQ(bad.kind, platform::CommandReply::Kind::Error);
}

std::vector<nlohmann::json> pelko_call(std::vector<std::string> args) {
  args.insert(args.begin(), PELKO_CALL_PATH);
  std::vector<nlohmann::json> lines;
  std::istringstream out(testing::run_capture(args));
  for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(PelkoCallOnX11, ProbesListsAndSavesAPreview) {
  testing::shared_x_server();
  TestWindow window("Pelko called window", 400, 300);
  testing::TempDir dir;
  auto bmp = (dir / "preview.bmp").string();
  MachineWait x_server;
  auto lines = pelko_call({"--bytes-to", bmp, "--probe-capture", kRateSeconds, R"({"framerate":"Fps30"})",
                           "list_capture_sources", "get_preview_frame",
                           R"({"target":{"type":"WindowByTitle","value":"called"}})", "--probe-capture", "0.2",
                           R"({"target":{"type":"MonitorByIndex","value":4}})"});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["probe"]["label"], "Entire Screen (Primary)");
  const auto& probe = lines[0]["probe"];
  EXPECT_EQ(probe["fps"], 30);
  EXPECT_GE(probe["expected"].get<int>(), 150);
  const double waited = x_server.seconds() + probe["cpu_wait_seconds"].get<double>();
  EXPECT_TRUE(delivered_enough("pelko-call capture probe at 30", probe["delivered"].get<double>(),
                               frames_owed(probe["seconds"].get<double>(), 30, waited)))
      << probe << "; the X server waited " << waited - probe["cpu_wait_seconds"].get<double>() << " s";
  EXPECT_TRUE(testing::timed_check("pelko-call capture probe at 30: frames past those asked for",
                                   probe["delivered"].get<int>() - probe["expected"].get<int>(), "frames", 1))
      << probe;
  auto windows = lines[1]["reply"]["windows"].dump();
  EXPECT_NE(windows.find("Pelko called window"), std::string::npos) << windows;
  EXPECT_EQ(lines[1]["reply"]["monitors"].size(), 1u);
  EXPECT_EQ(lines[2]["file"], bmp);
  EXPECT_NE(testing::run_capture({"file", "-b", bmp}).find("PC bitmap, Windows 3.x format, 640 x 360 x 32"),
            std::string::npos);
  EXPECT_EQ(lines[3]["probe"]["error"], "Capture target not found: Monitor 4: Failed to find the specified monitor.");
}

}  // namespace
}  // namespace pelko::capture
