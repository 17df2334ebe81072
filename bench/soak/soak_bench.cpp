// Memory of a long-lived process that starts and stops the replay engine again and again, on
// this computer's parts (X capture, the encoder worker, the audio pipeline) on a private X
// server and PulseAudio, with moving content on the screen and a tone on the output:
//   - resident size idle before the first start, at rest after each start/stop cycle, after
//     as many size changes of a running engine, and at the end;
//     goal: at rest after the cycles <= idle + 40 MB;
//   - while each cycle runs, the growth from its first second of encoded frames to a full
//     buffer against the encoded bytes the ring gained; goal: <= 1.05 x those bytes + 32 MB;
//   - the heap allocator's figures beside each, to tell live memory from freed memory kept.
// Run: build/bin/bench_soak [--cycles N] [--seconds S] (S: running time of a cycle, default
// the 30 s buffer and a little more). Needs Xvfb, openbox, pulseaudio, paplay and ffplay.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "child_process.h"
#include "platform/headless_shell.h"
#include "platform/memory.h"
#include "platform/runtime.h"
#include "replay/replay_manager.h"
#include "replay/system_parts/system_engine_parts.h"
#include "services.h"
#include "temp_dir.h"
#include "tone_player.h"

namespace {

using namespace pelko;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::uint64_t kBufferSecs = 30;

struct Options {
  int cycles = 30;
  double seconds = kBufferSecs + 3;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--cycles") options.cycles = std::atoi(argv[i + 1]);
    if (flag == "--seconds") options.seconds = std::atof(argv[i + 1]);
  }
  return options;
}

double resident_mb() { return static_cast<double>(platform::resident_bytes()) / kMiB; }

std::string heap_text() {
  const platform::HeapFigures heap = platform::heap_figures();
  char text[160];
  std::snprintf(text, sizeof text, "%8.1f %8.1f %8.1f %6llu", static_cast<double>(heap.in_use) / kMiB,
                static_cast<double>(heap.free_held) / kMiB, static_cast<double>(heap.mapped) / kMiB,
                static_cast<unsigned long long>(heap.arenas));
  return text;
}

core::ReplayConfig config_at(core::Resolution resolution, const std::filesystem::path& folder) {
  core::ReplayConfig config;
  config.resolution = resolution;
  config.framerate = core::Framerate::Fps30;
  config.bitrate_mbps = 20;
  config.buffer_duration_secs = kBufferSecs;
  config.output_directory = folder;
  return config;
}

// Waits out `seconds` of a running engine; returns the encoded bytes the ring holds then.
std::uint64_t run_for(replay::InstantReplayState& state, double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return state.status().buffered_bytes;
}

// Waits until the engine has encoded its first second of frames: by then the capture's frame
// pool, the converter and the encoder hold their memory, and what grows after is the ring.
void wait_settled(replay::InstantReplayState& state) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (state.status().encoded_frames < 30 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
}

void print_rest(const char* what, double resident, double idle) {
  std::printf("%-22s %10.1f %+10.1f  %s\n", what, resident, resident - idle, heap_text().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  testing::XServer x_server;
  testing::PulseServer pulse;
  testing::ChildProcess player({"ffplay", "-loglevel", "error", "-an", "-fs", "-f", "lavfi",
                                "testsrc2=size=1280x720:rate=30"},
                               {"SDL_AUDIODRIVER=dummy"});
  testing::TonePlayer tone(testing::kTestOutputSink, 0.3, 440.0, 3600.0);
  testing::TempDir folder;

  replay::ReplayServices services;
  services.parts = replay::system_engine_parts();
  replay::InstantReplayState state(platform::AppHandle(std::make_shared<platform::HeadlessShell>()),
                                   std::move(services));
  std::this_thread::sleep_for(1s);  // the player's window is up
  const double idle = resident_mb();

  std::printf("== %d start/stop cycles of 720p30, %llu s buffer, %.0f s each\n", options.cycles,
              static_cast<unsigned long long>(kBufferSecs), options.seconds);
  std::printf("%-22s %10s %10s  %8s %8s %8s %6s\n", "at rest", "RSS MB", "vs idle", "heap use", "heap free",
              "mmapped", "arenas");
  print_rest("idle", idle, idle);
  std::printf("%-22s %10s %10s %10s %10s\n", "  while running", "ring MB", "growth MB", "goal MB", "within");

  bool ring_within = true;
  for (int cycle = 1; cycle <= options.cycles; ++cycle) {
    platform::block_on(state.start(config_at(core::Resolution::P720, folder.path()), std::nullopt, false));
    const double early_rss = resident_mb();
    const auto started = std::chrono::steady_clock::now();
    wait_settled(state);
    const std::uint64_t early_bytes = state.status().buffered_bytes;
    const double ring_rss = resident_mb();
    const double settled_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::uint64_t ring_bytes = run_for(state, options.seconds - settled_secs);
    const double growth = resident_mb() - ring_rss;
    const double ring_mb = (static_cast<double>(ring_bytes) - static_cast<double>(early_bytes)) / kMiB;
    const double goal = 1.05 * ring_mb + 32;
    ring_within = ring_within && growth <= goal;
    std::printf("%-22s %10.1f %10.1f %10.1f %10s   (engine start %+.1f MB)\n", "  while running", ring_mb, growth,
                goal, growth <= goal ? "yes" : "NO", early_rss - idle);
    platform::block_on(state.stop());
    std::this_thread::sleep_for(1s);
    print_rest(("after cycle " + std::to_string(cycle)).c_str(), resident_mb(), idle);
  }
  const double after_cycles = resident_mb();

  std::printf("== %d size changes of a running engine (720p <-> 1080p, 3 s each)\n", options.cycles);
  platform::block_on(state.start(config_at(core::Resolution::P720, folder.path()), std::nullopt, false));
  for (int change = 1; change <= options.cycles; ++change) {
    const auto resolution = change % 2 == 1 ? core::Resolution::P1080 : core::Resolution::P720;
    platform::block_on(state.update_config(config_at(resolution, folder.path()), false));
    std::this_thread::sleep_for(3s);
  }
  platform::block_on(state.stop());
  std::this_thread::sleep_for(1s);
  print_rest("after size changes", resident_mb(), idle);

  std::this_thread::sleep_for(5s);
  const double end = resident_mb();
  print_rest("end", end, idle);
  const bool rest_within = after_cycles <= idle + 40 && end <= idle + 40;
  std::printf("goal at rest <= idle + 40 MB (%.1f MB): %s; ring while running within its goal: %s\n", idle + 40,
              rest_within ? "yes" : "NO", ring_within ? "yes" : "NO");
  return 0;
}
