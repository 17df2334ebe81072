// The recorder studio's live preview and its cost, on a 1920 × 1080 private X server, beside the
// same in a bare web view with nothing of ours (bench_bare_web_view), in the same run:
//   back end: one preview BMP of the whole screen                 (goal p50 <= 8 ms)
//   get_preview_frame -> new blob shown, 640 × 360, against the bare view's same steps with a
//   ready reply                                                    (goal p50 <= 1.1 x bare)
//   CPU of the web process, Record tab open on the default scene (one display layer, two audio
//   channels), window focused, per one-second sample, against the bare view showing the same
//   snapshots the same way, at the size our stage shows them, and nothing else
//                                                                  (goal p50 <= 1.3 x bare)
// Ours, the reference and their ratio are printed on one line each, with the load average.
//   bench_recorder_studio [seconds of CPU samples] [--program PATH]   (default 20 s, the program
//   this bench was built with; starts the X server and PulseAudio privately when DISPLAY is unset,
//   and signs in on the social backend the program runs, as the real-window tests do). --program
//   times another build of the program with this same bench. --page-script JS runs JS in the main
//   page before the CPU is sampled, to see what a part of the page costs (hide the meters, say).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_timing.h"
#include "snapshot_trip.h"
#include "recorder_window.h"
#include "replay/capture/capture_session.h"
#include "replay/capture/preview.h"
#include "services.h"
#include "social_backend.h"
#include "webdriver.h"

using namespace pelko::testing;
using pelko::bench::compare;
using pelko::bench::load_average;
using pelko::bench::ms_since;

namespace {

double mean(const std::vector<double>& values) {
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

// goal 0: a part of a figure, without a goal of its own.
void report(const char* what, std::vector<double> values, const char* unit, double goal = 0) {
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[std::min(values.size() - 1, std::size_t(q * values.size()))]; };
  std::printf("%-44s n %3zu  p50 %7.2f %s  p95 %7.2f %s  max %7.2f %s", what, values.size(), at(0.5), unit, at(0.95),
              unit, values.back(), unit);
  if (goal > 0) std::printf("  (goal p50 <= %.0f %s)", goal, unit);
  std::printf("\n");
}

std::vector<double> backend_bmp_ms(int runs) {
  pelko::core::CaptureTarget target{pelko::core::CaptureTarget::MonitorByIndex{0}};
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t = std::chrono::steady_clock::now();
    auto bmp = pelko::capture::capture_preview_bmp(pelko::capture::system_capture_platform(), target);
    ms.push_back(ms_since(t));
    if (!std::holds_alternative<std::vector<std::uint8_t>>(bmp)) {
      std::fprintf(stderr, "preview failed: %s\n", std::get<std::string>(bmp).c_str());
      std::exit(1);
    }
  }
  return ms;
}

// Round trips in the page: the command, a blob URL, the picture decoded and the next frame
// drawn; four per script, so that a slow machine stays inside the driver's script time-out.
// The split: the reply reaching the page (command, transport, base64 decode), the blob made and
// the picture decoded, the next frame drawn; and, for scale, a JSON command's round trip.
const std::string kRoundTrips = std::string(R"(
  const done = arguments[arguments.length - 1];)") + pelko::bench::kSnapshotTrip + R"(
  (async () => {
    const invoke = window.__pelkoShell.commands.invoke;
    const request = () => invoke('get_preview_frame', { target: { type: 'MonitorByIndex', value: 0 } });
    const img = document.createElement('img');
    img.style.cssText = 'position:absolute;left:0;top:0;width:160px;height:90px;z-index:500';
    document.getElementById('recorder-viewport-frame').append(img);
    const times = [], replies = [], decoded = [], frames = [], json = [];
    for (let i = 0; i < 4; i += 1) {
      const tj = performance.now();
      await invoke('get_replay_status');
      json.push(performance.now() - tj);
      const trip = await snapshotTrip(request, img);
      replies.push(trip.reply);
      decoded.push(trip.decoded);
      frames.push(trip.frame);
      times.push(trip.total);
      URL.revokeObjectURL(trip.url);
    }
    const size = [img.naturalWidth, img.naturalHeight];
    img.remove();
    return { times, replies, decoded, frames, json, size };
  })().then(done, (e) => done({ error: String(e) }));
)";

