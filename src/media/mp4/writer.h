#pragma once
// A plain (non-fragmented) MP4 writer: the media data comes first, written sample by sample
// from the caller's buffers, and the movie box with every track's sample tables follows at
// finish(). Failures throw Mp4Error with the cause's text.
#include <cstdint>
#include <span>

#include "media/mp4/buffered_file.h"
#include "media/mp4/movie_box.h"

namespace pelko::media::mp4 {

// The file type every clip carries.
FileType clip_file_type();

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
  void add_sample(std::uint32_t track_id, std::span<const std::uint8_t> data, std::uint32_t duration, bool sync,
                  std::int32_t composition_offset, bool borrowed);

  BufferedFile& out_;
  MovieBox movie_;
  std::uint64_t mdat_header_at_ = 0;
  bool finished_ = false;
};

}  // namespace pelko::media::mp4
