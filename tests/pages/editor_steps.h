#pragma once
// Steps of page script run in the editor of the real window, for its tests and benchmarks: each
// step is an async body that may use the helpers below and returns a value. And the clips they
// open.
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <sys/ptrace.h>
#include <sys/wait.h>

#include "child_process.h"
#include "webdriver.h"

namespace pelko::testing {

// Polling, seeking, reading toasts, the speed slider and the stage's picture.
inline constexpr const char* kEditorPageHelpers = R"(
  const done = arguments[arguments.length - 1];
  const $ = (id) => document.getElementById(id);
  const until = (test, ms = 60000) => new Promise((resolve, reject) => {
    const end = Date.now() + ms;
    const tick = () => (test() ? resolve() : Date.now() > end ? reject(new Error('timed out: ' + test)) : setTimeout(tick, 50));
    tick();
  });
  // Ends once the video stands at t. The editor may seek on its own meanwhile (to the start when a
  // clip loads), which moves the video away again: then it is asked for t once more.
  const seek = (t, ms = 20000) => new Promise((resolve, reject) => {
    const video = $('ed-video');
    const timer = setTimeout(() => {
      video.removeEventListener('seeked', onSeeked);
      reject(new Error(`a seek to ${t} s did not end in ${ms} ms (the video stands at ${video.currentTime} s)`));
    }, ms);
    const onSeeked = () => {
      if (video.seeking) return;
      if (Math.abs(video.currentTime - t) > 0.05) {
        video.currentTime = t;
        return;
      }
      video.removeEventListener('seeked', onSeeked);
      clearTimeout(timer);
      resolve();
    };
    video.addEventListener('seeked', onSeeked);
    video.currentTime = t;
  });
  const toasts = () => [...document.querySelectorAll('#toast-area .toast')].map((e) => e.textContent);
  // The speed slider moved to `rate`, as the user moves it.
  const setSpeed = (rate) => {
    const slider = $('ed-speed-range');
    slider.value = String(rate);
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  };
  // The stage's picture: the still the editor holds over its video while that settles, or the video.
  const stagePicture = () => document.querySelector('#ed-video-stage .ed-stage-still') ?? $('ed-video');
)";

// The processes below `root` whose name starts with `prefix` (a name is cut at 15 characters).
inline std::vector<int> descendants_named(int root, const std::string& prefix) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(id)] = ppid;
    name[std::stoi(id)] = line.substr(open + 1, close - open - 1);
  }
  std::vector<int> found;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with(prefix)) continue;
    for (int up = parent[pid]; up > 1; up = parent.count(up) ? parent[up] : 0) {
      if (up == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}


// The threads named `name` of the processes whose name starts with `process`, below `root`, held
// stopped (traced, as a debugger stops one thread) until this goes: the rest of each process runs
// on. The web view's player hands its decoded frames to the picture from "vqueue:src", so holding
// that makes the picture stand while the video plays on, as a player that stalls does.
class HeldThreads {
 public:
  HeldThreads(int root, const std::string& process, const std::string& name) {
    for (int pid : descendants_named(root, process)) {
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (!comm.starts_with(name)) continue;
        const int tid = std::stoi(task.path().filename().string());
        if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
        int status = 0;
        if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 && waitpid(tid, &status, __WALL) == tid) {
          held_.push_back(tid);
        } else {
          ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        }
      }
    }
  }
  ~HeldThreads() {
    for (int tid : held_) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }
  HeldThreads(const HeldThreads&) = delete;
  HeldThreads& operator=(const HeldThreads&) = delete;
  std::size_t count() const { return held_.size(); }

 private:
  std::vector<int> held_;
};

// Page script: the editor's In point at 1 s and Out point at 25 s, its Speed tool open, and one
// untimed Play, which builds the sound's graph; returns the trim's summary.
inline constexpr const char* kPreviewBetweenInAndOut = R"(
  await seek(1); $('ed-set-in-btn').click();
  await seek(25); $('ed-set-out-btn').click();
  document.querySelector('.ed-rail-tool[data-tool="speed"]').click();
  $('ed-play-btn').click();
  const started = $('ed-video').currentTime;
  await until(() => $('ed-video').currentTime > started + 0.1, 10000);
  $('ed-play-btn').click();
  return $('ed-trim-summary').textContent;
)";

