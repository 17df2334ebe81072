// Hotkey press to "replay-saved" on this computer's engine parts: a private 1920×1080 X screen
// with moving content played full screen by ffplay, the engine encoding it at 1080p60 and
// 20 Mbps with the desktop sound, and clip chords typed with xdotool. For each clip length it
// prints p50 and p95 of the time from the key press to the event, the clip's real bit rate,
// and the frames the capture dropped while the saves ran; then the load of the machine.
//
// Beside each save, as its floor on this disk: the same number of bytes written from memory to
// a new file in the same folder (open, 8 MiB writes, close), timed the same number of times in
// the same run, each next to the save it matches (before or after it, in turn). Ours, the
// reference and their ratio are printed on one line per clip length (goal: p95 <= 1.5 x the
// plain write), each press's pair on the line before.
//
// The press is the moment the X server takes the chord's last key, seen by a keyboard hook of our
// own; xdotool needs a while to start before it presses anything, and that time (the column
// "xdotool s", a median) is not the system's.
//
//   bench_hotkey_save [--presses N] [--lengths 30,60,180]
//
// The engine first buffers the longest length asked for (three minutes with the defaults).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_timing.h"
#include "app/command_table.h"
#include "app/startup.h"
#include "child_process.h"
#include "platform/headless_shell.h"
#include "platform/keyboard.h"
#include "replay/clip_chime.h"
#include "replay/replay_manager.h"
#include "replay/system_parts/system_engine_parts.h"
#include "services.h"
#include "temp_dir.h"

using namespace pelko;
using bench::load_average;
using bench::percentile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The chords of the lengths, in order: Alt+F5, Alt+F6, Alt+F7.
const char* const kKeys[] = {"alt+F5", "alt+F6", "alt+F7"};
const char* const kCodes[] = {"F5", "F6", "F7"};

std::mutex saved_mutex;
std::condition_variable saved_cv;
std::vector<std::pair<Clock::time_point, std::string>> saved;

// Notes when each key press reaches a keyboard hook of our own, as the application's hook sees it.
class PressObserver {
 public:
  PressObserver() {
    std::promise<platform::KeyboardHook*> installed;
    auto hook = installed.get_future();
    thread_ = std::thread([this, &installed] {
      std::unique_ptr<platform::KeyboardHook> owned;
      try {
        owned = platform::system_keyboard().install_hook([this](const platform::KeyEvent& e) {
          if (e.message != platform::KeyMessage::KeyDown && e.message != platform::KeyMessage::SysKeyDown) return;
          std::lock_guard lock(mutex_);
          presses_.push_back(Clock::now());
        });
      } catch (...) {
        installed.set_exception(std::current_exception());
        return;
      }
      installed.set_value(owned.get());
      owned->run();
    });
    try {
      hook_ = hook.get();
    } catch (...) {
      thread_.join();
      throw;
    }
  }
  ~PressObserver() {
    hook_->quit();
    thread_.join();
  }
  // The newest press at or before the time given.
  std::optional<Clock::time_point> last_press_before(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    for (auto it = presses_.rbegin(); it != presses_.rend(); ++it)
      if (*it <= at) return *it;
    return std::nullopt;
  }

 private:
  platform::KeyboardHook* hook_ = nullptr;
  std::mutex mutex_;
  std::vector<Clock::time_point> presses_;
  std::thread thread_;
};

