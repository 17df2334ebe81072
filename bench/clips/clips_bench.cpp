// Clip library figures, side by side with their goals or a reference, in one run:
//   - listing 5,000 clips (MP4 with the movie box after a large media data box and before it,
//     WebM, other files), warm (goal ≤ 0.3 s) and cold (the files' cached pages evicted), and
//     the bytes read per MP4 (should stay near the size of the movie box);
//   - lossless trim of 40 s from a 60 s 20 Mbps clip against `ffmpeg -ss -to -c copy` of the
//     same range (goal ≤ 1.0× ffmpeg's time);
//   - the back end's peak resident memory while uploading 10 MB and 1 GB files through curl to
//     a local TLS host (goal: flat).
// Run: build/bin/bench_clips [work folder [listing|trim|upload]]. Needs ffmpeg, curl, python3
// and openssl.
#include "../bench_timing.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clips/clip_listing.h"
#include "clips/clip_trim.h"
#include "clips/clip_upload.h"
#include "ffmpeg_fixtures.h"
#include "platform/file.h"
#include "synthetic_mp4.h"
#include "temp_dir.h"
#include "tls_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace pelko;

using pelko::bench::median_ms;
using pelko::bench::ms_since;
using pelko::bench::peak_resident_mb;
using pelko::bench::reset_peak_resident;

// One 60 s, 60 fps clip's boxes from our writer, laid out around a media data box of the clip's
// real length that is left as a hole in the file: the probe must seek over it, never read it.
struct Layout {
  std::vector<std::uint8_t> head;  // ftyp, free and the media data header
  std::vector<std::uint8_t> moov;
  std::uint64_t mdat_bytes = 0;
};

