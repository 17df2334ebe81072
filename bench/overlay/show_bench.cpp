// The overlay in the real program (--skip-update, private X server with openbox and PulseAudio
// when DISPLAY is unset, WebKitWebDriver):
//   full-screen game window activated -> overlay window viewable, auto-arm off (goal: p50 and max <= 2.5 s)
//   the same with auto-arm on, the buffer stopped before each activation (reported)
//   our monitor capture's frame time (unpaced) with the overlay shown vs hidden (reported)
//   bench_overlay_show [activations]   (default 7 of each)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "../../tests/overlay/real_desktop.h"
#include "platform/capture.h"
#include "platform/desktop.h"
#include "services.h"
#include "webdriver.h"

using namespace pelko;
using namespace pelko::testing;

namespace {

// Takes its samples by value, so the sort below leaves the caller's list in its own order. A goal
// of 0 means there is none, and a goal is only printed beside the figures: missing it does not
// change the exit code.
void report(const char* what, std::vector<double> ms, double goal) {
  if (ms.empty()) {
    std::printf("%-52s no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  // The p50 is the element at size / 2: with 7 runs that is index 3, the true middle; with an even
  // count such as 300 it is index 150, the upper of the two middle values.
  std::printf("%-52s runs %3zu  p50 %8.2f ms  min %8.2f ms  max %8.2f ms", what, ms.size(), ms[ms.size() / 2],
              ms.front(), ms.back());
  if (goal > 0) std::printf("  (goal <= %.0f ms)", goal);
  std::printf("\n");
}

// Activation -> overlay viewable, `runs` times; the game goes behind the other application between runs.
std::vector<double> activations(RealWindow& program, GameBehindAnotherApp& desk, bool auto_arm, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    // Done before the clock starts, so the time the stop takes is not part of the sample.
    if (auto_arm) program.invoke("stop_replay_buffer", nlohmann::json::object());
    const auto start = SteadyClock::now();
    desk.game.activate();
    if (wait_ms(overlay_visible, 30000, 5) < 0) {
      std::fprintf(stderr, "the overlay did not show:\n%s\n", program.log().c_str());
      std::exit(1);
    }
    ms.push_back(ms_since(start));
    // The overlay has to be gone before the next run, because one still in view would satisfy that
    // run's wait at once and give a sample near zero.
    program.invoke("dismiss_overlay", nlohmann::json::object());
    wait_ms([] { return !overlay_visible(); }, 5000);
    desk.switch_away();
  }
  return ms;
}

// Intervals between frames of our unpaced monitor capture, over `frames` frames.
std::vector<double> capture_frame_times(int frames) {
  // Owned jointly by the probe and the function that starts it, so the samples outlive the handler
  // handed to the capture.
  struct Seen {
    std::mutex mutex;
    std::vector<double> ms;
    SteadyClock::time_point last{};
  };
  class Probe final : public platform::CaptureHandler {
   public:
    Probe(std::shared_ptr<Seen> seen, int frames) : seen_(std::move(seen)), frames_(frames) {}
    void on_frame_arrived(const platform::Texture&, platform::FrameControl& control) override {
      std::lock_guard lock(seen_->mutex);
      const auto now = SteadyClock::now();
      // A default time point means no frame has come yet. The first frame only sets the clock, so
      // 300 intervals take 301 frames.
      if (seen_->last != SteadyClock::time_point{})
        seen_->ms.push_back(std::chrono::duration<double, std::milli>(now - seen_->last).count());
      seen_->last = now;
      if (int(seen_->ms.size()) >= frames_) control.request_stop();
    }
    void on_item_closed() override {}
    void on_capture_failed(const std::string& error) override { std::fprintf(stderr, "capture failed: %s\n", error.c_str()); }

   private:
    std::shared_ptr<Seen> seen_;
    int frames_;
  };
  auto seen = std::make_shared<Seen>();
  auto monitor = platform::system_desktop().monitor_at_point(0, 0);
  // The empty result reaches report(), which prints "no samples" instead of reading a median.
  if (!monitor) return {};
  platform::CaptureSettings settings;
  settings.min_update_interval_us = 1;
  auto control = platform::system_capturer().start({platform::CaptureItem::Kind::Monitor, *monitor}, settings,
                                                   [&](const platform::DevicePtr&) {
                                                     return std::make_unique<Probe>(seen, frames);
                                                   });
  // Blocks until the capture ends, normally through the probe's stop request, so the samples are
  // copied only once they are complete.
  control->join();
  std::lock_guard lock(seen->mutex);
  return seen->ms;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 in atoi and is raised to 1, so each series has at least
  // one sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!std::getenv("DISPLAY")) {
    shared_x_server();
    shared_pulse_server();
  }
  RealWindow program(PELKO_BINARY);
  if (!program.start() || !program.wait_for_mark("pelko:boot-done")) {
    std::fprintf(stderr, "the program did not start:\n%s\n", program.log().c_str());
    return 1;
  }
  GameBehindAnotherApp desk(program, "#ff00ff", 1920, false, 20);
  if (!desk.ready) {
    std::fprintf(stderr, "the overlay settings were refused:\n%s\n", program.log().c_str());
    return 1;
  }
  const auto off = activations(program, desk, false, runs);
  configure_overlay(program, true, true, 20);
  const auto on = activations(program, desk, true, runs);
  // Each run stops the buffer only at its start, so the last one may leave it running, and its
  // load would then fall into the frame times below.
  program.invoke("stop_replay_buffer", nlohmann::json::object());

  program.invoke("trigger_overlay_preview", {{"gameName", "Counter-Strike 2"}});
  wait_ms(overlay_visible, 5000);
  // Lets the overlay settle, so that its appearing is kept out of the intervals.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto shown = capture_frame_times(300);
  program.invoke("dismiss_overlay", nlohmann::json::object());
  wait_ms([] { return !overlay_visible(); }, 5000);
  const auto hidden = capture_frame_times(300);

  report("game activated -> overlay viewable, auto-arm off", off, 2500);
  report("game activated -> overlay viewable, auto-arm on", on, 0);
  report("monitor capture frame time, overlay shown", shown, 0);
  report("monitor capture frame time, overlay hidden", hidden, 0);
  program.run_script("document.getElementById('win-close').click(); return true;");
  program.wait_exit(30000);
  return 0;
}
