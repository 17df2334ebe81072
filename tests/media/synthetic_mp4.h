#pragma once
// MP4 files made by our writer from made-up samples, for exact tables of sizes, times, sync
// flags and composition offsets. The sample bytes are patterns, not media: only the container
// is meant to be read.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <variant>
#include <vector>

#include "media/mp4/buffered_file.h"
#include "media/mp4/writer.h"

namespace pelko::testing {

struct SyntheticSample {
  std::uint32_t size = 100;
  std::uint32_t duration = 1;
  bool sync = true;
  std::int32_t composition_offset = 0;
};

struct SyntheticTrack {
  bool video = true;
  std::uint32_t timescale = 1000;
  std::uint64_t start_delay = 0;  // movie ticks
  std::vector<SyntheticSample> samples;
};

inline std::vector<std::uint8_t> synthetic_sps() { return {0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9}; }
inline std::vector<std::uint8_t> synthetic_pps() { return {0x68, 0xee, 0x3c, 0x80}; }

// The bytes of sample n (0-based) of track t: a pattern that differs between samples.
inline std::vector<std::uint8_t> synthetic_bytes(std::size_t t, std::size_t n, std::uint32_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(t * 101 + n * 7 + i);
  return bytes;
}

// Video samples of `duration` ticks, a keyframe every `gop` samples.
inline SyntheticTrack synthetic_video(std::uint32_t timescale, std::size_t count, std::uint32_t duration, std::size_t gop) {
  SyntheticTrack t{true, timescale, 0, {}};
  for (std::size_t i = 0; i < count; ++i) t.samples.push_back({static_cast<std::uint32_t>(200 + i % 13), duration, i % gop == 0, 0});
  return t;
}

inline SyntheticTrack synthetic_audio(std::size_t count, std::uint64_t start_delay) {
  SyntheticTrack t{false, 48000, start_delay, {}};
  for (std::size_t i = 0; i < count; ++i) t.samples.push_back({static_cast<std::uint32_t>(50 + i % 5), 1024, true, 0});
  return t;
}

// Writes the tracks in order (all samples of one track, then the next) with the given movie
// timescale.
inline void write_synthetic_mp4(const std::filesystem::path& path, const std::vector<SyntheticTrack>& tracks,
                                std::uint32_t movie_timescale) {
  namespace mp4 = media::mp4;
  auto file = mp4::BufferedFile::create_new(path);
  mp4::Mp4Writer writer(file, mp4::clip_file_type(), movie_timescale);
  std::vector<std::uint32_t> ids;
  for (const auto& t : tracks) {
    mp4::TrackSpec spec;
    spec.timescale = t.timescale;
    if (t.video) {
      spec.entry = mp4::AvcSampleEntry{1280, 720, synthetic_sps(), synthetic_pps()};
    } else {
      mp4::AacSampleEntry aac;
      aac.bitrate = 128000;
      spec.entry = aac;
    }
    ids.push_back(writer.add_track(spec));
    if (t.start_delay) writer.set_start_delay(ids.back(), t.start_delay);
  }
  std::vector<std::vector<std::uint8_t>> keep;
  for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
    for (std::size_t n = 0; n < tracks[ti].samples.size(); ++n) {
      const auto& s = tracks[ti].samples[n];
      keep.push_back(synthetic_bytes(ti, n, s.size));
    }
  }
  std::size_t k = 0;
  for (std::size_t ti = 0; ti < tracks.size(); ++ti) {
    for (const auto& s : tracks[ti].samples) writer.write_sample(ids[ti], keep[k++], s.duration, s.sync, s.composition_offset);
  }
  writer.finish();
  file.close();
}

inline std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace pelko::testing
