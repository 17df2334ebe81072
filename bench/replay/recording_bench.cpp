// Continuous recording figures, side by side with their goals, in one run: a 1-minute and a
// 30-minute recording at 1080p60 and 20 Mbps, each through a full 180-second ring and the
// recording module, as the engine runs them.
//   - peak memory of the 30-minute recording (goal: at most the 1-minute one's + 32 MB);
//   - pictures dropped (goal 0): pushed while the recording ran, missing from its file;
//   - the file's length, read back with our reader, against the media time recorded (within 1 s);
//   - Stop's time (the last fragment, the finish in place, the final name) at 1 and at 30 minutes
//     (goal: ratio at most 1.5), the median of three recordings of each length;
//   - the write rate beside plain sequential writes of the same bytes, each piece appended and
//     flushed to the device as the recording flushes its fragments (before and after the recordings).
// The media: four seconds of a real test picture (ffmpeg's testsrc2) encoded once by libx264 at
// 20 Mbps with a keyframe a second, and AAC at 192 kbit/s, looped with advancing timestamps on a
// simulated clock. Pace: as fast as the recording takes them: the feeder keeps at most four groups
// of pictures ahead of the writer, so the writer's own speed is measured; before Stop it lets the
// writer catch up, as a recording paced by the clock is when the user stops it. Every frame and packet
// is a buffer of its own, as the encoder and the mixer hand them over.
// Run: build/bin/bench_recording [work folder]. Needs the ffmpeg tool and about 10 GB of disk.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../bench_timing.h"
#include "media/mp4/reader.h"
#include "platform/file.h"
#include "replay/fake/fixture_media.h"
#include "replay/recording/recording.h"
#include "replay/ring_buffer.h"

namespace {

using namespace pelko::replay;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelko::bench::ms_since;

constexpr std::uint32_t kFps = 60;
constexpr std::uint64_t kRingSeconds = 180;
constexpr std::uint64_t kGroupsAhead = 4;

// Peak resident memory since the last reset, in MB.
double peak_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void encode_media(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string command =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=4 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000:duration=4 -map 0:v -c:v libx264 -preset veryfast -profile:v high "
      "-pix_fmt yuv420p -b:v 20M -minrate 20M -maxrate 20M -bufsize 20M -g 60 -keyint_min 60 -sc_threshold 0 -bf 0 "
      "-x264-params aud=1:repeat-headers=1:nal-hrd=cbr -f h264 '" +
      (dir / "video.h264").string() + "' -map 1:a -c:a aac -ac 2 -b:a 192k -f adts '" + (dir / "audio.aac").string() +
      "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "encoding the test media failed\n");
    std::exit(1);
  }
}

// The media on its simulated clock: frame i at i/60 s, packet j at j·1024/48000 s, each pushed
// as a buffer of its own.
class Feed {
 public:
  explicit Feed(const pelko::replay::fake::FixtureMedia& media) : media_(media) {}
  // Pushes until the video reaches `until_us`; calls on_keyframe before each keyframe.
  template <class OnKeyframe>
  void push_until(RingBuffer& ring, std::uint64_t until_us, OnKeyframe on_keyframe) {
    for (;;) {
      EncodedFrame frame = media_.frame_at(next_frame_);
      frame.pts_us = next_frame_ * 1'000'000 / kFps;
      if (frame.pts_us >= until_us) return;
      frame.duration_us = 1'000'000 / kFps;
      frame.data = share_bytes(Bytes(frame.data->begin(), frame.data->end()));
      if (frame.keyframe) {
        on_keyframe(frame.pts_us);
        last_keyframe_ = next_frame_;
      }
      bytes_ += frame.data->size();
      ++next_frame_;
      for (AudioPacket packet = media_.audio_at(next_packet_); packet.pts_us <= frame.pts_us;
           packet = media_.audio_at(next_packet_)) {
        packet.data = share_bytes(Bytes(packet.data->begin(), packet.data->end()));
        bytes_ += packet.data->size();
        ring.push_audio(std::move(packet));
        ++next_packet_;
      }
      ring.push_video(std::move(frame));
    }
  }
  std::uint64_t frames() const { return next_frame_; }
  std::uint64_t last_keyframe() const { return last_keyframe_; }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t end_us() const { return next_frame_ * 1'000'000 / kFps; }

 private:
  const pelko::replay::fake::FixtureMedia& media_;
  std::uint64_t next_frame_ = 0;
  std::uint64_t next_packet_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t last_keyframe_ = 0;
};

