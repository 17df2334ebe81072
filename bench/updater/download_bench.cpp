// The update download from the local server: throughput with the streaming SHA-256 and the
// staged-file writes, and how much the process's resident memory grows meanwhile (the body is
// never held whole, so 200 MiB and 1 GiB should grow it alike).
//
//   build/bin/bench_updater_download     target: >= 200 MB/s, RSS growth <= 8 MiB
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/headless_shell.h"
#include "temp_dir.h"
#include "update_server.h"
#include "updater/http_client.h"

namespace {

// Resident set size and its peak, in KiB, from /proc/self/status.
long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

void BM_UpdateDownload(benchmark::State& state) {
  const auto bytes = static_cast<std::uint64_t>(state.range(0)) * 1024 * 1024;
  pelko::testing::UpdateServer server;
  server.route("/bin/pelko", {.generate = bytes});
  const pelko::testing::TempDir dir;
  const pelko::updater::TransportPolicy policy{.allow_loopback_http = true};
  double seconds = 0;
  long growth_kib = 0;
  for (auto _ : state) {
    auto file = pelko::platform::DurableFile::create_or_truncate(dir / "pelko.new", std::filesystem::perms::owner_all);
    pelko::updater::DownloadSink sink;
    sink.file = &file;
    sink.app = pelko::platform::AppHandle(std::make_shared<pelko::platform::HeadlessShell>());
    sink.version = "0.2.4";
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
    const long before = status_kib("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const auto error = pelko::updater::http_get_download(server.base_url() + "/bin/pelko", sink, policy);
    const std::string digest = sink.digest.finish_hex();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    growth_kib = status_kib("VmHWM") - before;
    if (error) state.SkipWithError(error->c_str());
    benchmark::DoNotOptimize(digest);
    file.close();
  }
  state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / seconds;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_UpdateDownload)->Arg(200)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
