// The mixer thread on this machine: how far each block starts from its due time (pacing by
// sleeping against the absolute schedule) and how much CPU mixing and encoding cost per second
// of sound, with a feeder filling two queues the way capture threads do (10 ms chunks).
//   bench_audio [seconds]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "replay/audio_capture/aac_encoder.h"
#include "replay/audio_capture/mixer.h"

using namespace pelko;
using namespace std::chrono_literals;

namespace {

// Measures audio mixing in two ways: a tight loop that times mixing, limiting and AAC encoding per
// block, then a live run in which the mixer thread drains queues that a feeder thread fills every
// 10 ms. CPU figures come from the calling thread's own CPU clock, so both readings of a pair must
// be taken on the thread that does the work. The live run's threads share the queues and a stop
// flag, and its results are printed only after both have been joined.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // The index is clamped to the last element, so p = 1.0 gives the maximum. With 200 values, p =
  // 0.99 picks index 198.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// The caller keeps the phase, so the 1 kHz wave runs on unbroken from chunk to chunk. One cycle is
// 48 frames, and both stereo channels get the same sample.
std::vector<float> sine_chunk(std::size_t frames, std::size_t& phase) {
  std::vector<float> chunk(frames * 2);
  for (std::size_t i = 0; i < frames; ++i, ++phase) {
    chunk[i * 2] = chunk[i * 2 + 1] = 0.5F * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * phase / 48000));
  }
  return chunk;
}

void mixer_run(double seconds) {
  audio_capture::AudioCaptureConfig config;  // desktop and microphone on, 192 kbit/s
  audio_capture::SharedAudioSettings settings(config);
  replay::RingBuffer ring(180);
  // Only desktop and mic are fed; discord and game stay empty for the whole run.
  audio_capture::SampleQueue desktop, mic, discord, game;
  std::atomic<bool> stop{false};
  auto& clock = platform::system_clock();
  const auto start = clock.now();

  std::mutex lateness_mutex;
  std::vector<double> lateness_ms;
  double cpu_start = 0, cpu_end = 0;
  std::thread mixer([&] {
    cpu_start = thread_cpu_seconds();
    audio_capture::run_audio_mixer({stop, settings, ring, {desktop, mic, discord, game}, start, clock,
                                    platform::media_framework(), [&](std::uint64_t due, std::uint64_t elapsed) {
                                      std::lock_guard lock(lateness_mutex);
                                      // Both times are converted to double before subtracting,
                                      // because the unsigned difference would wrap if a block
                                      // started early. Due 21000 and elapsed 21400 give 0.4 ms.
                                      lateness_ms.push_back((static_cast<double>(elapsed) - static_cast<double>(due)) / 1000.0);
                                    }});
    cpu_end = thread_cpu_seconds();
  });
  std::thread feeder([&] {
    std::size_t phase = 0;
    auto next = clock.now();
    while (!stop.load()) {
      auto chunk = sine_chunk(480, phase);
      const auto captured_at = clock.now() - 10ms;  // the 10 ms that just went by
      desktop.append(chunk, captured_at);
      mic.append(chunk, captured_at);
      // Advancing from the previous due time, not from now, keeps late wake-ups from adding up
      // into drift.
      next += 10ms;
      clock.sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Joining first makes cpu_start and cpu_end, written by the mixer thread, readable here.
  mixer.join();
  feeder.join();

  std::lock_guard lock(lateness_mutex);
  double mean = 0;
  for (double v : lateness_ms) mean += v;
  mean /= static_cast<double>(lateness_ms.size());
  std::printf("mixer run: %.1f s, %zu blocks, %zu packets in the ring\n", seconds, lateness_ms.size(),
              ring.snapshot().audio.size());
  std::printf("block start after due time (ms): mean %.3f  p50 %.3f  p99 %.3f  max %.3f\n", mean,
              percentile(lateness_ms, 0.5), percentile(lateness_ms, 0.99), percentile(lateness_ms, 1.0));
  // 0.05 s of CPU over a 10 s run prints as 5.0 ms per second and 0.50 %.
  std::printf("mixer thread CPU: %.1f ms per second of sound (%.2f %% of one core)\n",
              (cpu_end - cpu_start) * 1000 / seconds, (cpu_end - cpu_start) * 100 / seconds);
}

void per_block_costs() {
  constexpr int kBlocks = 2000;
  std::array<float, audio_capture::kBlockSamples> mix{};
  std::array<std::int16_t, audio_capture::kBlockSamples> pcm{};
  audio_capture::SampleQueue a, b;
  std::size_t phase = 0;

  double t0 = thread_cpu_seconds();
  for (int n = 0; n < kBlocks; ++n) {
    auto chunk = sine_chunk(audio_capture::kBlockFrames, phase);
    // Computed from the block number rather than summed, so rounding does not build up over the
    // blocks.
    const auto block_start = platform::Clock::time_point{} + audio_capture::frames_duration(
                                                                  audio_capture::kBlockFrames * static_cast<std::size_t>(n));
    a.append(chunk, block_start);
    b.append(chunk, block_start);
    // Both sources are mixed into this one buffer, so it must start each block as silence.
    mix.fill(0.0F);
    a.mix_source_into(mix, 1.0F, block_start);
    b.mix_source_into(mix, 0.8F, block_start);
    std::transform(mix.begin(), mix.end(), pcm.begin(), audio_capture::limit_to_pcm);
  }
  double mixing = (thread_cpu_seconds() - t0) / kBlocks;

  audio_capture::AacEncoder encoder;
  if (auto error = audio_capture::create_aac_encoder(platform::media_framework(), 192000, encoder)) {
    std::printf("encoder: %s\n", error->c_str());
    return;
  }
  std::vector<replay::AudioPacket> packets;
  std::size_t bytes = 0;
  // Restarted here so that creating the encoder is not counted.
  t0 = thread_cpu_seconds();
  for (int n = 0; n < kBlocks; ++n) {
    auto chunk = sine_chunk(audio_capture::kBlockFrames, phase);
    std::transform(chunk.begin(), chunk.end(), pcm.begin(), audio_capture::limit_to_pcm);
    audio_capture::encode_block(encoder, pcm, audio_capture::block_due_us(static_cast<std::uint64_t>(n)), packets);
    for (const auto& p : packets) bytes += p.data->size();
  }
  double encoding = (thread_cpu_seconds() - t0) / kBlocks;
  audio_capture::end_aac_encoder(encoder);
  // 46.875 blocks per second, so 2000 blocks stand for about 42.7 s of sound.
  const double blocks_per_second = 48000.0 / 1024.0;
  std::printf("per block: mix two sources + limit %.1f us, AAC encode %.1f us (%.0f bytes/s at 192 kbit/s)\n",
              mixing * 1e6, encoding * 1e6, static_cast<double>(bytes) / (kBlocks / blocks_per_second));
  std::printf("CPU per second of sound: mixing %.2f ms, encoding %.2f ms\n", mixing * blocks_per_second * 1000,
              encoding * blocks_per_second * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  per_block_costs();
  mixer_run(seconds);
}
