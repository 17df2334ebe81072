/*
 * Writes an MP4 front to back: the constructor opens the media data box, samples are appended to
 * it, and finish() fills in its size and adds the movie box. The file position of each sample goes
 * into movie_ as it is written, so the payload must never move afterwards. A track has to be added
 * before its samples, and once finish() has begun, adding either one throws.
 */
#include "media/mp4/writer.h"

#include <limits>

namespace pelko::media::mp4 {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

FileType clip_file_type() {
  return {fourcc("isom"), 512, {fourcc("isom"), fourcc("iso2"), fourcc("avc1"), fourcc("mp41")}};
}

Mp4Writer::Mp4Writer(BufferedFile& out, const FileType& type, std::uint32_t movie_timescale)
    : out_(out), movie_(movie_timescale) {
  BoxBuilder b;
  write_file_type(b, type);
  // A free box in front of the media data leaves room to widen its header to 64 bits.
  mdat_header_at_ = out_.position() + b.size();
  b.u32(8);
  b.tag(fourcc("free"));
  // Size 0 means the box runs to the end of the file; finish() replaces it with the real size.
  b.u32(0);
  b.tag(fourcc("mdat"));
  out_.write(b.bytes());
}

std::uint32_t Mp4Writer::add_track(TrackSpec spec) {
  if (finished_) throw Mp4Error("file already finished");
  return movie_.add_track(std::move(spec));
}

void Mp4Writer::set_start_delay(std::uint32_t track_id, std::uint64_t movie_time) {
  movie_.set_start_delay(track_id, movie_time);
}

void Mp4Writer::set_media_start(std::uint32_t track_id, std::int64_t media_time) {
  movie_.set_media_start(track_id, media_time);
}

void Mp4Writer::write_sample(std::uint32_t track_id, std::span<const std::uint8_t> data, std::uint32_t duration,
                             bool sync, std::int32_t composition_offset) {
  add_sample(track_id, data, duration, sync, composition_offset, true);
}

void Mp4Writer::copy_sample(std::uint32_t track_id, std::span<const std::uint8_t> data, std::uint32_t duration,
                            bool sync, std::int32_t composition_offset) {
  add_sample(track_id, data, duration, sync, composition_offset, false);
}

void Mp4Writer::add_sample(std::uint32_t track_id, std::span<const std::uint8_t> data, std::uint32_t duration,
                           bool sync, std::int32_t composition_offset, bool borrowed) {
  if (finished_) throw Mp4Error("file already finished");
  if (data.size() > kU32Max) throw Mp4Error("sample too large");
  movie_.spec(track_id);  // an unknown track fails before anything is written
  const std::uint64_t at = out_.position();
  if (borrowed) {
    out_.write_borrowed(data);
  } else {
    out_.write(data);
  }
  // Recorded after the write, so a write that throws leaves no table entry for the sample.
  movie_.add_sample(track_id, at, static_cast<std::uint32_t>(data.size()), duration, sync, composition_offset);
}

void Mp4Writer::finish() {
  if (finished_) throw Mp4Error("file already finished");
  // Set before any output, so a finish() that throws cannot be run a second time.
  finished_ = true;
  const std::uint64_t mdat_start = mdat_header_at_ + 8;
  const std::uint64_t mdat_size = out_.position() - mdat_start;
  BoxBuilder header;
  if (mdat_size <= kU32Max) {
    header.u32(static_cast<std::uint32_t>(mdat_size));
    out_.write_at(mdat_start, header.bytes());
  } else {
    // Size 1 announces a 64-bit size after the tag. This 16-byte header covers the free box and
    // the old header: with the free box at 32, the payload still starts at 48 and the recorded
    // sample positions hold. The box now starts 8 bytes earlier, hence the + 8.
    header.u32(1);
    header.tag(fourcc("mdat"));
    header.u64(mdat_size + 8);
    out_.write_at(mdat_header_at_, header.bytes());
  }
  BoxBuilder moov;
  movie_.write(moov);
  out_.write(moov.bytes());
}

}  // namespace pelko::media::mp4
