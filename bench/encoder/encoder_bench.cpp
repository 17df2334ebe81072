// The whole video path on a private X screen: X capture at the configured rate, conversion,
// the NVENC stand-in runtime and the ring, with moving content played full screen by ffplay.
// For each case it prints the frames per second the capture delivered and the encoder
// stored, the share of delivered frames the capture had to drop because the encoder was
// still busy (pool or frame channel full), capture-to-ring latency (p50/p99) and the CPU
// used by this process (capture, conversion, encoding) and by the X server (the grabs).
//
//   encoder_bench [--seconds N] [--cpus LIST] [--case 720p30|1080p60|1440p60]...
//
// --cpus pins the pipeline (this process) to the listed CPUs, like taskset, after the X
// server and the content player have started on the others.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "replay/capture/capture_session.h"
#include "replay/encoder/encoder_worker.h"
#include "replay/ring_buffer.h"
#include "services.h"

using namespace pelko;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
  std::string name;
  std::uint32_t screen_width, screen_height;
  core::Resolution resolution;
  core::Framerate framerate;
  std::uint32_t fps;
};

const Case kCases[] = {
    {"720p30", 1920, 1080, core::Resolution::P720, core::Framerate::Fps30, 30},
    {"1080p60", 1920, 1080, core::Resolution::P1080, core::Framerate::Fps60, 60},
    {"1440p60", 2560, 1440, core::Resolution::P1440, core::Framerate::Fps60, 60},
};

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the Xvfb this process started.
double server_cpu_seconds() {
  std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
  pid_t pid = 0;
  while (children >> pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (line.find("(Xvfb)") == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

void pin_to(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream list(cpus);
  std::string item;
  while (std::getline(list, item, ',')) {
    auto dash = item.find('-');
    int first = std::stoi(item.substr(0, dash));
    int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

std::uint64_t percentile(std::vector<std::uint64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

void run_case(const Case& c, int seconds, const std::string& cpus) {
  testing::XServer screen(int(c.screen_width), int(c.screen_height), false);
  std::string source = "testsrc2=size=" + std::to_string(c.screen_width) + "x" + std::to_string(c.screen_height) +
                       ":rate=" + std::to_string(c.fps);
  testing::ChildProcess player({"ffplay", "-loglevel", "error", "-an", "-fs", "-f", "lavfi", source},
                               {"SDL_AUDIODRIVER=dummy"});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Threads made from here on (capture, worker, encoder pool) inherit the pin.
  if (!cpus.empty()) pin_to(cpus);

  core::ReplayConfig config;
  config.resolution = c.resolution;
  config.framerate = c.framerate;
  config.bitrate_mbps = 20;
  config.preferred_encoder = core::PreferredEncoder::NvidiaNvenc;
  auto frames = std::make_shared<replay::FrameChannel>(replay::kFrameChannelCapacity);
  auto commands = std::make_shared<replay::EncoderCommandChannel>(replay::kEncoderCommandCapacity);
  auto ring = replay::RingBuffer::create(60);
  auto encoded = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto [device_sender, device_receiver] = platform::make_oneshot<platform::DevicePtr>();
  auto [ready_sender, ready_receiver] = platform::make_oneshot<replay::EncoderReady>();
  const auto start = Clock::now();

  std::mutex latency_mutex;
  std::vector<std::uint64_t> latencies_us;
  std::atomic<bool> measuring{false};
  encoder::WorkerEnvironment environment;
  environment.frame_stored = [&](std::uint64_t pts_us) {
    if (!measuring) return;
    auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::lock_guard guard(latency_mutex);
    latencies_us.push_back(std::uint64_t(now_us) - pts_us);
  };

  auto worker = encoder::spawn_encoder_worker(
      {config, std::move(device_receiver), frames, commands, std::move(ready_sender), ring, encoded, {}, {}},
      environment);
  auto capture = capture::start_capture(
      capture::system_capture_platform(),
      replay::CaptureStart{.config = config,
                           .frames = frames,
                           .device_handoff = std::move(device_sender),
                           .frame_rate = std::make_shared<std::atomic<std::uint32_t>>(c.fps),
                           .dropped_frames = dropped,
                           .start = start,
                           .bound_game = std::nullopt,
                           .on_capture_failed = {}});
  auto ready = ready_receiver.wait_for(std::chrono::seconds(10));
  if (!ready || !std::holds_alternative<std::string>(*ready)) {
    std::printf("%-8s encoder did not start\n", c.name.c_str());
    return;
  }

  std::this_thread::sleep_for(std::chrono::seconds(2));  // warm up
  measuring = true;
  const auto encoded0 = encoded->load(), dropped0 = dropped->load();
  const double cpu0 = process_cpu_seconds(), server0 = server_cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_cpu_seconds() - cpu0, server = server_cpu_seconds() - server0;
  const auto encoded_n = encoded->load() - encoded0, dropped_n = dropped->load() - dropped0;
  measuring = false;

  capture->stop();
  auto [ack_sender, ack_receiver] = platform::make_oneshot<std::monostate>();
  commands->try_send(replay::EncoderStop{std::move(ack_sender)});
  ack_receiver.wait_for(std::chrono::seconds(3));
  worker.join();

  std::lock_guard guard(latency_mutex);
  std::printf("%-8s cpus=%-5s captured %5.1f fps  encoded %5.1f fps  dropped %5.2f%% (%llu of %llu)  "
              "latency p50 %5.1f ms p99 %5.1f ms  cores: pipeline %.2f, X server %.2f\n",
              c.name.c_str(), cpus.empty() ? "all" : cpus.c_str(), double(encoded_n + dropped_n) / wall,
              double(encoded_n) / wall,
              encoded_n + dropped_n ? 100.0 * double(dropped_n) / double(encoded_n + dropped_n) : 0.0,
              static_cast<unsigned long long>(dropped_n), static_cast<unsigned long long>(encoded_n + dropped_n),
              double(percentile(latencies_us, 0.5)) / 1000, double(percentile(latencies_us, 0.99)) / 1000,
              cpu / wall, server / wall);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  std::string cpus;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--cpus" && i + 1 < argc) {
      cpus = argv[++i];
    } else if (arg == "--case" && i + 1 < argc) {
      wanted.push_back(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--cpus LIST] [--case NAME]...\n", argv[0]);
      return 2;
    }
  }
  std::vector<const Case*> cases;
  for (const Case& c : kCases) {
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), c.name) != wanted.end()) cases.push_back(&c);
  }
  if (cases.size() == 1) {
    run_case(*cases.front(), seconds, cpus);
    return 0;
  }
  // Each case gets a process of its own: its X server goes away with it, and Xlib ends any
  // process whose display connection breaks.
  for (const Case* c : cases) {
    std::vector<std::string> args = {"/proc/self/exe", "--case", c->name, "--seconds", std::to_string(seconds)};
    if (!cpus.empty()) args.insert(args.end(), {"--cpus", cpus});
    testing::ChildProcess child(args);
    child.wait_exit((seconds + 60) * 1000);
  }
  return 0;
}
