// The Editor tab and its media bin in the real program's window with a full clips folder: 50, 300
// and 1,000 clips (hard links of three 30 s 1080p60 clips), each count in a fresh run. Reports:
//   editor ms   Editor tab click -> the tab drawn after the clips' reload, painted
//   bin ms      "＋ New Project" click -> the media bin's tiles painted
//   posters ms  the same click -> every tile on the bin's first screen showing its picture
//   web MB      the web process's resident memory once the posters are drawn (peak beside it)
//   key ms      one search keystroke in the bin -> the filtered bin painted (median, max)
//   text paint  a frame whose only change is one word of text, painted (median): this machine's
//               floor under the keystroke figure
// Goals at 1,000 clips: editor and bin <= 1.5 s, memory <= 1.5x that at 50 and < 1 GB, key <= 50 ms.
// A run whose web process passes 3 GB is stopped there (its figures read "-").
//   bench_pages_editor_bin [counts...] (default 50 300 1000; PELKO_BENCH_CLIPS: a folder that keeps
//   the three source clips between runs; a private X server and PulseAudio when DISPLAY is unset)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "services.h"
#include "social_backend.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr double kMemoryCapMb = 3072;
constexpr int kStepLimitMs = 60000;

// The pids of the web processes of one run: their environment names the run's folder.
std::vector<int> web_processes(const fs::path& folder) {
  std::vector<int> pids;
  const std::string mark = folder.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (!comm.starts_with("WebKitWebProces")) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (env.find(mark) != std::string::npos) pids.push_back(std::stoi(pid));
  }
  return pids;
}

double resident_mb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double web_memory_mb(const fs::path& folder) {
  double total = 0;
  for (int pid : web_processes(folder)) total += resident_mb(pid);
  return total;
}

// Samples the run's web memory; past the cap it ends the web processes, so that a runaway page
// cannot take the machine's memory from everything else on it.
class MemoryWatch {
 public:
  explicit MemoryWatch(fs::path folder) : folder_(std::move(folder)), thread_([this] { loop(); }) {}
  ~MemoryWatch() {
    stop_ = true;
    thread_.join();
  }
  double peak() const { return peak_; }
  bool capped() const { return capped_; }

 private:
  void loop() {
    while (!stop_) {
      const double mb = web_memory_mb(folder_);
      if (mb > peak_) peak_ = mb;
      if (mb > kMemoryCapMb && !capped_) {
        capped_ = true;
        for (int pid : web_processes(folder_)) kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  fs::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> capped_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

bool make_source_clips(const fs::path& dir) {
  const char* patterns[] = {"testsrc2", "smptehdbars", "rgbtestsrc"};
  fs::create_directories(dir);
  for (int i = 0; i < 3; ++i) {
    const fs::path clip = dir / ("source" + std::to_string(i + 1) + ".mp4");
    if (fs::exists(clip)) continue;
    int code = -1;
    run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", std::string(patterns[i]) + "=size=1920x1080:rate=60",
                 "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(400 * (i + 1)) + ":sample_rate=48000", "-t",
                 "30", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60", "-b:v", "12M",
                 "-c:a", "aac", "-ac", "2", (dir / ("part-" + clip.filename().string())).string()},
                &code);
    if (code != 0) return false;
    fs::rename(dir / ("part-" + clip.filename().string()), clip);
  }
  return true;
}

// `count` clips in `folder`, hard links of the three sources, newest first by name and time.
void fill_clips_folder(const fs::path& folder, const fs::path& sources, int count) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    const long long ms = 1765000000000LL - i * 60000LL;
    const fs::path clip = folder / ("Clip_30s_" + std::to_string(ms) + ".mp4");
    fs::create_hard_link(sources / ("source" + std::to_string(i % 3 + 1) + ".mp4"), clip);
  }
}

// Runs `start` (a page script that records its figures into window.__bench) and polls until
// `done` (a page expression) holds, the time limit passes or the memory cap ends the page.
bool page_step(RealWindow& window, const MemoryWatch& watch, const std::string& start, const std::string& done,
               int limit_ms = kStepLimitMs) {
  window.run_script(start);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end && !watch.capped()) {
    if (window.run_script("return Boolean(" + done + ");") == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Marks window.__bench[name] with the time from window.__bench.clickAt to the first frame
// painted after the current task.
constexpr const char* kPageHelpers = R"(
  window.__bench ??= {};
  window.__benchPainted = (name) => requestAnimationFrame(() => setTimeout(() => {
    window.__bench[name] = performance.now() - window.__bench.clickAt;
  }));
)";

// Whether every bin tile on the drawer's first screen shows its picture: a drawn poster, or a
// video that has the frame it seeked to.
constexpr const char* kBinPostersShown = R"(
  (() => {
    const box = document.getElementById('ed-drawer-panels').getBoundingClientRect();
    const tiles = [...document.querySelectorAll('#ed-media-grid .ed-bin-item')].filter((t) => {
      const r = t.getBoundingClientRect();
      return !t.hidden && r.height > 0 && r.bottom > box.top && r.top < box.bottom;
    });
    return tiles.length > 0 && tiles.every((t) => t.querySelector('canvas.poster-drawn') ||
      [...t.querySelectorAll('video')].some((v) => v.readyState >= 2 && !v.seeking && v.currentTime > 0));
  })()
)";

struct Figures {
  int clips = 0;
  double editor = -1, bin = -1, posters = -1, memory = -1, peak = -1, key_median = -1, key_max = -1, text_paint = -1;
  bool capped = false;
};

