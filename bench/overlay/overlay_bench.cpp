// Overlay costs (a private Xvfb with openbox when DISPLAY is not set):
//   BM_WatcherTickUnchanged   one watcher check while the same window stays in front, on the real
//                             X desktop: the foreground query only (CPU per tick)
//   BM_GetOverlayState        "get_overlay_state" through the command table on the headless shell;
//                             reports p50 and p99 in microseconds
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "../../tests/capture/test_window.h"
#include "app/command_table.h"
#include "overlay/game_watcher.h"
#include "platform/headless_shell.h"
#include "platform/runtime.h"
#include "services.h"

using namespace pelko;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_WatcherTickUnchanged(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) pelko::testing::shared_x_server();
  pelko::testing::TestWindow game("bench game", 640, 480);
  auto shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app(shell);
  auto overlay = overlay::new_overlay_state(discord::start_discord_rpc());
  overlay::GameWatcher watcher(app, overlay, platform::system_desktop(), platform::system_processes());
  watcher.begin();
  const overlay::OverlayConfig config;
  auto first = watcher.check(config);
  platform::block_on(std::move(first));  // the window in front is now the last one seen
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds();
    auto tick = watcher.check(config);
    platform::block_on(std::move(tick));
    cpu += cpu_seconds() - before;
  }
  state.counters["cpu_ms_per_tick"] = cpu * 1000.0 / double(state.iterations());
  app.release_states();
}
BENCHMARK(BM_WatcherTickUnchanged)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_GetOverlayState(benchmark::State& state) {
  auto shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app(shell);
  app.manage(overlay::new_overlay_state(discord::start_discord_rpc()));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = app::invoke_command(app, "get_overlay_state", "");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(reply);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  app.release_states();
}
BENCHMARK(BM_GetOverlayState)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