// utime + stime of a process, in clock ticks.
long cpu_ticks(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// The web content processes the program started.
std::vector<std::string> web_processes(const std::string& program) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm"), stat(entry.path() / "stat");
    std::string name, text((std::istreambuf_iterator<char>(stat)), {});
    std::getline(comm, name);
    auto close = text.rfind(')');
    if (name.rfind("WebKitWebProces", 0) != 0 || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == program) found.push_back(pid);
  }
  return found;
}

// CPU of each process in pids, in percent of one core, per one-second sample.
std::map<std::string, std::vector<double>> sample_cpu(const std::vector<std::string>& pids, int seconds) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::map<std::string, std::vector<double>> percent;
  std::map<std::string, long> last;
  for (const auto& pid : pids) last[pid] = cpu_ticks(pid);
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double elapsed = ms_since(t) / 1000.0;
    t = std::chrono::steady_clock::now();
    for (const auto& pid : pids) {
      const long now = cpu_ticks(pid);
      percent[pid].push_back(100.0 * (now - last[pid]) / tick / elapsed);
      last[pid] = now;
    }
  }
  return percent;
}

std::vector<double> busiest(const std::map<std::string, std::vector<double>>& percent) {
  auto sum = [](const auto& entry) { return std::accumulate(entry.second.begin(), entry.second.end(), 0.0); };
  return std::max_element(percent.begin(), percent.end(),
                          [&](const auto& a, const auto& b) { return sum(a) < sum(b); })
      ->second;
}

pid_t spawn_bare_web_view(const std::vector<std::string>& args, int* out_fd) {
  std::vector<char*> argv{const_cast<char*>(PELKO_BARE_WEB_VIEW)};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  *out_fd = out[0];
  return pid;
}

// The bare view's round trips, each part a list of ms; an empty object when it failed.
nlohmann::json bare_round_trips(int trips) {
  int fd = -1;
  const pid_t pid = spawn_bare_web_view({"preview", std::to_string(trips)}, &fd);
  if (pid < 0) return nlohmann::json::object();
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  close(fd);
  waitpid(pid, nullptr, 0);
  auto parts = nlohmann::json::parse(text, nullptr, false);
  return parts.is_object() ? parts : nlohmann::json::object();
}

