#pragma once
// A plain (non-fragmented) MP4 writer: the media data comes first, written sample by sample
// from the caller's buffers, and the movie box with every track's sample tables follows at
// finish(). Failures throw Mp4Error with the cause's text.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "media/mp4/box_builder.h"
#include "media/mp4/buffered_file.h"

namespace pelko::media::mp4 {

struct Mp4Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FileType {
  FourCC major_brand;
  std::uint32_t minor_version = 0;
  std::vector<FourCC> compatible_brands;
};

// The file type every clip carries.
FileType clip_file_type();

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

class Mp4Writer {
 public:
  // Writes the file type box and opens the media data.
  Mp4Writer(BufferedFile& out, const FileType& type, std::uint32_t movie_timescale);

  // Returns the new track's ID (1, 2, …).
  std::uint32_t add_track(TrackSpec spec);
  // Delays a track's first sample by an empty edit, in the movie timescale.
  void set_start_delay(std::uint32_t track_id, std::uint64_t movie_time);
  // Starts the track's presentation at this media time (track ticks) rather than at 0, as a
  // track whose frames are reordered needs to begin at its first frame's composition time.
  void set_media_start(std::uint32_t track_id, std::int64_t media_time);
  // Appends one sample; its bytes go to the output as they are, read from data itself, which
  // must stay alive and unchanged until finish() returns. The composition offset is the
  // sample's presentation time minus its decode time, in track ticks.
  void write_sample(std::uint32_t track_id, std::span<const std::uint8_t> data, std::uint32_t duration, bool sync,
                    std::int32_t composition_offset = 0);
  // The same, with the bytes copied into the output's buffer: data may change once it returns.
  void copy_sample(std::uint32_t track_id, std::span<const std::uint8_t> data, std::uint32_t duration, bool sync,
                   std::int32_t composition_offset = 0);
  // Completes the media data and writes the movie box.
  void finish();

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
  void add_sample(std::uint32_t track_id, std::span<const std::uint8_t> data, std::uint32_t duration, bool sync,
                  std::int32_t composition_offset, bool borrowed);
  std::uint64_t movie_duration_of(const Track& t) const;

  void write_moov(BoxBuilder& b) const;
  void write_mvhd(BoxBuilder& b) const;
  void write_trak(BoxBuilder& b, const Track& t) const;
  void write_tkhd(BoxBuilder& b, const Track& t) const;
  void write_edts(BoxBuilder& b, const Track& t) const;
  void write_mdia(BoxBuilder& b, const Track& t) const;
  void write_mdhd(BoxBuilder& b, const Track& t) const;
  void write_hdlr(BoxBuilder& b, const Track& t) const;
  void write_minf(BoxBuilder& b, const Track& t) const;
  void write_dinf(BoxBuilder& b) const;
  void write_stbl(BoxBuilder& b, const Track& t) const;
  void write_stsd(BoxBuilder& b, const Track& t) const;
  void write_avc1(BoxBuilder& b, const AvcSampleEntry& e) const;
  void write_mp4a(BoxBuilder& b, const AacSampleEntry& e, const Track& t) const;
  void write_stts(BoxBuilder& b, const Track& t) const;
  void write_ctts(BoxBuilder& b, const Track& t) const;
  void write_stss(BoxBuilder& b, const Track& t) const;
  void write_stsc(BoxBuilder& b, const Track& t) const;
  void write_stsz(BoxBuilder& b, const Track& t) const;
  void write_stco(BoxBuilder& b, const Track& t) const;

  BufferedFile& out_;
  std::uint32_t movie_timescale_;
  std::uint64_t mdat_header_at_ = 0;
  std::vector<Track> tracks_;
  std::uint32_t current_chunk_track_ = 0;  // 0: no chunk open
  bool finished_ = false;
};

}  // namespace pelko::media::mp4
