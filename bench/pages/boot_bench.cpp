// Start-up of the main page in the real program (--skip-update, private X server, WebKitWebDriver):
//   process start -> "pelko:boot-done"        (goal: p50 <= 1.0 s)
//   script start  -> "pelko:boot-script-end"  (the main script's run to its last statement; goal <= 150 ms)
// over repeated starts, each on fresh data folders. The cache folder is kept from start to start,
// as a user's is; the first start, on an empty cache, is reported on its own line. Beside it, as the
// floor on this machine: a bare window with one web view, from its process start to its page's script.
//   bench_pages_boot [starts]   (default 7; starts a private X server when DISPLAY is unset)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "child_process.h"
#include "services.h"
#include "webdriver.h"

using namespace pelko::testing;

namespace {

void report(const char* what, std::vector<double> ms, double goal) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-38s runs %zu  p50 %7.1f ms  min %7.1f ms  max %7.1f ms", what, ms.size(), ms[ms.size() / 2],
              ms.front(), ms.back());
  if (goal > 0) std::printf("  (goal <= %.0f ms)", goal);
  std::printf("\n");
}

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One start of the bare web view: from its process start to its page's script, or a negative time.
double bare_web_view_ms(const std::filesystem::path& cache) {
  TempDir dir;
  const auto out = dir / "out.txt";
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const double started = epoch_ms();
  ChildProcess bare({PELKO_BARE_WEB_VIEW},
                    {"XDG_CACHE_HOME=" + cache.string(), "XDG_DATA_HOME=" + (dir / "data").string(), "NO_AT_BRIDGE=1"},
                    fd);
  close(fd);
  if (bare.wait_exit(60000) != 0) return -1;
  double script_ran = 0;
  std::ifstream(out) >> script_ran;
  return script_ran - started;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (!std::getenv("DISPLAY")) shared_x_server();
  TempDir cache, bare_cache;
  double cold_boot_done = 0;
  std::vector<double> bare;
  std::vector<double> to_boot_done, to_navigation, navigation_to_script, navigation_to_done, script_run;
  std::vector<double> html_received, css_received, js_received;
  for (int i = 0; i <= starts; ++i) {
    RealWindow window(PELKO_BINARY, cache.path());
    if (!window.start() || !window.wait_for_mark("pelko:boot-done")) {
      std::fprintf(stderr, "start %d failed:\n%s\n", i, window.log().c_str());
      return 1;
    }
    nlohmann::json marks = window.run_script(R"(
      const at = (name) => performance.timeOrigin + performance.getEntriesByName(name)[0].startTime;
      const fetched = (file) => performance.getEntriesByType('resource').find((e) => e.name.endsWith(file))?.responseEnd ?? -1;
      const nav = performance.getEntriesByType('navigation')[0];
      return { origin: performance.timeOrigin, start: at('pelko:script-start'), end: at('pelko:boot-script-end'),
               done: at('pelko:boot-done'), html: nav ? nav.responseEnd : -1, css: fetched('styles.css'),
               js: fetched('main.js') };
    )");
    window.run_script("document.getElementById('win-close').click(); return true;");
    window.wait_exit(30000);
    bare.push_back(bare_web_view_ms(bare_cache.path()));
    if (i == 0) {
      bare.clear();
      cold_boot_done = marks["done"].get<double>() - window.process_start_epoch_ms();
      continue;
    }
    to_boot_done.push_back(marks["done"].get<double>() - window.process_start_epoch_ms());
    to_navigation.push_back(marks["origin"].get<double>() - window.process_start_epoch_ms());
    navigation_to_script.push_back(marks["start"].get<double>() - marks["origin"].get<double>());
    navigation_to_done.push_back(marks["done"].get<double>() - marks["origin"].get<double>());
    script_run.push_back(marks["end"].get<double>() - marks["start"].get<double>());
    html_received.push_back(marks["html"].get<double>());
    css_received.push_back(marks["css"].get<double>());
    js_received.push_back(marks["js"].get<double>());
  }
  std::printf("%-38s %7.1f ms\n", "first start, empty cache -> boot-done", cold_boot_done);
  report("process start -> boot-done", to_boot_done, 1000);
  report("  of it: process start -> page load", to_navigation, 0);
  report("  of it: page load -> boot-done", navigation_to_done, 0);
  report("    of it: page load -> script start", navigation_to_script, 0);
  report("      page load -> index.html received", html_received, 0);
  report("      page load -> styles.css received", css_received, 0);
  report("      page load -> main.js received", js_received, 0);
  report("script start -> boot-script-end", script_run, 150);
  report("reference: bare web view -> its script", bare, 0);
  return 0;
}
