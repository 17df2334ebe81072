#pragma once
// Our MP4 (ISO base media file) reader. It walks the top-level boxes, seeking over the media
// data, reads the movie box (and any movie fragment boxes) whole, and parses each box in a
// function of its own that checks every size against its parent before trusting it. Nothing
// is read past the end of a box or of the source; a damaged file fails with Mp4ReadError,
// whose text names the box and the fault.
//
// Use on a file:    FileSource src(path);            Mp4Reader reader(src);
// Use on a buffer:  MemorySource src(bytes);         Mp4Reader reader(src);
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/mp4/box_builder.h"
#include "platform/file.h"

namespace pelko::media::mp4 {

struct Mp4ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Random-access bytes. read() fills all of `out` or throws Mp4ReadError.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  virtual void read(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// A file read through a buffer of kBufferBytes: small reads near each other cost one system
// call, and a seek over the media data costs nothing.
class FileSource final : public ByteSource {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  // Opens the file; its length is taken from the open file unless given. Throws
  // platform::FileError.
  explicit FileSource(const std::filesystem::path& path, std::optional<std::uint64_t> length = std::nullopt);
  std::uint64_t size() const override { return size_; }
  void read(std::uint64_t offset, std::span<std::uint8_t> out) override;
  // Bytes that came from the file so far (benchmarks).
  std::uint64_t bytes_read() const { return bytes_read_; }
  const platform::InputFile& file() const { return file_; }

 private:
  platform::InputFile file_;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_offset_ = 0;
  std::size_t buffer_length_ = 0;
  std::uint64_t bytes_read_ = 0;
};

// The H.264 decoder configuration of an "avc1" sample entry.
struct AvcConfig {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::vector<std::uint8_t>> sps;
  std::vector<std::vector<std::uint8_t>> pps;
};

// The ES descriptor of an "mp4a" sample entry: the average bitrate and, when present, the
// decoder-specific audio object type, sampling-frequency index and channel configuration.
struct EsDescriptor {
  std::uint32_t average_bitrate = 0;
  bool has_specific = false;
  std::uint8_t object_type = 0;
  std::uint8_t frequency_index = 0;
  std::uint8_t channel_config = 0;
};

struct Mp4aEntry {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // whole Hz
  std::optional<EsDescriptor> es;
};

// Where a sample is and when it plays, in track ticks.
struct SampleInfo {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint64_t start_time = 0;  // decode time
  std::uint32_t duration = 0;
  std::int32_t composition_offset = 0;
  bool sync = false;
};

struct Sample {
  std::vector<std::uint8_t> bytes;
  std::uint64_t start_time = 0;
  std::uint32_t duration = 0;
  std::int32_t composition_offset = 0;
  bool sync = false;
};

struct Track {
  std::uint32_t id = 0;
  FourCC handler{};  // "vide", "soun", …
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;  // media header, in track ticks
  // Picture size: the AVC sample entry's when there is one, else the track header's.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The sample-size box's count, or for a fragmented file the sum of its fragment runs.
  std::uint32_t sample_count = 0;
  std::uint64_t total_sample_bytes = 0;
  std::optional<AvcConfig> avc;
  std::optional<Mp4aEntry> mp4a;
  // The edit list's start: empty edits before the first sample (movie ticks), and the media
  // time at which presentation starts (track ticks).
  std::uint64_t empty_edit = 0;
  std::int64_t media_start = 0;
  // Every sample, in decode order.
  std::vector<SampleInfo> samples;

  bool is(std::string_view handler_type) const { return std::string_view(handler.data(), 4) == handler_type; }
  // When the track's first sample plays on the movie's time line, in seconds.
  double start_delay_seconds(std::uint32_t movie_timescale) const;
};

struct Movie {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;  // movie header, in movie ticks
  bool fragmented = false;
  // A fragmented file that ends inside a fragment (a recording cut short): it was read up to its
  // last whole fragment.
  bool cut_short = false;
  std::vector<Track> tracks;  // in file order

  const Track* track(std::uint32_t id) const;
  const Track* first_track(std::string_view handler_type) const;
};

// Parses the file's boxes. Throws Mp4ReadError; a fragmented file that ends inside a fragment
// is read up to its last whole fragment (Movie::cut_short). Without `sample_index`, the tables are checked
// and counted but Track::samples stays empty (a probe that needs only the counts).
Movie read_movie(ByteSource& source, bool sample_index = true);

// Sample n (1-based) of the track, bytes included; none when the track's tables have no entry
// for n. Throws Mp4ReadError when the bytes cannot be read.
std::optional<Sample> read_sample(ByteSource& source, const Track& track, std::uint32_t n);

}  // namespace pelko::media::mp4
