#include "preview_soak.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "child_process.h"
#include "editor_steps.h"
#include "social_backend.h"
#include "temp_dir.h"
#include "webdriver.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace pelko::testing {
namespace {

constexpr auto kStepDeadline = std::chrono::seconds(kPreviewStepDeadlineSeconds);
// Cycles in a row whose waits ran out: the player is wedged and the program starts afresh.
constexpr int kWedged = 3;
constexpr const char* kClips[] = {"Clip_PreviewSoak_A_20s.mp4", "Clip_PreviewSoak_B_20s.mp4"};

struct Way {
  PreviewStart way;
  const char* name;
  const char* tool;   // the drawer's tool shown while it runs
  const char* cycle;  // the body of one cycle; `k` is the cycle's index
};

// Every cycle ends with Pause and the video standing; the step returns whether the preview moved
// after each Play (and after a change while it played). The out-point way pauses while its start
// is under way, as the first frames head for the picture, and does not wait for them to move.
constexpr Way kWays[] = {
    {PreviewStart::OutPoint, "out-point", "speed", R"(
      setSpeed(k % 2 ? 0.25 : 0.5);
      await toOutPoint();
      return await playBriefly();
    )"},
    {PreviewStart::Settled, "settled", "speed", R"(
      if (k === 0) setSpeed(0.5);
      if (stage().currentTime > stage().duration - 3) await seek(1, 5000);
      return await playHoldPause();
    )"},
    {PreviewStart::ClipLoad, "clip-load", "media", R"(
      if (k === 0) setSpeed(0.5);
      const name = k % 2 ? 'PreviewSoak_A' : 'PreviewSoak_B';
      const tile = [...document.querySelectorAll('.ed-bin-item')].find((t) => t.textContent.includes(name));
      if (!tile) throw new Error(`no tile of ${name} in the media bin`);
      tile.click();
      await until(() => $('ed-clip-name').textContent.includes(name) && stage().readyState >= 2 && !stage().seeking, 5000);
      return await playHoldPause();
    )"},
    {PreviewStart::SpeedWhilePaused, "speed-while-paused", "speed", R"(
      if (stage().currentTime > stage().duration - 3) await seek(1, 5000);
      setSpeed([0.25, 0.5, 2][k % 3]);
      return await playHoldPause();
    )"},
    {PreviewStart::SpeedWhilePlaying, "speed-while-playing", "speed", R"(
      if (stage().currentTime > stage().duration - 5) await seek(1, 5000);
      return await playHoldPause(() => setSpeed([0.25, 0.5, 2][k % 3]));
    )"},
    {PreviewStart::UndoOfSpeed, "undo-of-speed", "speed", R"(
      if (k === 0) setSpeed(0.25);
      if (stage().currentTime > stage().duration - 5) await seek(1, 5000);
      document.querySelector(`#ed-speed-seg [data-rate="${k % 2 ? 2 : 0.5}"]`).click();
      return await playHoldPause(() => $('ed-undo-btn').click());
    )"},
};

// What every cycle uses. Play and Pause are clicks on the play button, as the user gives them.
constexpr const char* kCycleHelpers = R"(
  const stage = () => $('ed-video');
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const hold = () => sleep(150 + Math.random() * 150);
  // The playhead to the Out point (the clip's end) as a user puts it there: a click at the ruler's
  // right end.
  const toOutPoint = async () => {
    const ruler = $('ed-ruler').getBoundingClientRect();
    const at = { bubbles: true, button: 0, clientX: ruler.right + 10, clientY: ruler.top + ruler.height / 2 };
    $('ed-ruler').dispatchEvent(new MouseEvent('mousedown', at));
    window.dispatchEvent(new MouseEvent('mouseup', at));
    await until(() => !stage().seeking && stage().currentTime > stage().duration - 0.05, 5000);
  };
  // Whether the stage video's time moves within 3 s.
  const moves = async () => {
    for (let before = stage().currentTime, waited = 0; waited < 3000; waited += 50) {
      await sleep(50);
      if (stage().currentTime - before > 0.01) return true;
      before = stage().currentTime;
    }
    return false;
  };
  // Pause when Play shows, then waits for the video to stand; whether Play showed.
  const pauseAndStand = async () => {
    const showedPause = $('ed-play-btn').textContent === '❚❚';
    if (showedPause) $('ed-play-btn').click();
    await until(() => stage().paused && !stage().seeking, 5000);
    return showedPause;
  };
  // Play, hold once the preview moves, (`change`, hold once it moves again,) Pause.
  const playHoldPause = async (change) => {
    $('ed-play-btn').click();
    const moved = [await moves()];
    await hold();
    if (change) {
      change();
      moved.push(await moves());
      await hold();
    }
    return { moved: moved.every(Boolean), showedPause: await pauseAndStand() };
  };
  // Play, hold, Pause: the start itself.
  const playBriefly = async () => {
    $('ed-play-btn').click();
    await hold();
    return { showedPause: await pauseAndStand() };
  };
)";