// Page script: Play on the editor's preview held 2 s, the stage's picture (of a clip of
// write_numbered_clip at 1280x720) read every 100 ms, then Pause, once the video stands:
// {samples: [{at (s since Play), picture (s), code (the time code, s), time (the video's
// currentTime), playing}], after (the video's time), picture, code}.
inline constexpr const char* kHeldPlay = R"(
  const strip = document.createElement('canvas');
  strip.width = 16;
  strip.height = 1;
  const pen = strip.getContext('2d', { willReadFrequently: true });
  const picture = () => {
    pen.drawImage($('ed-video'), 0, 0, 1280, 48, 0, 0, 16, 1);
    const blocks = pen.getImageData(0, 0, 16, 1).data;
    let frame = 0;
    for (let bit = 0; bit < 16; bit++) if (blocks[4 * bit] > 128) frame |= 1 << bit;
    return frame / 30;
  };
  const code = () => {
    const [m, s] = $('ed-timecode').textContent.split(' / ')[0].split(':');
    return 60 * Number(m) + Number(s);
  };
  const pressed = performance.now();
  $('ed-play-btn').click();
  const samples = [];
  while (performance.now() - pressed < 2000) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const v = $('ed-video');
    samples.push({ at: (performance.now() - pressed) / 1000, picture: picture(), code: code(), time: v.currentTime,
                   playing: $('ed-play-btn').textContent === '❚❚' });
  }
  $('ed-play-btn').click();
  await until(() => $('ed-video').paused && !$('ed-video').seeking, 5000);
  await new Promise((resolve) => setTimeout(resolve, 200));
  return { samples, after: $('ed-video').currentTime, picture: picture(), code: code() };
)";

// {"ok": value} or {"error": text}; a step the driver got no reply to says so, and whether the
// program still runs.
inline nlohmann::json editor_step(RealWindow& window, const std::string& body) {
  const std::string script = std::string(kEditorPageHelpers) + "(async () => {" + body +
                             "})().then((v) => done({ ok: v ?? null }), (e) => done({ error: String(e) }));";
  nlohmann::json reply = window.run_async_script(script);
  if (reply.is_object() && (reply.contains("ok") || reply.contains("error"))) return reply;
  return {{"error", "no reply to the step: " + reply.dump() + "; the program " + window.program_state()}};
}

// Opens the Library's clip `name` in the editor's workspace and waits for its video.
inline nlohmann::json open_in_editor(RealWindow& window, const std::string& name) {
  return editor_step(window, R"(
    const card = () => document.querySelector('article.clip-card[data-path$=")" + name + R"("] .clip-edit');
    document.querySelector('.rail-btn[data-tab="library"]').click();
    await until(card);
    card().click();
    await until(() => $('ed-video').readyState >= 2 && $('ed-video').duration > 1);
    return { duration: $('ed-video').duration, summary: $('ed-trim-summary').textContent };
  )");
}

// Where the program in the window keeps the editor's projects.
inline std::filesystem::path projects_folder(RealWindow& window) { return window.folder() / "data" / "Skorvix" / "projects"; }

// The editor's stored projects as the program lists them, path to text: the ".json" files of its
// projects folder. A save in progress sits beside them as a hidden ".{name}.partial" until it is
// renamed into place, and is no project yet.
inline std::map<std::filesystem::path, std::string> stored_projects(RealWindow& window) {
  std::map<std::filesystem::path, std::string> projects;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(projects_folder(window), ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    projects[entry.path()] = text.str();
  }
  return projects;
}

// The files of the folder whose names start with `prefix`.
inline std::vector<std::filesystem::path> files_named(const std::filesystem::path& folder, const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

// Clicks "Export Now" and waits, in steps shorter than WebDriver's limit on one script, until
// the dialog closes or an error toast shows: {over, hidden, toasts, seconds}.
inline nlohmann::json export_and_wait(RealWindow& window, int limit_s = 120) {
  nlohmann::json started = editor_step(window, R"(
    for (const toast of document.querySelectorAll('#toast-area .toast')) toast.remove();
    window.__exportStarted = performance.now();
    $('ed-exp-start').click();
    return true;
  )");
  if (!started.contains("ok")) return started;
  nlohmann::json over;
  for (int waited = 0; waited < limit_s; waited += 15) {
    over = editor_step(window, R"(
      const over = () => $('ed-export-modal').hidden || Boolean(document.querySelector('#toast-area .toast.err'));
      await until(over, 15000).catch(() => {});
      return { over: over(), hidden: $('ed-export-modal').hidden, toasts: toasts(),
               seconds: (performance.now() - window.__exportStarted) / 1000 };
    )");
    if (!over.contains("ok") || over["ok"]["over"] == true) break;
  }
  return over;
}

// A clip of `seconds` of a test picture of `size` at 30 fps (a keyframe each second) and a 1 kHz
// tone; `extra` are further encoder options.
inline bool write_test_clip(const std::filesystem::path& clip, std::vector<std::string> extra = {}, int seconds = 10,
                            const std::string& size = "640x360") {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30",
                                   "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-t",
                                   std::to_string(seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-c:a", "aac", "-ac", "2", clip.string()});
  int code = -1;
  run_capture(argv, &code);
  return code == 0;
}

// A clip of `seconds` at 30 fps whose frames carry their number: a strip of sixteen blocks across
// the top fifteenth of the picture, white for a set bit, lowest bit left, over a test picture; and
// a 1 kHz tone. kReadFrameNumber reads the number back in the page.
inline bool write_numbered_clip(const std::filesystem::path& clip, int seconds = 30, int width = 1280, int height = 720) {
  const std::string strip = std::to_string(width) + ":" + std::to_string(height / 15);
  int code = -1;
  run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
               "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30", "-f", "lavfi", "-i",
               "nullsrc=size=16x1:rate=30,format=gray,geq=lum='255*mod(floor(N/pow(2\\,X))\\,2)',scale=" + strip +
                   ":flags=neighbor",
               "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000", "-filter_complex",
               "[0][1]overlay=0:0:shortest=1,format=yuv420p[v]", "-map", "[v]", "-map", "2", "-t", std::to_string(seconds),
               "-c:v", "libx264", "-g", "30", "-c:a", "aac", "-ac", "2", clip.string()},
              &code);
  return code == 0;
}

