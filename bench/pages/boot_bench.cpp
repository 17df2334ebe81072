// Start-up of the main page in the real program (--skip-update, private X server, WebKitWebDriver)
// beside its floor on this machine: a bare window with one web view and a one-line page, nothing
// of ours (bench_bare_web_view). Starts alternate, ours then the bare one, so that both see the
// same load; the cache folders are kept from start to start, as a user's is, and the first start
// of ours (empty cache) is reported on its own line.
//   ours:  process start -> "pelko:boot-done"   (goal: p50 <= 1.5 x the bare web view's)
//   bare:  process start -> its page's script
// Each is split at the page load (the page's time origin); ours also at "pelko:script-start"
// (the main script's first statement) and "pelko:boot-script-end" (its last).
//   bench_pages_boot [starts] [--program PATH]   (default 7 starts of the program this bench was
//   built with; starts a private X server when DISPLAY is unset). --program times another build
//   of the program (say, main's) with this same bench.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../bench_timing.h"
#include "child_process.h"
#include "services.h"
#include "webdriver.h"

using namespace pelko::testing;
using pelko::bench::compare;
using pelko::bench::load_average;
using pelko::bench::percentile;

namespace {

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct BareStart {
  double to_page_load = -1;  // process start -> the page's time origin
  double to_script = -1;     // process start -> its script ran
};

// One start of the bare web view.
BareStart bare_web_view(const std::filesystem::path& cache) {
  TempDir dir;
  const auto out = dir / "out.txt";
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const double started = epoch_ms();
  ChildProcess bare({PELKO_BARE_WEB_VIEW},
                    {"XDG_CACHE_HOME=" + cache.string(), "XDG_DATA_HOME=" + (dir / "data").string(), "NO_AT_BRIDGE=1"},
                    fd);
  close(fd);
  if (bare.wait_exit(60000) != 0) return {};
  double script_ran = 0, origin = 0;
  std::ifstream(out) >> script_ran >> origin;
  return {origin - started, script_ran - started};
}

void part(const char* what, const std::vector<double>& ms) {
  std::printf("  %-44s p50 %7.1f ms  p95 %7.1f ms\n", what, percentile(ms, 0.5), percentile(ms, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 7;
  std::filesystem::path program = PELKO_BINARY;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else {
      starts = std::max(1, std::atoi(argv[i]));
    }
  }
  if (!std::getenv("DISPLAY")) shared_x_server();
  std::printf("load average before: %s\n", load_average().c_str());
  TempDir cache, bare_cache;
  double cold_boot_done = 0;
  std::map<std::string, std::vector<double>> ms;
  for (int i = 0; i <= starts; ++i) {
    RealWindow window(program, cache.path());
    if (!window.start() || !window.wait_for_mark("pelko:boot-done")) {
      std::fprintf(stderr, "start %d failed:\n%s\n", i, window.log().c_str());
      return 1;
    }
    nlohmann::json marks = window.run_script(R"(
      const at = (name) => performance.timeOrigin + performance.getEntriesByName(name)[0].startTime;
      const nav = performance.getEntriesByType('navigation')[0];
      return { origin: performance.timeOrigin, start: at('pelko:script-start'), end: at('pelko:boot-script-end'),
               done: at('pelko:boot-done'), html: nav ? nav.responseEnd : -1,
               paint: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? -1 };
    )");
    window.run_script("document.getElementById('win-close').click(); return true;");
    window.wait_exit(30000);
    const BareStart bare = bare_web_view(bare_cache.path());
    const double process_start = window.process_start_epoch_ms();
    if (i == 0) {  // both caches were empty
      cold_boot_done = marks["done"].get<double>() - process_start;
      continue;
    }
    const double origin = marks["origin"].get<double>();
    ms["boot-done"].push_back(marks["done"].get<double>() - process_start);
    ms["page load"].push_back(origin - process_start);
    ms["page received"].push_back(marks["html"].get<double>());
    ms["script start"].push_back(marks["start"].get<double>() - origin);
    ms["script run"].push_back(marks["end"].get<double>() - marks["start"].get<double>());
    ms["script end -> done"].push_back(marks["done"].get<double>() - marks["end"].get<double>());
    if (marks["paint"].get<double>() >= 0) ms["first paint"].push_back(marks["paint"].get<double>());
    ms["bare"].push_back(bare.to_script);
    ms["bare page load"].push_back(bare.to_page_load);
    ms["bare script"].push_back(bare.to_script - bare.to_page_load);
  }
  std::printf("first start, empty cache -> boot-done: %.1f ms\n", cold_boot_done);
  compare("process start -> boot-done (bare: -> its script)", ms["boot-done"], ms["bare"], "ms", 1.5);
  compare("  process start -> page load", ms["page load"], ms["bare page load"], "ms");
  compare("  page load -> script start (bare: its script)", ms["script start"], ms["bare script"], "ms");
  part("of ours: page load -> index.html received", ms["page received"]);
  part("of ours: script start -> boot-script-end", ms["script run"]);
  part("of ours: boot-script-end -> boot-done", ms["script end -> done"]);
  if (!ms["first paint"].empty()) part("of ours: page load -> first contentful paint", ms["first paint"]);
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