// The reference: `size` bytes from memory into a new file in `folder`, as a plain program
// writes them; seconds from the open to the close. The file is removed afterwards, as the
// clips are.
double plain_write_seconds(const std::filesystem::path& folder, const std::vector<std::uint8_t>& bytes,
                           std::size_t size) {
  constexpr std::size_t kWrite = 8 * 1024 * 1024;
  const auto path = folder / "plain-write.bin";
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("the reference file could not be created");
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = ::write(fd, bytes.data() + at, std::min(kWrite, size - at));
    if (n <= 0) throw std::runtime_error("the reference write failed");
    at += std::size_t(n);
  }
  if (::close(fd) != 0) throw std::runtime_error("the reference close failed");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::filesystem::remove(path);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int presses = 5;
  std::vector<std::uint64_t> lengths = {30, 60, 180};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--presses")) presses = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--lengths")) {
      lengths.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');) lengths.push_back(std::stoull(n));
    }
  }
  if (lengths.empty() || lengths.size() > 3) {
    std::fprintf(stderr, "one to three lengths\n");
    return 2;
  }

  testing::XServer screen(1920, 1080, false);
  setenv("DISPLAY", screen.display().c_str(), 1);
  testing::PulseServer sound;
  setenv("PULSE_SERVER", sound.server().c_str(), 1);
  testing::ChildProcess player(
      {"ffplay", "-loglevel", "error", "-fs", "-f", "lavfi", "testsrc2=size=1920x1080:rate=60,noise=alls=20:allf=t"},
      {"SDL_AUDIODRIVER=dummy"});
  testing::TempDir dir;
  PressObserver observer;

  auto shell = std::make_shared<platform::HeadlessShell>([](const platform::HeadlessShell::Event& e) {
    if (e.name != "replay-saved" && e.name != "replay-error") return;
    std::lock_guard lock(saved_mutex);
    saved.emplace_back(Clock::now(), e.name + " " + e.payload_json);
    saved_cv.notify_all();
  });
  platform::AppHandle app(shell);
  app::register_state_objects(app, replay::system_engine_parts());
  auto state = app.try_state<replay::InstantReplayState>();

  core::HotkeySettings hotkeys;
  hotkeys.clip_bindings.clear();
  for (std::size_t i = 0; i < lengths.size(); ++i)
    hotkeys.clip_bindings.push_back({{.alt = true, .ctrl = false, .shift = false, .code = kCodes[i]}, lengths[i]});
  state->set_hotkey_settings(hotkeys);
  replay::store_clip_sound_enabled(false);

  core::ReplayConfig config;
  config.resolution = core::Resolution::P1080;
  config.framerate = core::Framerate::Fps60;
  config.bitrate_mbps = 20;
  config.buffer_duration_secs = 180;
  config.output_directory = dir.path();
  config.audio.mic_enabled = false;
  core::OrderedJson args = {{"config", config}};
  auto reply = app::invoke_command(app, "start_replay_buffer", args.dump());
  if (reply.text != "null") {
    std::fprintf(stderr, "engine did not start: %s\n", reply.text.c_str());
    return 1;
  }
  const double longest = double(*std::max_element(lengths.begin(), lengths.end()));
  std::printf("buffering %.0f s of 1080p60 at 20 Mbps...\n", longest);
  std::fflush(stdout);
  // The ring keeps whole groups of pictures within its length, so it holds a little less.
  while (state->status().buffered_duration_secs < longest - 1) std::this_thread::sleep_for(500ms);

  // The reference's bytes: as many as the longest clip can hold, touched once so that no page of
  // them is faulted in while a write is timed.
  std::vector<std::uint8_t> reference_bytes(std::size_t(longest * 20e6 / 8 * 1.25));
  for (std::size_t i = 0; i < reference_bytes.size(); ++i) reference_bytes[i] = std::uint8_t(i * 2654435761u >> 24);

  std::printf("%-8s %8s %8s %10s %8s %8s %10s\n", "clip", "p50 s", "p95 s", "clip Mbps", "dropped", "encoded",
              "xdotool s");
  std::vector<std::pair<std::string, std::pair<std::vector<double>, std::vector<double>>>> compared;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::vector<double> latencies, xdotool_starts, plain_writes;
    double mbps = 0;
    const auto before = state->status();
    std::uintmax_t clip_bytes = 0;
    for (int n = 0; n < presses; ++n) {
      // Every other reference write comes just before the press (as large as the last clip), the
      // others just after the save, so that neither side always follows the other.
      const bool reference_first = n % 2 == 1;
      if (reference_first) plain_writes.push_back(plain_write_seconds(dir.path(), reference_bytes, clip_bytes));
      std::size_t seen;
      {
        std::lock_guard lock(saved_mutex);
        seen = saved.size();
      }
      const auto pressed = Clock::now();
      testing::run_capture({"xdotool", "key", kKeys[i]});
      std::unique_lock lock(saved_mutex);
      if (!saved_cv.wait_for(lock, 60s, [&] { return saved.size() > seen; })) {
        std::fprintf(stderr, "no event for a %llu s clip\n", (unsigned long long)lengths[i]);
        return 1;
      }
      const auto [at, what] = saved[seen];
      lock.unlock();
      if (!what.starts_with("replay-saved")) {
        std::fprintf(stderr, "%s\n", what.c_str());
        return 1;
      }
      const auto chord = observer.last_press_before(at);
      if (!chord || *chord < pressed) {
        std::fprintf(stderr, "the chord's key press was not seen\n");
        return 1;
      }
      latencies.push_back(std::chrono::duration<double>(at - *chord).count());
      xdotool_starts.push_back(std::chrono::duration<double>(*chord - pressed).count());
      for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
        clip_bytes = std::filesystem::file_size(f.path());
        std::filesystem::remove(f.path());
      }
      mbps = double(clip_bytes) * 8 / 1e6 / double(lengths[i]);
      if (clip_bytes > reference_bytes.size()) reference_bytes.resize(clip_bytes, 0x5a);
      if (!reference_first) plain_writes.push_back(plain_write_seconds(dir.path(), reference_bytes, clip_bytes));
      std::this_thread::sleep_for(1s);  // out of the debounce, and a new name
    }
    std::printf("  each press, ours/plain write s:");
    for (std::size_t n = 0; n < latencies.size(); ++n) std::printf(" %.3f/%.3f", latencies[n], plain_writes[n]);
    std::printf("\n");
    const auto after = state->status();
    std::printf("%-8s %8.3f %8.3f %10.1f %8llu %8llu %10.3f\n", (std::to_string(lengths[i]) + " s").c_str(),
                percentile(latencies, 0.5), percentile(latencies, 0.95), mbps,
                (unsigned long long)(after.dropped_frames - before.dropped_frames),
                (unsigned long long)(after.encoded_frames - before.encoded_frames), percentile(xdotool_starts, 0.5));
    std::fflush(stdout);
    compared.push_back({std::to_string(lengths[i]) + " s clip: key press -> replay-saved (reference: plain write)",
                        {latencies, plain_writes}});
  }
  for (const auto& [what, figures] : compared) bench::compare(what.c_str(), figures.first, figures.second, "s", 1.5, 0.95);
  std::printf("load average %s on %ld CPUs\n", load_average().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  app::invoke_command(app, "stop_replay_buffer", "");
  return 0;
}