struct Figures {
  double peak_mb = 0;
  std::uint64_t frames_pushed = 0;  // from the group open at the attachment to the stop
  std::uint64_t frames_in_file = 0;
  double recorded_s = 0;
  double file_s = 0;
  double stop_ms = 0;
  std::uint64_t file_bytes = 0;
  double write_s = 0;                      // from the attachment to the end of the stop
  std::vector<std::uint64_t> piece_bytes;  // what each second handed the recording
  std::string failure;
};

Figures record(const pelko::replay::fake::FixtureMedia& media, const fs::path& folder, std::uint64_t minutes) {
  Figures out;
  reset_peak();
  RingBuffer ring(kRingSeconds);
  ring.set_codec_headers(media.headers);
  Feed feed(media);
  feed.push_until(ring, kRingSeconds * 1'000'000, [](std::uint64_t) {});  // a full ring, as after three minutes

  std::mutex mutex;
  std::condition_variable written;
  std::uint64_t fragments = 0;
  RecordingLimits limits;
  limits.after_fragment = [&] {
    std::lock_guard lock(mutex);
    ++fragments;
    written.notify_all();
  };
  fs::create_directories(folder);
  auto recording = Recording::create(folder, 1'700'000'000'000 + minutes, true, limits,
                                     [&](const std::string& text) { out.failure = text; });
  const auto started = Clock::now();
  const FollowStart start = ring.attach(recording);
  recording->begin(start);
  const std::uint64_t first_frame = feed.last_keyframe();  // the group open at the attachment
  const std::uint64_t from_us = first_frame * 1'000'000 / kFps;
  std::uint64_t groups = 0, piece_start = feed.bytes();
  feed.push_until(ring, kRingSeconds * 1'000'000 + minutes * 60'000'000, [&](std::uint64_t) {
    out.piece_bytes.push_back(feed.bytes() - piece_start);
    piece_start = feed.bytes();
    ++groups;  // this keyframe closes a group the recording takes
    std::unique_lock lock(mutex);
    written.wait(lock, [&] { return groups <= fragments + kGroupsAhead || !out.failure.empty(); });
  });
  out.piece_bytes.push_back(feed.bytes() - piece_start);
  {
    // Stop is timed from a writer that has caught up, as in a recording paced by the clock.
    std::unique_lock lock(mutex);
    written.wait(lock, [&] { return groups <= fragments || !out.failure.empty(); });
  }
  out.frames_pushed = feed.frames() - first_frame;
  out.recorded_s = static_cast<double>(feed.end_us() - from_us) / 1e6;

  const auto stopping = Clock::now();
  fs::path file;
  try {
    file = recording->finish(ring.detach(*recording));
  } catch (const std::exception& e) {
    out.failure = e.what();
    return out;
  }
  out.stop_ms = ms_since(stopping);
  out.write_s = ms_since(started) / 1000.0;
  out.peak_mb = peak_mb();

  pelko::media::mp4::FileSource source(file);
  const pelko::media::mp4::Movie movie = pelko::media::mp4::read_movie(source, false);
  out.file_s = static_cast<double>(movie.duration) / movie.timescale;
  if (const auto* video = movie.first_track("vide")) out.frames_in_file = video->sample_count;
  out.file_bytes = fs::file_size(file);
  fs::remove(file);
  return out;
}