const Way& way_of(PreviewStart way) {
  for (const Way& w : kWays) {
    if (w.way == way) return w;
  }
  return kWays[0];
}

// The folder of the two clips, written once for the whole run and linked into each program's
// clips folder; empty when ffmpeg failed.
fs::path clips_source() {
  static TempDir dir;
  static const bool written = [] {
    for (const char* name : kClips) {
      if (!write_test_clip(dir / name, {}, 20, "1280x720")) return false;
    }
    return true;
  }();
  return written ? dir.path() : fs::path();
}

// The last lines of a program's log.
std::string log_tail(const std::string& text, int lines = 20) {
  std::size_t at = text.size();
  for (int n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at + 1);
}

int program_pid(const RealWindow& window) {
  std::ifstream in(window.folder() / "pid");
  int pid = 0;
  in >> pid;
  return pid;
}

// Every thread's stack of each web process of the program.
std::string web_process_stacks(int program) {
  std::string out;
  for (int pid : descendants_named(program, "WebKitWebProces")) {
    out += "== web process " + std::to_string(pid) + "\n";
    out += run_capture({"timeout", "120", "gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex", "set pagination off",
                        "-ex", "info threads", "-ex", "thread apply all bt 60"});
  }
  return out;
}

// The threads of those stacks that tell a hang: each process's main thread, and the media
// threads (named after their element's pad) that stand inside the web view's own code, as one
// handing a frame over to the main thread does.
std::string telling_threads(const std::string& stacks) {
  std::string kept;
  std::istringstream in(stacks);
  std::string block, line;
  auto keep = [&] {
    const std::string head = block.substr(0, block.find('\n', 1));
    const bool media = head.find(":src\"") != std::string::npos || head.find(":sink\"") != std::string::npos;
    if (block.starts_with("\nThread 1 (") || (media && block.find("libwebkit2gtk") != std::string::npos)) kept += block;
    block.clear();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("Thread ") || line.starts_with("== web process")) keep();
    if (line.starts_with("== web process")) kept += line + "\n";
    else block += "\n" + line;
  }
  keep();
  return kept;
}

// The whole stacks, kept as a file of the run's artifacts; its path.
fs::path keep_stacks(const std::string& stacks, const std::string& name) {
  const char* artifacts = std::getenv("PELKO_ARTIFACTS");
  const fs::path dir = artifacts && *artifacts ? fs::path(artifacts) : fs::temp_directory_path();
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".txt");
  std::ofstream(file) << stacks;
  return file;
}

// One program with the editor open on the first clip, the drawer showing the way's tool.
class SoakWindow {
 public:
  SoakWindow(const fs::path& binary, const Way& way, std::ostream& log) : window_(binary) {
    const fs::path clips = clips_source();
    if (clips.empty()) {
      log << "ffmpeg did not write the clips" << std::endl;
      return;
    }
    fs::create_directories(window_.clips_folder());
    for (const char* name : kClips) fs::create_hard_link(clips / name, window_.clips_folder() / name);
    if (!start_signed_in(window_, "preview_soak")) {
      log << "the program did not start: " << window_.log() << std::endl;
      return;
    }
    const json opened = open_in_editor(window_, kClips[0]);
    const json tool = editor_step(window_, std::string("document.querySelector('.ed-rail-tool[data-tool=\"") + way.tool +
                                               "\"]').click(); return true;");
    ready_ = opened.contains("ok") && tool.contains("ok");
    if (!ready_) log << "the editor did not open: " << opened.dump() << " " << tool.dump() << std::endl;
  }
  ~SoakWindow() {
    if (!ready_ || abandoned_) end_program();
  }
  bool ready() const { return ready_; }
  RealWindow& window() { return window_; }
  // The program ends at once rather than closing its window (its page may answer nothing).
  void abandon() { abandoned_ = true; }