// Page script: frameShown(picture) is the number of the frame of a clip of write_numbered_clip
// that `picture` (a video, or a canvas drawn from one) shows, as the page draws it; null when it
// draws nothing.
inline constexpr const char* kReadFrameNumber = R"(
  const frameStrip = document.createElement('canvas');
  frameStrip.width = 17;
  frameStrip.height = 1;
  const framePen = frameStrip.getContext('2d', { willReadFrequently: true });
  const frameShown = (picture) => {
    const width = picture.videoWidth ?? picture.width, height = picture.videoHeight ?? picture.height;
    // a red pixel beside the blocks stays red unless the picture draws over it
    framePen.fillStyle = '#f00';
    framePen.fillRect(0, 0, 17, 1);
    framePen.drawImage(picture, 0, 0, width, height / 15, 0, 0, 16, 1);
    framePen.drawImage(picture, 0, 0, 1, 1, 16, 0, 1, 1);
    const pixels = framePen.getImageData(0, 0, 17, 1).data;
    if (pixels[64] > 200 && pixels[65] < 50) return null;
    let frame = 0;
    for (let bit = 0; bit < 16; bit++) if (pixels[4 * bit] > 128) frame |= 1 << bit;
    return frame;
  };
)";

// Page script (after kReadFrameNumber): lookedFrame() is the frame the stage's clock looked at
// when it last placed the playhead, or, where it has not looked since the last call, the frame
// the stage shows now. The player may move its picture on by several frames (after a stall) between
// the clock's look and a read of the test's later in the same paint, and the playhead answers only
// for the picture the page saw. The clock's looks are its draws of a video onto its 16x9 canvas:
// each is drawn from one copy of the video's picture, which the test reads too.
inline constexpr const char* kLookedFrame = R"(
  if (!globalThis.__lookedPicture) {
    const picture = (globalThis.__lookedPicture = document.createElement('canvas'));
    const pen = picture.getContext('2d');
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
      if (!(image instanceof HTMLVideoElement) || this.canvas.width !== 16 || this.canvas.height !== 9 ||
          !image.videoWidth) {
        return draw.call(this, image, ...rest);
      }
      picture.width = image.videoWidth;
      picture.height = image.videoHeight;
      draw.call(pen, image, 0, 0);
      picture.looked = true;
      return draw.call(this, picture, ...rest);
    };
  }
  const lookedFrame = () => {
    const picture = globalThis.__lookedPicture;
    if (!picture.looked) return frameShown(stagePicture());
    picture.looked = false;
    return frameShown(picture);
  };
)";

// Page script: painted() ends at each frame the page paints, once the editor has moved the
// playhead for it, with the frame's time; playhead() and timeCode() are where the playhead and
// the time code stand, in seconds.
inline constexpr const char* kPaintedFrames = R"(
  const playhead = () => (Number.parseFloat($('ed-playhead').style.left) / 100) * $('ed-video').duration;
  const timeCode = () => {
    const [m, s] = $('ed-timecode').textContent.split(' / ')[0].split(':');
    return 60 * Number(m) + Number(s);
  };
  // a size observer reports after the frame's animation callbacks, before the paint
  const marker = document.body.appendChild(document.createElement('div'));
  marker.style.cssText = 'position:fixed;left:0;top:0;height:1px;width:1px;pointer-events:none';
  let onPaint = null;
  new ResizeObserver(() => onPaint?.()).observe(marker);
  const painted = () => new Promise((resolve) => {
    requestAnimationFrame((time) => {
      onPaint = () => resolve(time);
      marker.style.width = marker.style.width === '1px' ? '2px' : '1px';
    });
  });
)";

}  // namespace pelko::testing
