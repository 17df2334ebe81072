// Importing the largest accepted font (26,214,400 bytes) through the main page in the real
// program (--skip-update, private X server, WebKitWebDriver): from the files handed to the drop
// zone to the "Imported font" toast (goal <= 1.5 s), the page handing the bytes over as a
// Uint8Array; for comparison the same bytes sent as a number array. The back end's peak resident
// memory is printed after each form.
//   bench_pages_font_import [imports]   (default 3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services.h"
#include "webdriver.h"

using namespace pelko::testing;

namespace {

constexpr long kFontBytes = 26214400;

// VmHWM of the program: its peak resident set so far, in MiB.
double peak_rss_mib(const RealWindow& window) {
  std::ifstream pid_file(window.folder() / "pid");
  std::string pid;
  pid_file >> pid;
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

void report(const char* what, std::vector<double> ms, double goal) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s runs %zu  p50 %7.1f ms  min %7.1f ms  max %7.1f ms", what, ms.size(), ms[ms.size() / 2],
              ms.front(), ms.back());
  if (goal > 0) std::printf("  (goal <= %.0f ms)", goal);
  std::printf("\n");
}

// Builds window.__bigFont: a real font padded with zeros to the largest accepted size.
const char* kPrepare = R"(
  const done = arguments[arguments.length - 1];
  (async () => {
    const url = window.__pelkoShell.commands.convertFileSrc('/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf');
    const font = new Uint8Array(await (await fetch(url)).arrayBuffer());
    const bytes = new Uint8Array(26214400);
    bytes.set(font);
    window.__bigFont = bytes;
    document.querySelector('.rail-btn[data-tab="settings"]').click();
    done(bytes.length);
  })().catch((error) => done(String(error)));
)";

// One import through the drop zone: milliseconds from the drop to the toast, or -1.
const char* kDrop = R"(
  const done = arguments[arguments.length - 1];
  document.querySelectorAll('#toast-area .toast').forEach((el) => el.remove());
  const files = new DataTransfer();
  files.items.add(new File([window.__bigFont], 'Big-Font.ttf', { type: 'font/ttf' }));
  const start = performance.now();
  document.getElementById('fonts-dropzone').dispatchEvent(
    new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
  const poll = () => {
    const toast = document.querySelector('#toast-area .toast');
    if (toast) return done(toast.textContent.startsWith('Imported font') ? performance.now() - start : -1);
    if (performance.now() - start > 60000) return done(-1);
    setTimeout(poll, 5);
  };
  poll();
)";

// The same bytes as a number array, straight through the bridge.
const char* kNumberArray = R"(
  const done = arguments[arguments.length - 1];
  const bytes = Array.from(window.__bigFont);
  const start = performance.now();
  window.__pelkoShell.commands.invoke('import_custom_font', { fileName: 'Big-Font.ttf', bytes })
    .then(() => done(performance.now() - start), () => done(-1));
)";

// Where an import's time goes: the dropped file read back, the bytes' base64 text (what the bridge sent before the upload),
// the command through the bridge, the bytes carried alone, the stored file fetched back, and the
// face built from the bytes and from the stored file's URL.
const char* kBreakdown = R"(
  const done = arguments[arguments.length - 1];
  (async () => {
    const bytes = window.__bigFont;
    const t = {};
    let start = performance.now();
    await new File([bytes], 'Big-Font.ttf').arrayBuffer();
    t.file_read_ms = performance.now() - start;
    start = performance.now();
    t.native_base64 = typeof bytes.toBase64 === 'function';
    const text = t.native_base64 ? bytes.toBase64() : '';
    t.base64_ms = performance.now() - start;
    start = performance.now();
    const font = await window.__pelkoShell.commands.invoke('import_custom_font', { fileName: 'Big-Font.ttf', bytes });
    t.invoke_ms = performance.now() - start;
    // The same bytes refused for their file name: carried and read, nothing written.
    start = performance.now();
    await window.__pelkoShell.commands.invoke('import_custom_font', { fileName: 'Big-Font.txt', bytes }).catch(() => {});
    t.carry_only_ms = performance.now() - start;
    const face = async (source) => {
      const begin = performance.now();
      let ok = true;
      try { await new FontFace('Probe' + Math.random(), source).load(); } catch { ok = false; }
      return { ms: performance.now() - begin, ok };
    };
    t.face_from_bytes = await face(bytes);
    const url = window.__pelkoShell.commands.convertFileSrc(font.file_path);
    start = performance.now();
    await (await fetch(url)).arrayBuffer();
    t.fetch_url_ms = performance.now() - start;
    t.face_from_url = await face('url("' + url + '")');
    done(t);
  })().catch((error) => done(String(error)));
)";

}  // namespace

int main(int argc, char** argv) {
  const int imports = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::getenv("DISPLAY")) shared_x_server();
  RealWindow window(PELKO_BINARY);
  if (!window.start() || !window.wait_for_mark("pelko:boot-done")) {
    std::fprintf(stderr, "start failed:\n%s\n", window.log().c_str());
    return 1;
  }
  if (window.run_async_script(kPrepare) != kFontBytes) {
    std::fprintf(stderr, "could not build the font in the page\n");
    return 1;
  }
  std::printf("back end peak RSS before any import: %.1f MiB\n", peak_rss_mib(window));
  std::printf("breakdown of one import: %s\n", window.run_async_script(kBreakdown).dump().c_str());
  std::vector<double> dropped, numbers;
  for (int i = 0; i < imports; ++i) {
    const nlohmann::json ms = window.run_async_script(kDrop);
    if (!ms.is_number() || ms.get<double>() < 0) {
      std::fprintf(stderr, "import %d failed: %s\n%s\n", i, ms.dump().c_str(), window.log().c_str());
      return 1;
    }
    dropped.push_back(ms.get<double>());
  }
  report("25 MiB font: drop -> \"Imported font\" toast", dropped, 1500);
  std::printf("back end peak RSS after the page imports: %.1f MiB\n", peak_rss_mib(window));
  for (int i = 0; i < imports; ++i) {
    const nlohmann::json ms = window.run_async_script(kNumberArray);
    if (!ms.is_number() || ms.get<double>() < 0) {
      // WebDriver gives a script 30 s: past that the number array is reported as too slow.
      std::printf("25 MiB as a number array: no reply within the driver's 30 s (%s)\n", ms.dump().c_str());
      break;
    }
    numbers.push_back(ms.get<double>());
  }
  if (!numbers.empty()) report("25 MiB as a number array: invoke -> reply", numbers, 0);
  std::printf("back end peak RSS after the number arrays: %.1f MiB\n", peak_rss_mib(window));
  window.run_script("document.getElementById('win-close').click(); return true;");
  window.wait_exit(30000);
  return 0;
}
