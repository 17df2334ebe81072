// The editor's rendered export in the real program's window, at 1280×720 (16:9) and 1080×1080
// (1:1): a 10 s ffmpeg clip with a text layer (so the export renders) is exported, and the file
// is read back. Reports per size:
//   pictures/s  distinct pictures per second of the file (30 asked; the rest are held frames)
//   drift       audio duration minus video duration in the file
//   cpu         CPU seconds of the program and its web processes over the export, per second
//   bench_pages_export   (starts a private X server and PulseAudio when DISPLAY is unset)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "editor_steps.h"
#include "services.h"
#include "social_backend.h"
#include "webdriver.h"

using namespace pelko::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// CPU seconds used so far by the processes whose environment names the run's folder: the
// program and the web processes it started.
double cpu_seconds_of_run(const fs::path& folder) {
  const std::string mark = folder.string();
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (env.find(mark) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() > 12) total += (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
  }
  return total;
}

std::string probe(const fs::path& file, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file.string());
  return run_capture(argv);
}

// Decoded frames that differ from the one before (a held picture repeats exactly).
int distinct_pictures(const fs::path& file) {
  const std::string out = run_capture({"sh", "-c",
                                       "ffmpeg -nostdin -v error -i \"$1\" -an -vf mpdecimate=hi=1:lo=1:frac=0 -f null - "
                                       "-loglevel info 2>&1 | grep -o 'frame= *[0-9]*' | tail -1",
                                       "sh", file.string()});
  const auto digits = out.find_first_of("0123456789");
  return digits == std::string::npos ? -1 : std::atoi(out.c_str() + digits);
}

}  // namespace

int main() {
  shared_x_server();
  shared_pulse_server();
  RealWindow window(PELKO_BINARY);
  const fs::path folder = window.clips_folder();
  fs::create_directories(folder);
  const fs::path clip = folder / "Clip_ExportBench_10s.mp4";
  int code = -1;
  run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i",
               "sine=frequency=1000:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30",
               "-c:a", "aac", "-ac", "2", clip.string()},
              &code);
  if (code != 0) return 1;

  if (!start_signed_in(window, "export_bench")) return 1;
  std::printf("%-10s %8s %8s %11s %9s %7s\n", "size", "file s", "ran s", "pictures/s", "drift ms", "cpu");
  for (const char* aspect : {"16:9", "1:1"}) {
    json ready = editor_step(window, std::string(R"(
      document.querySelector('.rail-btn[data-tab="library"]').click();
      await until(() => document.querySelector('article.clip-card[data-path$="Clip_ExportBench_10s.mp4"] .clip-edit'));
      document.querySelector('article.clip-card[data-path$="Clip_ExportBench_10s.mp4"] .clip-edit').click();
      await until(() => $('ed-video').readyState >= 2 && $('ed-video').duration > 9);
      await seek(1);
      document.querySelector('.ed-rail-tool[data-tool="text"]').click();
      [...document.querySelectorAll('#ed-text-presets-grid .ed-preset-tile')].find((t) => t.textContent.includes('Bold Title')).click();
      document.querySelector('#ed-aspect-toggle [data-aspect=")") + aspect + R"("]').click();
      $('ed-export-btn').click();
      return $('ed-exp-mode').value;
    )");
    const double cpu_before = cpu_seconds_of_run(window.folder());
    json rendered = editor_step(window, R"(
      const started = performance.now();
      $('ed-exp-start').click();
      await until(() => $('ed-export-modal').hidden || document.querySelector('#toast-area .toast.err'), 25000);
      return { hidden: $('ed-export-modal').hidden, seconds: (performance.now() - started) / 1000 };
    )");
    const double cpu = cpu_seconds_of_run(window.folder()) - cpu_before;
    fs::path edited;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with("Edited_")) edited = entry.path();
    }
    if (!rendered.contains("ok") || edited.empty()) {
      std::printf("%-10s export failed: %s %s\n", aspect, ready.dump().c_str(), rendered.dump().c_str());
      continue;
    }
    const double ran = rendered["ok"]["seconds"].get<double>();
    const std::string size = probe(edited, {"-select_streams", "v", "-show_entries", "stream=width,height", "-of", "csv=s=x:p=0"});
    const double video = std::stod(probe(edited, {"-select_streams", "v", "-show_entries", "stream=duration", "-of", "csv=p=0"}));
    const double audio = std::stod(probe(edited, {"-select_streams", "a", "-show_entries", "stream=duration", "-of", "csv=p=0"}));
    const int pictures = distinct_pictures(edited);
    std::printf("%-10s %8.2f %8.2f %11.1f %9.0f %6.2f\n", size.substr(0, size.find('\n')).c_str(), video, ran,
                pictures / video, (audio - video) * 1000, cpu / ran);
    fs::remove(edited);
    editor_step(window, "$('ed-back-projects').click(); return true;");
  }
  window.run_script("document.getElementById('win-close').click(); return true;");
  window.wait_exit(30000);
  return 0;
}