// The same pieces appended to a plain file, each flushed to the device: MB/s.
double plain_write_rate(const fs::path& file, const std::vector<std::uint64_t>& pieces) {
  std::uint64_t largest = 0;
  for (std::uint64_t n : pieces) largest = std::max(largest, n);
  const std::vector<std::uint8_t> bytes(largest, 0x5a);
  const auto started = Clock::now();
  std::uint64_t total = 0;
  {
    auto out = pelko::platform::OutputFile::create_new(file);
    for (std::uint64_t n : pieces) {
      const std::span<const std::uint8_t> piece(bytes.data(), n);
      out.append(std::span<const std::span<const std::uint8_t>>(&piece, 1));
      out.sync_data();
      total += n;
    }
    out.close();
  }
  const double seconds = ms_since(started) / 1000.0;
  fs::remove(file);
  return static_cast<double>(total) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "pelko-bench-recording";
  fs::create_directories(work);
  std::printf("load average at start: %s\n", pelko::bench::load_average().c_str());
  encode_media(work / "media");
  const pelko::replay::fake::FixtureMedia media = pelko::replay::fake::load_fixture_media(work / "media", {kFps, 1920, 1080});
  std::uint64_t loop_bytes = 0;
  for (const auto& f : media.frames) loop_bytes += f.data->size();
  std::printf("test media: %zu frames, %.1f Mbit/s\n", media.frames.size(),
              static_cast<double>(loop_bytes) * 8 / 1e6 / (static_cast<double>(media.frames.size()) / kFps));

  constexpr int kRuns = 3;
  std::vector<Figures> ones, thirties;
  double plain_before = 0;
  for (int run = 0; run < kRuns; ++run) {
    ones.push_back(record(media, work / "recordings", 1));
    thirties.push_back(record(media, work / "recordings", 30));
    if (run == 0) plain_before = plain_write_rate(work / "plain.bin", thirties.back().piece_bytes);
    for (const Figures* f : {&ones.back(), &thirties.back()}) {
      if (!f->failure.empty()) {
        std::printf("the recording failed: %s\n", f->failure.c_str());
        return 1;
      }
    }
  }
  const double plain = (plain_before + plain_write_rate(work / "plain.bin", thirties.back().piece_bytes)) / 2;
  // The worst of each length for memory, lengths and drops; the median for Stop and the rate.
  auto worst = [](std::vector<Figures>& runs) {
    Figures w = runs.front();
    std::vector<double> stops, rates;
    for (const Figures& f : runs) {
      w.peak_mb = std::max(w.peak_mb, f.peak_mb);
      if (f.frames_pushed - f.frames_in_file > w.frames_pushed - w.frames_in_file) {
        w.frames_pushed = f.frames_pushed, w.frames_in_file = f.frames_in_file;
      }
      if (std::abs(f.file_s - f.recorded_s) > std::abs(w.file_s - w.recorded_s)) w.file_s = f.file_s, w.recorded_s = f.recorded_s;
      stops.push_back(f.stop_ms);
      rates.push_back(static_cast<double>(f.file_bytes) / 1e6 / f.write_s);
    }
    w.stop_ms = pelko::bench::percentile(stops, 0.5);
    w.write_s = static_cast<double>(w.file_bytes) / 1e6 / pelko::bench::percentile(rates, 0.5);
    return w;
  };
  const Figures one = worst(ones);
  const Figures thirty = worst(thirties);
  std::printf("Stop, each run: 1 minute");
  for (const Figures& f : ones) std::printf(" %.1f ms", f.stop_ms);
  std::printf("; 30 minutes");
  for (const Figures& f : thirties) std::printf(" %.1f ms", f.stop_ms);
  std::printf("\n");
  const double rate = static_cast<double>(thirty.file_bytes) / 1e6 / thirty.write_s;

  std::printf("\n== 1080p60 at 20 Mbit/s, a 180 s ring, fed as fast as the recording takes it\n");
  std::printf("%-44s %14s %14s %s\n", "", "1 minute", "30 minutes", "goal");
  std::printf("%-44s %11.1f MB %11.1f MB %s\n", "peak memory", one.peak_mb, thirty.peak_mb,
              thirty.peak_mb <= one.peak_mb + 32 ? "<= 1 min + 32 MB: met" : "<= 1 min + 32 MB: MISSED");
  std::printf("%-44s %14llu %14llu %s\n", "pictures dropped",
              static_cast<unsigned long long>(one.frames_pushed - one.frames_in_file),
              static_cast<unsigned long long>(thirty.frames_pushed - thirty.frames_in_file),
              one.frames_pushed == one.frames_in_file && thirty.frames_pushed == thirty.frames_in_file ? "0: met"
                                                                                                        : "0: MISSED");
  for (const Figures* f : {&one, &thirty}) {
    std::printf("%-44s %11.3f s  (file %.3f s, %.2f GB) %s\n",
                f == &one ? "file length - media recorded, 1 minute" : "file length - media recorded, 30 minutes",
                f->file_s - f->recorded_s, f->file_s, static_cast<double>(f->file_bytes) / 1e9,
                std::abs(f->file_s - f->recorded_s) <= 1.0 ? "within 1 s: met" : "within 1 s: MISSED");
  }
  std::printf("%-44s %11.1f ms %11.1f ms ratio %.2f %s\n", "Stop (last fragment, finish, name), median", one.stop_ms,
              thirty.stop_ms, thirty.stop_ms / one.stop_ms, thirty.stop_ms <= 1.5 * one.stop_ms ? "<= 1.5: met" : "<= 1.5: MISSED");
  std::printf("%-44s %10.0f MB/s (plain appends + flush: %.0f MB/s, %.2fx)\n", "write rate, 30 minutes (median)", rate,
              plain, rate / plain);
  std::printf("load average at end: %s\n", pelko::bench::load_average().c_str());
  return 0;
}
