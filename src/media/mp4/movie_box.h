#pragma once
// What every MP4 file of ours describes: its file type, its tracks and their sample tables, and
// the movie box (moov) written from them. The plain writer fills the tables as it writes the
// media data; the fragmented writer fills them from its fragments and writes them when it
// finishes the file. Failures throw Mp4Error.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "media/mp4/box_builder.h"

namespace pelko::media::mp4 {

struct Mp4Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FileType {
  FourCC major_brand;
  std::uint32_t minor_version = 0;
  std::vector<FourCC> compatible_brands;
};

// The file type box (ftyp).
void write_file_type(BoxBuilder& b, const FileType& type);

// H.264 sample entry: the decoder configuration is built from one SPS and one PPS.
struct AvcSampleEntry {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> sps;  // NAL unit without start code
  std::vector<std::uint8_t> pps;
};

// AAC sample entry (MPEG-4 audio in an elementary stream descriptor).
struct AacSampleEntry {
  std::uint8_t object_type = 2;  // AAC LC
  std::uint32_t sample_rate = 48'000;
  std::uint8_t channels = 2;
  std::uint32_t bitrate = 0;  // average and maximum, bits per second
};

struct TrackSpec {
  std::uint32_t timescale = 0;
  std::string language = "und";
  std::variant<AvcSampleEntry, AacSampleEntry> entry;
};

class MovieBox {
 public:
  explicit MovieBox(std::uint32_t movie_timescale);

  // Returns the new track's ID (1, 2, …).
  std::uint32_t add_track(TrackSpec spec);
  // Delays a track's first sample by an empty edit, in the movie timescale.
  void set_start_delay(std::uint32_t track_id, std::uint64_t movie_time);
  // Starts the track's presentation at this media time (track ticks) rather than at 0.
  void set_media_start(std::uint32_t track_id, std::int64_t media_time);
  // Records a sample whose bytes lie at `offset` in the file. It joins its track's last chunk
  // when it starts where the sample recorded just before it ended and that one was the same
  // track's; otherwise it opens a chunk.
  void add_sample(std::uint32_t track_id, std::uint64_t offset, std::uint32_t size, std::uint32_t duration, bool sync,
                  std::int32_t composition_offset);
  // Changes how long the track's last sample lasts.
  void set_last_duration(std::uint32_t track_id, std::uint32_t duration);

  std::uint32_t movie_timescale() const { return movie_timescale_; }
  std::uint32_t track_count() const { return static_cast<std::uint32_t>(tracks_.size()); }
  const TrackSpec& spec(std::uint32_t track_id) const;
  std::size_t sample_count(std::uint32_t track_id) const;
  // The sum of the track's sample durations, in track ticks.
  std::uint64_t media_duration(std::uint32_t track_id) const;
  // The longest track's end on the movie's time line, start delay included, in movie ticks.
  std::uint64_t movie_duration() const;
  // At least the bytes write() takes for the movie box with every sample.
  std::size_t size_bound() const;

  // The movie box. With `for_fragments`, the tracks go without samples, edits or durations, and
  // a movie extends box (mvex) tells readers that fragments carry the samples.
  void write(BoxBuilder& b, bool for_fragments = false) const;

 private:
  struct Chunk {
    std::uint64_t offset;
    std::uint32_t samples;
  };
  struct Track {
    std::uint32_t id;
    TrackSpec spec;
    std::uint64_t start_delay = 0;
    std::int64_t media_start = 0;
    std::vector<std::pair<std::uint32_t, std::int32_t>> composition_offsets;  // runs of (count, offset)
    std::vector<std::uint32_t> sizes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> durations;  // runs of (count, delta)
    std::vector<std::uint32_t> sync_samples;                         // 1-based
    std::vector<Chunk> chunks;
    std::uint64_t media_duration = 0;
    std::uint32_t max_size = 0;
  };

  Track& track(std::uint32_t id);
  const Track& track(std::uint32_t id) const;
  std::uint64_t movie_duration_of(const Track& t) const;

  void write_mvhd(BoxBuilder& b, bool empty) const;
  void write_trak(BoxBuilder& b, const Track& t, bool empty) const;
  void write_tkhd(BoxBuilder& b, const Track& t, bool empty) const;
  void write_edts(BoxBuilder& b, const Track& t) const;
  void write_mdia(BoxBuilder& b, const Track& t, bool empty) const;
  void write_mdhd(BoxBuilder& b, const Track& t, bool empty) const;
  void write_hdlr(BoxBuilder& b, const Track& t) const;
  void write_minf(BoxBuilder& b, const Track& t, bool empty) const;
  void write_dinf(BoxBuilder& b) const;
  void write_stbl(BoxBuilder& b, const Track& t, bool empty) const;
  void write_stsd(BoxBuilder& b, const Track& t) const;
  void write_avc1(BoxBuilder& b, const AvcSampleEntry& e) const;
  void write_mp4a(BoxBuilder& b, const AacSampleEntry& e, const Track& t) const;
  void write_stts(BoxBuilder& b, const Track& t, bool empty) const;
  void write_ctts(BoxBuilder& b, const Track& t) const;
  void write_stss(BoxBuilder& b, const Track& t) const;
  void write_stsc(BoxBuilder& b, const Track& t, bool empty) const;
  void write_stsz(BoxBuilder& b, const Track& t, bool empty) const;
  void write_stco(BoxBuilder& b, const Track& t, bool empty) const;
  void write_mvex(BoxBuilder& b) const;

  std::uint32_t movie_timescale_;
  std::vector<Track> tracks_;
  std::uint32_t last_track_ = 0;  // the track of the sample recorded last, 0 before any
  std::uint64_t last_end_ = 0;    // where that sample's bytes end
};

}  // namespace pelko::media::mp4