// The bare view's web process while it shows snapshots the way the preview loop does.
// width × height: the size our stage shows the snapshot at, so that both paint as many pixels.
std::vector<double> bare_loop_cpu(int seconds, int width, int height) {
  int fd = -1;
  const pid_t pid =
      spawn_bare_web_view({"loop", std::to_string(seconds + 10), std::to_string(width), std::to_string(height)}, &fd);
  if (pid < 0) return {};
  std::this_thread::sleep_for(std::chrono::seconds(4));  // the page loaded and its loop running
  const auto pids = web_processes(std::to_string(pid));
  std::vector<double> percent;
  if (!pids.empty()) percent = busiest(sample_cpu(pids, seconds));
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  close(fd);
  return percent;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  std::filesystem::path program_binary = PELKO_BINARY;
  std::string page_script;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--program" && i + 1 < argc) {
      program_binary = argv[++i];
    } else if (std::string(argv[i]) == "--page-script" && i + 1 < argc) {
      page_script = argv[++i];
    } else {
      seconds = std::max(2, std::atoi(argv[i]));
    }
  }
  // The page's loops idle behind the sign-in gate: the bench signs in first.
  if (!std::getenv("DISPLAY")) shared_x_server();
  if (!std::getenv("PULSE_SERVER")) shared_pulse_server();

  report("back end: preview BMP of 1920x1080", backend_bmp_ms(100), "ms", 8);

  RealWindow window(program_binary);
  if (!start_signed_in(window, "bench_tester") || !open_recorder(window, nlohmann::json::array())) {
    std::fprintf(stderr, "the recorder tab did not open:\n%s\n", window.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the first snapshots and meters settle

  std::map<std::string, std::vector<double>> ms;
  nlohmann::json trips;
  std::string size = "?";
  for (int i = 0; i < 10; ++i) {
    trips = window.run_async_script(kRoundTrips);
    if (!trips.contains("times")) {
      std::fprintf(stderr, "round trips failed: %s\n", trips.dump().c_str());
      break;
    }
    for (const char* part : {"times", "replies", "decoded", "frames", "json"}) {
      for (double value : trips[part]) ms[part].push_back(value);
    }
    size = trips["size"][0].dump() + "x" + trips["size"][1].dump();
  }
  if (!ms["times"].empty()) {
    report(("real window: preview round trip " + size).c_str(), ms["times"], "ms");
    report("  for scale: a JSON command's round trip", ms["json"], "ms");
  }

  const auto pids = web_processes(program_pid(window));
  if (pids.empty()) {
    std::fprintf(stderr, "no web process of the program found\n");
    return 1;
  }
  // Counts the snapshots the page's own loop shows while the CPU is sampled, so that an idle
  // loop (no focus, no display layer) cannot pass for a cheap one.
  window.run_script(R"(
    window.__previewsShown = 0;
    new MutationObserver((changes) => { window.__previewsShown += changes.length; })
      .observe(document.getElementById('recorder-stage-overlays'), { subtree: true, attributeFilter: ['src'] });
    return true;)");
  // The size the display layer shows its snapshots at (the stage frame's box at this window size).
  const auto shown_box = window.run_script(R"(
    const img = document.querySelector('#recorder-stage-overlays img.stage-layer-video-img');
    const box = img ? img.getBoundingClientRect() : { width: 0, height: 0 };
    return [Math.round(box.width), Math.round(box.height)];)");
  const int shown_width = shown_box.is_array() ? shown_box[0].get<int>() : 0;
  const int shown_height = shown_box.is_array() ? shown_box[1].get<int>() : 0;
  if (!page_script.empty()) {
    std::printf("page script before sampling: %s -> %s\n", page_script.c_str(),
                window.run_script(page_script + "\nreturn true;").dump().c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string program = program_pid(window);
  const long program_start = cpu_ticks(program);
  const auto sampling_start = std::chrono::steady_clock::now();
  const auto percent = sample_cpu(pids, seconds);
  const double program_percent =
      100.0 * (cpu_ticks(program) - program_start) / tick / (ms_since(sampling_start) / 1000.0);
  const bool focused = window.run_script("return document.hasFocus() && !document.hidden;") == true;
  const auto shown_count = window.run_script("return window.__previewsShown;");
  const double shown = shown_count.is_number() ? shown_count.get<double>() : 0.0;
  std::printf("real window: previews shown by the page's loop while sampled: %.1f a second\n", shown / seconds);
  // The busiest one is the main window's; the others show hidden pages.
  const std::vector<double> cpu = busiest(percent);
  std::printf("real window: web process CPU%s, mean %.1f %%; the program's own process (shell and back end) %.1f %%\n",
              focused ? "" : " (NOT focused)", mean(cpu), program_percent);
  window.run_script("document.getElementById('win-close').click(); return true;");
  window.wait_exit(30000);

  const auto bare = bare_round_trips(40);
  const int width = shown_width > 0 ? shown_width : 710, height = shown_height > 0 ? shown_height : 400;
  const auto bare_cpu = bare_loop_cpu(seconds, width, height);
  std::printf("bare web view: CPU mean %.1f %%, snapshots shown at %d x %d as ours were\n", mean(bare_cpu), width, height);
  auto values = [&](const char* part) {
    return bare.contains(part) ? bare[part].get<std::vector<double>>() : std::vector<double>{};
  };
  std::printf("load average: %s\n", load_average().c_str());
  compare(("preview round trip " + size + " (bare: same steps)").c_str(), ms["times"], values("total"), "ms", 1.1);
  compare("  of which the reply reaching the page", ms["replies"], values("reply"), "ms");
  compare("  of which blob made and picture decoded", ms["decoded"], values("decoded"), "ms");
  compare("  of which the next frame", ms["frames"], values("frame"), "ms");
  compare("web process CPU, Record tab (bare: snapshot loop)", cpu, bare_cpu, "%", 1.3);
  return 0;
}
