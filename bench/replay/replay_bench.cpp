// Replay engine figures, side by side with their goals or a reference, in one run:
//   - snapshot time of a full 180 s × 50 Mbps ring (goal ≤ 5 ms);
//   - status() time for a 30 s and a 180 s ring (must not grow with the ring);
//   - clip write time for 60 s × 20 Mbps against `ffmpeg -c copy` of the same bytes
//     (goal ≤ 1.0× ffmpeg's time);
//   - resident memory of a full 180 s × 50 Mbps ring while it keeps trimming
//     (goal ≤ 1.05 × the encoded bytes + 32 MB, flat).
// Run: build/bin/bench_replay [work folder]. Needs the ffmpeg tool.
#include "../bench_timing.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/runtime.h"
#include "replay/clip_writer.h"
#include "replay/fake/fake_engine_parts.h"
#include "replay/fake/fixture_media.h"
#include "replay/replay_manager.h"
#include "replay/ring_buffer.h"

namespace {

using namespace pelko::replay;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using pelko::bench::median_ms;
using pelko::bench::ms_since;

// The second field of statm counts resident pages, so it is multiplied by the page size and
// reported in units of 1024 × 1024 bytes. If the file can't be read, the result is 0.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Synthetic 60 fps video at a bit rate: keyframes every second four times the size of the
// other frames, sizes jittered ±20 %; the AAC packets of 192 kbit/s beside it.
struct SyntheticStream {
  explicit SyntheticStream(double mbps) {
    // One second holds 59 ordinary frames and a keyframe worth four of them, 63 shares in all. At
    // 50 Mbps that is 6,250,000 bytes, so p_frame is 99,206 and a keyframe averages 396,824.
    const double per_second = mbps * 1e6 / 8;
    p_frame = static_cast<std::size_t>(per_second / (59 + 4));
  }
  EncodedFrame frame(std::uint64_t i) {
    const bool key = i % 60 == 0;
    const auto base = key ? 4 * p_frame : p_frame;
    const auto size = static_cast<std::size_t>(static_cast<double>(base) * jitter(random));
    // The buffer is freshly allocated and filled for each frame, so its pages are really touched
    // and count as resident. The fill value wraps at 256.
    return {share_bytes(Bytes(size, static_cast<std::uint8_t>(i))), i * 16'666, 16'666, key};
  }
  // Multiplying before dividing truncates each timestamp once, so the error doesn't add up: packet
  // 1 is at 21,333 and packet 3 at exactly 64,000. 512 bytes at 46.875 packets a second make the
  // 192 kbit/s.
  AudioPacket audio(std::uint64_t i) { return {share_bytes(Bytes(512, 1)), i * 1024 * 1'000'000 / 48'000, 1024}; }

  std::size_t p_frame;
  // The fixed seed repeats the same frame sizes in each run, and the jitter averages 1, which
  // keeps the mean bit rate.
  std::mt19937 random{1};
  std::uniform_real_distribution<double> jitter{0.8, 1.2};
};

// Pushes [from_s, to_s) seconds of the stream.
void push(RingBuffer& ring, SyntheticStream& stream, double from_s, double to_s) {
  // Both ends are cut to whole frame numbers in the same way, so a call that starts where the last
  // one ended neither skips nor repeats a frame.
  for (auto i = static_cast<std::uint64_t>(from_s * 60); i < static_cast<std::uint64_t>(to_s * 60); ++i) {
    ring.push_video(stream.frame(i));
  }
  // 48,000 / 1024 = 46.875 packets a second. The audio of a span goes in after all of its video,
  // not interleaved.
  for (auto i = static_cast<std::uint64_t>(from_s * 46.875); i < static_cast<std::uint64_t>(to_s * 46.875); ++i) {
    ring.push_audio(stream.audio(i));
  }
}

void ring_figures() {
  RingBuffer ring(180);
  SyntheticStream stream(50);
  ring.set_codec_headers({{0x67, 0x64, 0, 0x28}, {0x68}, 1920, 1080});
  // Read before the first push, so that the goal doesn't charge the ring for what the process
  // already held.
  const double base_mb = resident_mb();
  std::printf("\n== Ring of 180 s x 50 Mbps (60 fps, keyframe every second)\n");
  std::printf("%-10s %14s %14s %14s %12s\n", "pushed", "encoded MB", "resident MB", "goal MB", "within");
  double pushed = 0;
  // Going on to 300 s takes the stream well past the 180 s the ring is made for, so the last rows
  // show whether memory stays flat while old groups are dropped.
  for (int seconds = 60; seconds <= 300; seconds += 30) {
    push(ring, stream, pushed, seconds);
    pushed = seconds;
    const RingTotals t = ring.totals();
    const double encoded = static_cast<double>(t.video_bytes + t.open_bytes + t.audio_bytes) / (1024.0 * 1024.0);
    const double resident = resident_mb();
    // With 180 s held, about 1,077 MB encoded gives a goal near 1,163 MB plus the baseline.
    const double goal = 1.05 * encoded + 32 + base_mb;
    std::printf("%7d s %14.1f %14.1f %14.1f %12s\n", seconds, encoded, resident, goal,
                resident <= goal ? "yes" : "NO");
  }
  std::printf("(goal = 1.05 x encoded + 32 MB + the %.1f MB the process held before the ring)\n", base_mb);

  std::size_t frames = 0;
  // The snapshot is destroyed inside the lambda, so releasing it belongs to the measured call.
  // Despite its name, frames receives the number of groups.
  const double snapshot_ms = median_ms(21, [&] {
    RingSnapshot snap = ring.snapshot();
    frames = snap.gops.size();
  });
  std::printf("\n== Snapshot of the full ring (%zu groups)\n%-28s %10.3f ms   goal <= 5 ms: %s\n", frames,
              "snapshot (median of 21)", snapshot_ms, snapshot_ms <= 5 ? "yes" : "NO");
}

void status_figures() {
  std::printf("\n== status() against the ring length (fake media at 50x speed; best of 5 x 100,000 calls)\n");
  for (std::uint64_t seconds : {30, 180}) {
    fake::FakeMediaScript script;
    script.speed = 50;
    ReplayServices services;
    services.parts = std::make_shared<fake::FakeEngineParts>(script);
    InstantReplayState state({}, std::move(services));
    pelko::core::ReplayConfig config;
    config.framerate = pelko::core::Framerate::Fps30;
    config.buffer_duration_secs = seconds;
    config.output_directory = fs::temp_directory_path();
    pelko::core::HotkeySettings hotkeys;
    hotkeys.clip_bindings = {{{}, 30}};
    state.set_hotkey_settings(hotkeys);
    pelko::platform::block_on(state.start(config, std::nullopt, false));
    // Timing starts once the ring is nearly full: at 28.5 s for the 30 s ring and 178.5 s for the
    // 180 s one. The engine keeps running during the timed calls.
    while (state.status().buffered_duration_secs < static_cast<double>(seconds) - 1.5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    constexpr int kCalls = 100'000;
    std::uint64_t groups = 0;
    double per_call_us = 1e9;
    for (int round = 0; round < 5; ++round) {
      groups = 0;
      const auto t = Clock::now();
      // Summing the group counts uses each result; dividing by kCalls later gives the average of
      // the last round, rounded down.
      for (int i = 0; i < kCalls; ++i) groups += state.status().gop_count;
      // Keeps the fastest round, which other load on the machine disturbed least. A round of 50 ms
      // comes to 0.5 us per call.
      per_call_us = std::min(per_call_us, ms_since(t) * 1000 / kCalls);
    }
    std::printf("%3llu s ring (%3llu groups): %8.3f us per status()\n", static_cast<unsigned long long>(seconds),
                static_cast<unsigned long long>(groups / kCalls), per_call_us);
    pelko::platform::block_on(state.stop());
  }
}

int run(const std::string& command) { return std::system(command.c_str()); }

void clip_figures(const fs::path& work) {
  const fs::path media = work / "media-60s-20mbps";
  fs::create_directories(media);
  // The media is made once and reused by later runs with the same work folder.
  if (!fs::exists(media / "audio.aac")) {
    std::printf("\nmaking 60 s of 1080p30 H.264 at 20 Mbps with ffmpeg...\n");
    // A fixed group of 30 frames without scene cuts puts a keyframe at each second, and the
    // constant-rate settings hold the simple test picture at 20 Mbps, about 150 MB of video.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=60 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 "
        "-map 0:v -c:v libx264 -preset ultrafast -profile:v high -pix_fmt yuv420p -b:v 20M -minrate 20M "
        "-maxrate 20M -bufsize 20M -x264-params nal-hrd=cbr:aud=1:repeat-headers=1 -g 30 -keyint_min 30 "
        "-sc_threshold 0 -bf 0 -f h264 '" + (media / "video.h264").string() +
        "' -map 1:a -c:a aac -ac 2 -b:a 192k -f adts '" + (media / "audio.aac").string() + "'";
    if (run(cmd) != 0) {
      std::printf("ffmpeg failed; no clip figures\n");
      return;
    }
  }
  const auto fixture = fake::load_fixture_media(media, {30, 1920, 1080});
  // The 180 s ring has room for the whole 60 s, so the clip covers the same media ffmpeg copies.
  RingBuffer ring(180);
  fake::fill_ring(ring, fixture, 60);
  const RingSnapshot snap = ring.snapshot();
  const ClipContent clip{work / "ours", "Clip_60s", *snap.headers, snap.gops, snap.open_gop, snap.audio,
                         snap.audio_bitrate};
  const double bytes_mb =
      static_cast<double>(fs::file_size(media / "video.h264") + fs::file_size(media / "audio.aac")) / 1e6;

  std::uint64_t name = 1;
  const double ours = median_ms(5, [&] {
    // Clearing the folder is part of the timed call, much as ffmpeg's -y replaces its own earlier
    // output.
    fs::remove_all(work / "ours");
    write_clip_mp4(clip, name++);
  });
  const fs::path theirs = work / "ffmpeg-copy.mp4";
  // A raw H.264 file has no container timestamps, so ffmpeg must be told the frame rate.
  const std::string copy = "ffmpeg -nostdin -v error -y -framerate 30 -i '" + (media / "video.h264").string() +
                           "' -i '" + (media / "audio.aac").string() + "' -c copy -f mp4 '" + theirs.string() + "'";
  // This time includes starting the shell and the ffmpeg process.
  const double ffmpeg = median_ms(5, [&] { run(copy); });
  std::printf("\n== Clip of 60 s x 20 Mbps (%.1f MB of H.264 + AAC)\n", bytes_mb);
  std::printf("%-28s %10.1f ms\n%-28s %10.1f ms\n%-28s %10.2fx   goal <= 1.0x: %s\n", "write_clip_mp4 (median of 5)",
              ours, "ffmpeg -c copy (median of 5)", ffmpeg, "ours / ffmpeg", ours / ffmpeg,
              ours <= ffmpeg ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "pelko-replay-bench";
  fs::create_directories(work);
  // Runs first, so its memory baseline is read before the other figures allocate anything. A
  // missed goal only prints NO; the exit code stays 0.
  ring_figures();
  status_figures();
  clip_figures(work);
  return 0;
}