Layout clip_layout(const fs::path& work) {
  testing::SyntheticTrack video = testing::synthetic_video(1'000'000, 3600, 16'667, 60);
  for (auto& s : video.samples) s.size = 40'000;  // ~20 Mbps
  testing::write_synthetic_mp4(work / "template.mp4", {video, testing::synthetic_audio(2800, 15'000)}, 1'000'000);
  const auto bytes = testing::read_file_bytes(work / "template.mp4");
  const auto moov = std::search(bytes.begin(), bytes.end(), std::begin("moov"), std::end("moov") - 1) - 4;
  const auto mdat = std::search(bytes.begin(), bytes.end(), std::begin("mdat"), std::end("mdat") - 1) - 4;
  Layout l;
  l.head.assign(bytes.begin(), mdat + 8);
  l.moov.assign(moov, bytes.end());
  l.mdat_bytes = static_cast<std::uint64_t>(moov - mdat) - 8;
  fs::remove(work / "template.mp4");
  return l;
}

void write_sparse_clip(const fs::path& path, const Layout& l, bool moov_first) {
  std::ofstream out(path, std::ios::binary);
  auto put = [&](const std::vector<std::uint8_t>& b) { out.write(reinterpret_cast<const char*>(b.data()), b.size()); };
  if (moov_first) {
    // ftyp, then moov, then the media data header; the media data itself is a hole.
    const std::size_t ftyp = l.head[3];
    out.write(reinterpret_cast<const char*>(l.head.data()), static_cast<std::streamsize>(ftyp));
    put(l.moov);
    out.write(reinterpret_cast<const char*>(l.head.data() + ftyp), static_cast<std::streamsize>(l.head.size() - ftyp));
    out.close();
    fs::resize_file(path, l.head.size() + l.moov.size() + l.mdat_bytes);
  } else {
    put(l.head);
    out.seekp(static_cast<std::streamoff>(l.head.size() + l.mdat_bytes));
    put(l.moov);
  }
}

void bench_listing(const fs::path& work) {
  const fs::path folder = work / "library";
  fs::create_directories(folder);
  const Layout layout = clip_layout(work);
  for (int i = 0; i < 2000; ++i) write_sparse_clip(folder / ("Replay_" + std::to_string(i) + ".mp4"), layout, false);
  for (int i = 0; i < 2000; ++i) write_sparse_clip(folder / ("Edited_" + std::to_string(i) + ".mp4"), layout, true);
  for (int i = 0; i < 500; ++i) std::ofstream(folder / ("Render_" + std::to_string(i) + ".webm")) << "webm";
  for (int i = 0; i < 500; ++i) std::ofstream(folder / ("notes_" + std::to_string(i) + ".txt")) << "text";

  std::size_t listed = 0;
  const double warm = median_ms(5, [&] { listed = clips::list_saved_clips(folder.string()).clips.size(); });
  const double cold = median_ms(3, [&] {
    for (const auto& e : fs::directory_iterator(folder)) platform::InputFile::open(e.path()).drop_cache();
    clips::list_saved_clips(folder.string());
  });
  std::uint64_t read_after = 0, read_before = 0;
  clips::probe_clip(folder / "Replay_0.mp4", fs::file_size(folder / "Replay_0.mp4"), &read_after);
  clips::probe_clip(folder / "Edited_0.mp4", fs::file_size(folder / "Edited_0.mp4"), &read_before);
  std::printf("listing: %zu clips of 5000 entries, warm %.0f ms (goal <= 300 ms), cold %.0f ms\n", listed, warm, cold);
  std::printf("  bytes read per MP4: %llu with the movie box after %.1f MB of media data, %llu with it first; "
              "movie box %zu bytes\n",
              static_cast<unsigned long long>(read_after), layout.mdat_bytes / 1e6,
              static_cast<unsigned long long>(read_before), layout.moov.size());
}

void bench_trim(const fs::path& work) {
  const fs::path source = work / "source.mp4";
  testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60", "-f", "lavfi", "-i",
                       "sine=sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "20M", "-maxrate", "20M",
                       "-bufsize", "40M", "-g", "60", "-bf", "0", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac",
                       "-t", "60", source.string()});
  const fs::path out = work / "trims";
  fs::create_directories(out);
  std::uint64_t n = 0;
  const double ours = median_ms(3, [&] {
    clips::TrimRequest r{source.string(), 10.0, 50.0, out.string(), "bench"};
    fs::remove(clips::export_trimmed_clip(r, ++n));
  });
  const double ffmpeg = median_ms(3, [&] {
    testing::run_ffmpeg({"-ss", "10", "-to", "50", "-i", source.string(), "-c", "copy", (out / "ffmpeg.mp4").string()});
  });
  std::printf("trim: 40 s of a 60 s %.1f MB clip: %.0f ms, ffmpeg -c copy %.0f ms (%.2fx, goal <= 1.0x)\n",
              fs::file_size(source) / 1e6, ours, ffmpeg, ours / ffmpeg);
}

void bench_upload(const fs::path& work) {
  const fs::path handler = work / "handler.py";
  std::ofstream(handler) << "def handle(request):\n    return 200, 'https://files.example/x'\n";
  testing::TlsServer server(handler);
  server.trust_in_curl();
  const fs::path folder = work / "uploads";
  fs::create_directories(folder);
  const std::vector<fs::path> clip_folders = {folder};
  const clips::UploadHosts hosts{server.host(), server.host(), server.host()};
  for (std::uint64_t mb : {10ull, 1000ull}) {
    const fs::path file = folder / ("clip_" + std::to_string(mb) + ".mp4");
    std::ofstream(file) << "x";
    fs::resize_file(file, mb * 1'000'000);
    reset_peak_resident();
    const double before = peak_resident_mb();
    const auto t = Clock::now();
    clips::upload_clip_for_sharing(file.string(), clip_folders, hosts);
    std::printf("upload: %llu MB in %.0f ms, back-end peak resident %.1f MB (%.1f MB before)\n",
                static_cast<unsigned long long>(mb), ms_since(t), peak_resident_mb(), before);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::TempDir temp;
  const fs::path work = argc > 1 ? fs::path(argv[1]) : temp.path();
  fs::create_directories(work);
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "listing") bench_listing(work);
  if (only.empty() || only == "trim") bench_trim(work);
  if (only.empty() || only == "upload") bench_upload(work);
  return 0;
}
