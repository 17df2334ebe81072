// Capture costs on a 1920×1080 X screen (a private Xvfb when DISPLAY is not set):
//   BM_GrabMonitor1080p      one XShm grab of the whole monitor
//   BM_CopyIntoPool1080p     the handler's copy of a grabbed frame into a pooled texture
//   BM_Capture60FpsFor5s     the whole capture at 60 fps with a consumer that takes every frame;
//                            reports process CPU seconds per second and frames delivered
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/x11/x11_capture.h"
#include "replay/capture/capture_session.h"
#include "services.h"

using namespace pelko;

namespace {

void ensure_display() {
  if (std::getenv("DISPLAY") == nullptr) pelko::testing::shared_x_server();
}

// CPU seconds of the X server when this process started it (the fixture's Xvfb is our child).
double server_cpu_seconds() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(Xvfb)") == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid != getpid()) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_GrabMonitor1080p(benchmark::State& state) {
  ensure_display();
  Display* display = XOpenDisplay(nullptr);
  int screen = DefaultScreen(display);
  {
    // The image detaches from the display as it goes, so it goes first.
    platform::x11::ShmImage image(display, DefaultVisual(display, screen), DefaultDepth(display, screen), 1920, 1080);
    for (auto _ : state) {
      XShmGetImage(display, DefaultRootWindow(display), image.image(), 0, 0, AllPlanes);
      XSync(display, False);
    }
  }
  state.SetBytesProcessed(state.iterations() * 1920LL * 1080 * 4);
  XCloseDisplay(display);
}
BENCHMARK(BM_GrabMonitor1080p)->Unit(benchmark::kMicrosecond);

void BM_CopyIntoPool1080p(benchmark::State& state) {
  platform::Device device;
  device.set_multithread_protected(true);
  platform::TextureDesc desc{1920, 1080, platform::PixelFormat::Bgra8};
  platform::Texture frame(desc);
  auto pooled = device.create_texture(desc);
  for (auto _ : state) benchmark::DoNotOptimize(device.copy_resource(*pooled, frame));
  state.SetBytesProcessed(state.iterations() * 1920LL * 1080 * 4);
}
BENCHMARK(BM_CopyIntoPool1080p)->Unit(benchmark::kMicrosecond);

void BM_Capture60FpsFor5s(benchmark::State& state) {
  ensure_display();
  for (auto _ : state) {
    core::ReplayConfig config;
    config.framerate = core::Framerate::Fps60;
    auto frames = std::make_shared<replay::FrameChannel>(replay::kFrameChannelCapacity);
    auto [sender, receiver] = platform::make_oneshot<platform::DevicePtr>();
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t delivered = 0;
    std::thread consumer([&] {
      while (frames->recv()) ++delivered;
    });
    auto platform = capture::system_capture_platform();
    double cpu_before = cpu_seconds();
    double server_before = server_cpu_seconds();
    auto wall_before = std::chrono::steady_clock::now();
    auto session = capture::start_capture(platform, {config, frames, std::move(sender),
                                                     std::make_shared<std::atomic<std::uint32_t>>(60), dropped,
                                                     platform.clock.now(), std::nullopt, {}});
    std::this_thread::sleep_for(std::chrono::seconds(5));
    session->stop();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    double cpu = cpu_seconds() - cpu_before;
    double server_cpu = server_cpu_seconds() - server_before;
    consumer.join();
    state.counters["cpu_s_per_s"] = cpu / wall;
    state.counters["x_server_cpu_s_per_s"] = server_cpu / wall;
    state.counters["delivered"] = double(delivered);
    state.counters["expected"] = wall * 60;
    state.counters["dropped"] = double(dropped->load());
  }
}
BENCHMARK(BM_Capture60FpsFor5s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