void print(const Figures& f) {
  auto ms = [](double v) { return v < 0 ? std::string("-") : std::to_string(static_cast<long>(v + 0.5)); };
  std::printf("%6s %10s %8s %11s %8s %8s %9s %9s %11s%s\n", std::to_string(f.clips).c_str(), ms(f.editor).c_str(),
              ms(f.bin).c_str(), ms(f.posters).c_str(), ms(f.memory).c_str(), ms(f.peak).c_str(),
              ms(f.key_median).c_str(), ms(f.key_max).c_str(), ms(f.text_paint).c_str(),
              f.capped ? "  (stopped: web process past 3 GB)" : "");
  std::fflush(stdout);
}

Figures measure(int count, const fs::path& sources) {
  Figures f;
  f.clips = count;
  RealWindow window(PELKO_BINARY);
  fill_clips_folder(window.clips_folder(), sources, count);
  if (!start_signed_in(window, "bin_bench")) {
    std::fprintf(stderr, "%d clips: no signed-in window\n%s\n", count, window.log().c_str());
    return f;
  }
  MemoryWatch watch(window.folder());
  // The first unlock lists the clips; the Library's caption then counts them.
  const std::string listed = "document.getElementById('lib-storage-meta').textContent.startsWith('" +
                             std::to_string(count) + " clips')";
  if (!page_step(window, watch, "return true;", listed)) {
    std::fprintf(stderr, "%d clips: the listing never came\n", count);
    return f;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // The Editor tab: its click reloads the clips; drawn is the first frame after that reload.
  const bool editor = page_step(window, watch, std::string(kPageHelpers) + R"(
    const caption = document.getElementById('lib-storage-meta');
    const seen = new MutationObserver(() => {
      seen.disconnect();
      window.__benchPainted('editor');
    });
    seen.observe(caption, { childList: true, characterData: true, subtree: true });
    window.__bench.clickAt = performance.now();
    document.querySelector('.rail-btn[data-tab="editor"]').click();
    return true;
  )", "window.__bench.editor !== undefined");
  if (editor) f.editor = window.run_script("return window.__bench.editor;").get<double>();

  // The workspace with its media bin.
  bool bin = !watch.capped() && page_step(window, watch, R"(
    window.__bench.clickAt = performance.now();
    document.getElementById('ed-new-project-btn').click();
    window.__benchPainted('bin');
    const poll = () => {
      if ()" + std::string(kBinPostersShown) + R"() window.__bench.posters = performance.now() - window.__bench.clickAt;
      else setTimeout(poll, 20);
    };
    poll();
    return true;
  )", "window.__bench.bin !== undefined");
  if (bin) {
    f.bin = window.run_script("return window.__bench.bin;").get<double>();
    if (page_step(window, watch, "return true;", "window.__bench.posters !== undefined")) {
      f.posters = window.run_script("return window.__bench.posters;").get<double>();
    }
  }
  if (!watch.capped()) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    f.memory = web_memory_mb(window.folder());
  }

  // Search keystrokes, each waited for and then given a moment, as a typist's are; beside them,
  // as this machine's floor, the paint of a frame whose only change is one word of text.
  const bool keys = bin && !watch.capped() && page_step(window, watch, R"(
    (async () => {
      const painted = async (change) => {
        const at = performance.now();
        change();
        await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
        const ms = performance.now() - at;
        await new Promise((resolve) => setTimeout(resolve, 300));
        return ms;
      };
      const label = document.getElementById('ed-drawer-sub');
      const text = label.textContent;
      const reference = [];
      for (let i = 0; i < 6; i += 1) reference.push(await painted(() => { label.textContent = i % 2 ? text : 'Clips'; }));
      label.textContent = text;
      const input = document.getElementById('ed-media-search');
      const keys = [];
      for (const key of ['4', '9', '8', 'Backspace', 'Backspace', 'Backspace', '5', '0', 'Backspace', 'Backspace', '1', 'Backspace']) {
        keys.push(await painted(() => {
          input.value = key === 'Backspace' ? input.value.slice(0, -1) : input.value + key;
          input.dispatchEvent(new Event('input', { bubbles: true }));
        }));
      }
      Object.assign(window.__bench, { reference, keys });
    })();
    return true;
  )", "window.__bench.keys !== undefined", 180000);
  if (keys) {
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return std::pair{v[v.size() / 2], v.back()};
    };
    std::tie(f.key_median, f.key_max) = median(window.run_script("return window.__bench.keys;").get<std::vector<double>>());
    f.text_paint = median(window.run_script("return window.__bench.reference;").get<std::vector<double>>()).first;
  }
  f.peak = watch.peak();
  f.capped = watch.capped();
  if (!f.capped) {
    window.run_script("document.getElementById('win-close').click(); return true;");
    window.wait_exit(30000);
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {50, 300, 1000};
  const char* kept = std::getenv("PELKO_BENCH_CLIPS");
  TempDir scratch;
  const fs::path sources = kept && *kept ? fs::path(kept) : scratch / "sources";
  if (!make_source_clips(sources)) {
    std::fprintf(stderr, "ffmpeg could not make the source clips\n");
    return 1;
  }
  if (!std::getenv("DISPLAY")) shared_x_server();
  if (!std::getenv("PULSE_SERVER")) shared_pulse_server();
  std::printf("%6s %10s %8s %11s %8s %8s %9s %9s %11s\n", "clips", "editor ms", "bin ms", "posters ms", "web MB",
              "peak MB", "key p50", "key max", "text paint");
  std::vector<Figures> all;
  for (int count : counts) {
    all.push_back(measure(count, sources));
    print(all.back());
  }
  if (all.size() > 1 && all.front().memory > 0 && all.back().memory > 0) {
    std::printf("memory at %d clips / at %d clips: %.2f\n", all.back().clips, all.front().clips,
                all.back().memory / all.front().memory);
  }
  return 0;
}