 private:
  // The program and its web processes, which may answer nothing, end at once.
  void end_program() {
    const int pid = program_pid(window_);
    if (pid <= 0) return;
    for (int child : descendants_named(pid, "WebKit")) kill(child, SIGKILL);
    kill(pid, SIGKILL);
    window_.wait_exit(10000);
  }

  RealWindow window_;
  bool ready_ = false;
  bool abandoned_ = false;
};

}  // namespace

const char* preview_start_name(PreviewStart way) { return way_of(way).name; }

bool preview_start_named(const std::string& name, PreviewStart* way) {
  for (const Way& w : kWays) {
    if (name == w.name) {
      *way = w.way;
      return true;
    }
  }
  return false;
}

PreviewSoakResult soak_preview(const fs::path& binary, PreviewStart way_id, int cycles, std::ostream& log,
                               bool stop_at_freeze) {
  const Way& way = way_of(way_id);
  const auto began = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()) + " s";
  };
  PreviewSoakResult result;
  // What a cycle showed: to the log at once, and into the report.
  const auto note = [&](const std::string& what) {
    const std::string line = std::string(way.name) + ", cycle " + std::to_string(result.cycles) + " (" + elapsed() + "): " + what + "\n";
    log << line << std::flush;
    result.report += line;
  };
  // The whole stacks of what this cycle showed (a freeze, a wedged player), kept as a file; its path.
  const auto keep = [&](const std::string& stacks, const char* what) {
    return keep_stacks(stacks, std::string("preview-soak-") + way.name + "-" + what + "-" +
                                   std::to_string(result.cycles) + "-stacks");
  };
  std::unique_ptr<SoakWindow> soak;
  int k = 0;   // the cycle's index in its program
  int failed_starts = 0;
  int failed_in_a_row = 0;
  while (result.cycles < cycles) {
    if (!soak) {
      soak = std::make_unique<SoakWindow>(binary, way, log);
      k = 0;
      if (!soak->ready()) {
        soak.reset();
        if (++failed_starts < 3) continue;
        note("the program could not be started three times in a row");
        break;
      }
      failed_starts = 0;
    }
    RealWindow& window = soak->window();
    const std::string body = std::string(kCycleHelpers) + "const k = " + std::to_string(k) + ";" + way.cycle;
    const auto asked = std::chrono::steady_clock::now();
    auto step = std::async(std::launch::async, [&] { return editor_step(window, body); });
    ++result.cycles;
    ++k;
    std::string stacks;
    if (step.wait_for(kStepDeadline) == std::future_status::timeout) stacks = web_process_stacks(program_pid(window));
    const json reply = step.get();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
    result.slowest_step_s = std::max(result.slowest_step_s, took.count());
    if (reply.contains("ok") && stacks.empty()) {
      failed_in_a_row = 0;
      if (!reply["ok"].value("moved", true)) ++result.stood;
      if (result.cycles % 25 == 0) log << way.name << ": " << result.cycles << " cycles in " << elapsed() << std::endl;
      continue;
    }
    // A page that answered (now or late) was slow or failed a wait; one that answers nothing more is frozen.
    if (reply.contains("ok") || window.run_script("return true;") == true) {
      ++(stacks.empty() ? result.failed : result.late);
      note((stacks.empty() ? "failed: " : "answered after the deadline: ") + reply.dump());
      if (reply.contains("ok") || ++failed_in_a_row < kWedged) continue;
      // the page answers, so this is no freeze; its stacks show where the player stands
      const fs::path file = keep(web_process_stacks(program_pid(window)), "wedged");
      note("the player is wedged: the program starts afresh; all stacks: " + file.string());
      ++result.wedged;
      failed_in_a_row = 0;
      soak->abandon();
      soak.reset();
      continue;
    }
    soak->abandon();
    if (stacks.empty()) {
      // an answer that came in time but holds no result, and a page that answers no more: the
      // page went away (its process ended or it was loaded again), which is no freeze
      ++result.lost;
      note("the page went away: " + reply.dump() + "; the program " + window.program_state() + "; its log ends:\n" +
           log_tail(window.log()));
      soak.reset();
      continue;
    }
    ++result.freezes;
    result.freeze_cycles.push_back(result.cycles);
    const fs::path file = keep(stacks, "freeze");
    note("the page froze (" + std::to_string(k) + " cycles in this program): " + reply.dump() + "\nall stacks: " +
         file.string() + telling_threads(stacks));
    soak.reset();
    if (stop_at_freeze) break;
  }
  return result;
}

}  // namespace pelko::testing
