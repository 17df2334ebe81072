// Command round trip page -> native -> page through the real bridge, dispatcher and WebKit:
// median and p99 of 1000 calls of a small command, and of a 64 KiB binary reply. The page calls
// back to back; the time between two arrivals on the native side is one whole round trip (the
// page's clock is too coarse for sub-millisecond figures).
//   bench_shell_round_trip          (starts a private X server when DISPLAY is unset)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/app_context.h"
#include "core/dispatch.h"
#include "platform/linux/gtk/gtk_shell.h"
#include "platform/params.h"
#include "services.h"
#include "temp_dir.h"

using namespace pelko;

namespace {

std::vector<std::chrono::steady_clock::time_point> g_arrivals;

void small_command(platform::CommandCall& call) {
  g_arrivals.push_back(std::chrono::steady_clock::now());
  platform::Params params(call);
  auto n = params.required<std::uint64_t>("n");
  platform::reply_json(call, nlohmann::json{{"n", n + 1}});
}

void binary_command(platform::CommandCall& call) {
  g_arrivals.push_back(std::chrono::steady_clock::now());
  platform::reply_bytes(call, platform::Bytes(64 * 1024, 7));
}

const core::CommandSpec kBenchTable[] = {
    core::sync_command("bench_small_command", small_command),
    core::sync_command("bench_binary_reply", binary_command),
};

void report(const char* what, std::size_t first, std::size_t count) {
  std::vector<double> ms;
  for (std::size_t i = first + 1; i <= first + count; ++i) {
    ms.push_back(std::chrono::duration<double, std::milli>(g_arrivals[i] - g_arrivals[i - 1]).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-28s calls %zu  median %.3f ms  p99 %.3f ms  max %.3f ms\n", what, ms.size(), at(0.5), at(0.99),
              ms.back());
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) testing::shared_x_server();
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  static const core::Dispatcher dispatcher(kBenchTable);
  testing::TempDir data;

  auto config = app::build_app_context();
  config.main_window.visible = true;
  platform::DesktopAppHandlers handlers;
  handlers.on_command = [](platform::CommandCall&& call) { return dispatcher.dispatch(std::move(call)); };
  platform::gtk::GtkShellOptions options;
  options.data_dir = data.path();
  auto shell = platform::gtk::GtkShell::create(std::move(config), handlers, options);
  shell->start();

  // Wait for the page (a script started before it loads would die with the blank document).
  for (bool ready = false; !ready;) {
    bool answered = false;
    shell->call_page_function("main", "return !!window.__pelkoShell && document.readyState === 'complete';",
                              [&](bool, std::string text) {
                                answered = true;
                                ready = text == "true";
                              });
    shell->pump_until([&] { return answered; }, std::chrono::seconds(10));
    shell->pump_until([] { return false; }, std::chrono::milliseconds(50));
  }

  const char* script = R"(
    const { invoke } = window.__pelkoShell.commands;
    const measure = async (name, args) => {
      for (let i = 0; i < 1051; i++) await invoke(name, args(i));  // 50 to warm up, 1001 arrivals timed
    };
    await measure('bench_small_command', (i) => ({ n: i }));
    await measure('bench_binary_reply', () => ({}));
    return true;
  )";
  bool done = false;
  nlohmann::json result;
  shell->call_page_function("main", script, [&](bool ok, std::string text) {
    done = true;
    if (ok) result = nlohmann::json::parse(text);
    else std::fprintf(stderr, "the page failed: %s\n", text.c_str());
  });
  shell->pump_until([&] { return done; }, std::chrono::minutes(5));
  shell->shutdown();
  if (result != true || g_arrivals.size() != 2 * 1051) return 1;
  // Figures on a shared machine move with its load: print it beside them.
  std::ifstream loadavg("/proc/loadavg");
  std::string load1, load5;
  loadavg >> load1 >> load5;
  std::printf("load average %s (1 min) %s (5 min) on %u cores\n", load1.c_str(), load5.c_str(),
              std::thread::hardware_concurrency());
  report("small command (JSON)", 50, 1000);
  report("64 KiB binary reply", 1051 + 50, 1000);
  return 0;
}
