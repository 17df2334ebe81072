/*
 * Collects track descriptions and per-sample facts in memory and serialises them as an MP4 movie
 * box. Tracks are added first and numbered from 1; samples then update run-length tables that are
 * kept in nearly the shape the boxes need, so writing is mostly a walk over them. One tree of
 * write methods serves two forms: a full box with sample tables, and an empty one for fragmented
 * files, with zero durations, empty tables and a closing mvex. Boxes nest by open and close pairs
 * on a shared BoxBuilder, and the writers leave the collected state unchanged.
 */
#include "media/mp4/movie_box.h"

#include <algorithm>
#include <limits>

namespace pelko::media::mp4 {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Fixed-point identity matrix: the first two columns are 16.16, where 1.0 is 0x00010000, but the
// last column is 2.30, where 1.0 is 0x40000000.
constexpr std::uint32_t kUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
// The position in this table is the frequency index stored in the audio configuration (48000 is 3,
// 44100 is 4), so the order must not change.
constexpr std::uint32_t kAacSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};

bool is_video(const TrackSpec& spec) { return std::holds_alternative<AvcSampleEntry>(spec.entry); }

// Packs three letters into 15 bits, five each, with 'a' as 1. For "und" the values are 21, 14 and
// 4, which gives 0x55C4.
std::uint16_t packed_language(const std::string& lang) {
  if (lang.size() != 3) throw Mp4Error("language must be three letters");
  std::uint16_t packed = 0;
  for (char c : lang) {
    if (c < 'a' || c > 'z') throw Mp4Error("language must be lower-case letters");
    packed = static_cast<std::uint16_t>((packed << 5) | (c - 0x60));
  }
  return packed;
}

std::uint8_t aac_frequency_index(std::uint32_t rate) {
  const auto* it = std::find(std::begin(kAacSampleRates), std::end(kAacSampleRates), rate);
  if (it == std::end(kAacSampleRates)) throw Mp4Error("unsupported AAC sample rate " + std::to_string(rate));
  return static_cast<std::uint8_t>(it - std::begin(kAacSampleRates));
}

void write_matrix(BoxBuilder& b) {
  for (std::uint32_t v : kUnityMatrix) b.u32(v);
}

// Creation and modification times (left at 0), then the timescale (or track ID, followed by a
// reserved word) and the duration, in the box version's width.
void write_times(BoxBuilder& b, bool wide, std::uint32_t timescale_or_id, std::uint64_t duration,
                 bool id_then_reserved) {
  // `wide` must agree with the version the caller gave open_full: version 1 has 64-bit times and
  // duration, version 0 has 32-bit ones. The timescale or ID stays 32 bits in both.
  if (wide) {
    b.u64(0);
    b.u64(0);
  } else {
    b.u32(0);
    b.u32(0);
  }
  b.u32(timescale_or_id);
  if (id_then_reserved) b.u32(0);
  if (wide) {
    b.u64(duration);
  } else {
    // The cast loses nothing because callers set `wide` as soon as the duration exceeds 32 bits.
    b.u32(static_cast<std::uint32_t>(duration));
  }
}

// An MPEG-4 descriptor: tag, one-byte length (every descriptor here is short), payload.
void write_descriptor(BoxBuilder& b, std::uint8_t tag, const BoxBuilder& payload) {
  // Only seven bits of a length byte hold the length; the top bit would announce another length
  // byte, so 127 is the largest payload this form can state.
  if (payload.size() > 127) throw Mp4Error("descriptor too long");
  b.u8(tag);
  b.u8(static_cast<std::uint8_t>(payload.size()));
  b.raw(payload.bytes());
}

}  // namespace

void write_file_type(BoxBuilder& b, const FileType& type) {
  const auto ftyp = b.open(fourcc("ftyp"));
  b.tag(type.major_brand);
  b.u32(type.minor_version);
  // The brand list has no count of its own; it runs to the end of the box.
  for (const FourCC& brand : type.compatible_brands) b.tag(brand);
  b.close(ftyp);
}

MovieBox::MovieBox(std::uint32_t movie_timescale) : movie_timescale_(movie_timescale) {
  if (movie_timescale == 0) throw Mp4Error("movie timescale must not be 0");
}

// Rejects a spec the box writers could not encode, so the error comes when the track is added and
// not when the movie box is written. Returns the new track's ID, which is its index plus 1.
std::uint32_t MovieBox::add_track(TrackSpec spec) {
  // movie_duration_of() divides by this value.
  if (spec.timescale == 0) throw Mp4Error("track timescale must not be 0");
  // Called only for its checks; the packed value is computed again in write_mdhd().
  packed_language(spec.language);
  if (const auto* avc = std::get_if<AvcSampleEntry>(&spec.entry)) {
    // write_avc1() reads bytes 1 to 3 of the SPS.
    if (avc->sps.size() < 4) throw Mp4Error("SPS too short for a decoder configuration");
    if (avc->pps.empty()) throw Mp4Error("PPS missing");
    // The decoder configuration stores both lengths in 16 bits.
    if (avc->sps.size() > 0xffff || avc->pps.size() > 0xffff) throw Mp4Error("parameter set too long");
  } else {
    aac_frequency_index(std::get<AacSampleEntry>(spec.entry).sample_rate);
  }
  const auto id = static_cast<std::uint32_t>(tracks_.size() + 1);
  Track& t = tracks_.emplace_back();
  t.id = id;
  t.spec = std::move(spec);
  return id;
}

MovieBox::Track& MovieBox::track(std::uint32_t id) {
  // ID 0 needs its own test, as subtracting 1 from it would wrap to a huge index.
  if (id == 0 || id > tracks_.size()) throw Mp4Error("no track " + std::to_string(id));
  return tracks_[id - 1];
}

const MovieBox::Track& MovieBox::track(std::uint32_t id) const {
  if (id == 0 || id > tracks_.size()) throw Mp4Error("no track " + std::to_string(id));
  return tracks_[id - 1];
}

const TrackSpec& MovieBox::spec(std::uint32_t track_id) const { return track(track_id).spec; }
std::size_t MovieBox::sample_count(std::uint32_t track_id) const { return track(track_id).sizes.size(); }
std::uint64_t MovieBox::media_duration(std::uint32_t track_id) const { return track(track_id).media_duration; }

// The delay is in movie timescale units, unlike the media start below, which is in the track's own
// ticks.
void MovieBox::set_start_delay(std::uint32_t track_id, std::uint64_t movie_time) {
  track(track_id).start_delay = movie_time;
}

void MovieBox::set_media_start(std::uint32_t track_id, std::int64_t media_time) {
  // A negative start would turn into a huge unsigned number in movie_duration_of(), and -1 in an
  // edit list means an empty edit.
  if (media_time < 0) throw Mp4Error("media start must not be negative");
  track(track_id).media_start = media_time;
}

// Records one sample's place and timing; the media bytes are not touched. Samples of a track must
// come in decode order, since the tables hold no decode times, only durations that add up.
void MovieBox::add_sample(std::uint32_t track_id, std::uint64_t offset, std::uint32_t size, std::uint32_t duration,
                          bool sync, std::int32_t composition_offset) {
  Track& t = track(track_id);
  if (t.sizes.size() >= kU32Max) throw Mp4Error("too many samples");
  // A chunk continues only while samples of one track lie back to back. After track 1 adds 50
  // bytes at offset 100, another track 1 sample at 150 joins the chunk, but a track 2 sample there
  // starts a new one.
  if (last_track_ != track_id || offset != last_end_ || t.chunks.empty()) t.chunks.push_back({offset, 0});
  last_track_ = track_id;
  last_end_ = offset + size;
  ++t.chunks.back().samples;
  t.sizes.push_back(size);
  t.max_size = std::max(t.max_size, size);
  // Equal neighbours share a run: durations 1024, 1024, 1000 become (2, 1024), (1, 1000).
  if (!t.durations.empty() && t.durations.back().second == duration) {
    ++t.durations.back().first;
  } else {
    t.durations.emplace_back(1, duration);
  }
  // Sync samples are listed by number counted from 1, which equals the table size only after this
  // sample's size has been pushed.
  if (sync) t.sync_samples.push_back(static_cast<std::uint32_t>(t.sizes.size()));
  if (!t.composition_offsets.empty() && t.composition_offsets.back().second == composition_offset) {
    ++t.composition_offsets.back().first;
  } else {
    t.composition_offsets.emplace_back(1, composition_offset);
  }
  t.media_duration += duration;
}

// Replaces the duration of the track's newest sample by taking it out of its run and adding it
// again. With runs (3, 1024), setting 1000 leaves (2, 1024), (1, 1000); setting 1024 after that
// merges them back into (3, 1024).
void MovieBox::set_last_duration(std::uint32_t track_id, std::uint32_t duration) {
  Track& t = track(track_id);
  if (t.durations.empty()) throw Mp4Error("track " + std::to_string(track_id) + " has no sample yet");
  auto& [count, delta] = t.durations.back();
  // Must come before the runs change: `delta` refers into the last run, which pop_back() below may
  // destroy.
  t.media_duration = t.media_duration - delta + duration;
  if (delta == duration) return;
  // A run of one is removed, so that no run with a count of 0 is written. The run before it may
  // then match the new duration, hence the merge test that follows.
  if (count == 1) {
    t.durations.pop_back();
  } else {
    --count;
  }
  if (!t.durations.empty() && t.durations.back().second == duration) {
    ++t.durations.back().first;
  } else {
    t.durations.emplace_back(1, duration);
  }
}

// End of the track on the movie's timeline: start delay plus the played part of the media, rounded
// up so the tail is not cut. At movie timescale 1000, 1024 ticks of a 48000 track are 21.33 units
// and count as 22.
std::uint64_t MovieBox::movie_duration_of(const Track& t) const {
  const std::uint64_t ts = t.spec.timescale;
  // The min() makes a media start beyond the end give 0 instead of wrapping below it.
  const std::uint64_t played = t.media_duration - std::min<std::uint64_t>(t.media_duration, static_cast<std::uint64_t>(t.media_start));
  return t.start_delay + (played * movie_timescale_ + ts - 1) / ts;
}

std::size_t MovieBox::size_bound() const {
  std::size_t tables = 0;  // the sample tables, which make up nearly all of the box
  for (const Track& t : tracks_) {
    // Each chunk counts 20 bytes, the worst case: 8 for a 64-bit offset and 12 for a stsc entry of
    // its own. The 4096 added below is a flat allowance for everything outside the tables.
    tables += 4 * t.sizes.size() + 8 * (t.durations.size() + t.composition_offsets.size() + t.chunks.size()) +
              4 * t.sync_samples.size() + 12 * t.chunks.size();
  }
  return tables + 4096;
}

// `for_fragments` travels down the tree as `empty`. In that form the mvex box tells readers to
// look for samples in the fragments that follow.
void MovieBox::write(BoxBuilder& b, bool for_fragments) const {
  if (!for_fragments) b.reserve(size_bound());
  const auto moov = b.open(fourcc("moov"));
  write_mvhd(b, for_fragments);
  for (const Track& t : tracks_) write_trak(b, t, for_fragments);
  if (for_fragments) write_mvex(b);
  b.close(moov);
}

// The longest track decides, start delay included; without tracks the result is 0.
std::uint64_t MovieBox::movie_duration() const {
  std::uint64_t duration = 0;
  for (const Track& t : tracks_) duration = std::max(duration, movie_duration_of(t));
  return duration;
}

void MovieBox::write_mvhd(BoxBuilder& b, bool empty) const {
  const std::uint64_t duration = empty ? 0 : movie_duration();
  const bool wide = duration > kU32Max;
  const auto box = b.open_full(fourcc("mvhd"), wide ? 1 : 0, 0);
  write_times(b, wide, movie_timescale_, duration, false);
  b.u32(0x00010000);  // rate 1.0
  b.u16(0x0100);      // volume 1.0
  b.zeros(10);
  write_matrix(b);
  b.zeros(24);
  b.u32(static_cast<std::uint32_t>(tracks_.size() + 1));  // next track ID
  b.close(box);
}

void MovieBox::write_trak(BoxBuilder& b, const Track& t, bool empty) const {
  const auto trak = b.open(fourcc("trak"));
  write_tkhd(b, t, empty);
  // Edit entries state how long the media plays, so they are written only in the full form.
  if (!empty) write_edts(b, t);
  write_mdia(b, t, empty);
  b.close(trak);
}

// The duration here is in movie units and includes the start delay, whereas write_mdhd() gives the
// media's length in track ticks.
void MovieBox::write_tkhd(BoxBuilder& b, const Track& t, bool empty) const {
  const std::uint64_t duration = empty ? 0 : movie_duration_of(t);
  const bool wide = duration > kU32Max;
  const auto box = b.open_full(fourcc("tkhd"), wide ? 1 : 0, 0x3);  // enabled, in movie
  write_times(b, wide, t.id, duration, true);
  b.zeros(8);
  b.u16(0);  // layer
  b.u16(0);  // alternate group
  // Volume as 8.8 fixed point: 1.0 for sound, 0 for video.
  b.u16(is_video(t.spec) ? 0 : 0x0100);
  b.u16(0);
  write_matrix(b);
  if (const auto* avc = std::get_if<AvcSampleEntry>(&t.spec.entry)) {
    // Width and height are 16.16 fixed point, so 1920 is stored as 0x07800000. They are widened to
    // 32 bits before the shift.
    b.u32(std::uint32_t{avc->width} << 16);
    b.u32(std::uint32_t{avc->height} << 16);
  } else {
    b.u32(0);
    b.u32(0);
  }
  b.close(box);
}

// Maps the media onto the movie timeline. With movie timescale 1000, a 48000 track, delay 500,
// media start 1024 and media duration 97024, the entries are (500, -1) and (2000, 1024).
void MovieBox::write_edts(BoxBuilder& b, const Track& t) const {
  if (t.start_delay == 0 && t.media_start == 0) return;
  const std::uint64_t played = movie_duration_of(t) - t.start_delay;
  // One version covers all entries, and neither segment is longer than the track's total, so
  // testing the total is enough. Media time is signed, hence its lower limit.
  const bool wide = movie_duration_of(t) > kU32Max || t.media_start > std::numeric_limits<std::int32_t>::max();
  const auto edts = b.open(fourcc("edts"));
  const auto elst = b.open_full(fourcc("elst"), wide ? 1 : 0, 0);
  // This count must follow the same condition as the empty edit below.
  b.u32(t.start_delay != 0 ? 2 : 1);
  auto entry = [&](std::uint64_t segment, std::int64_t media_time) {
    if (wide) {
      b.u64(segment);
      b.i64(media_time);
    } else {
      b.u32(static_cast<std::uint32_t>(segment));
      b.i32(static_cast<std::int32_t>(media_time));
    }
    b.u16(1);  // rate 1.0
    b.u16(0);
  };
  if (t.start_delay != 0) entry(t.start_delay, -1);  // empty edit: nothing plays until the first sample's time
  entry(played, t.media_start);
  b.close(elst);
  b.close(edts);
}

void MovieBox::write_mdia(BoxBuilder& b, const Track& t, bool empty) const {
  const auto mdia = b.open(fourcc("mdia"));
  write_mdhd(b, t, empty);
  write_hdlr(b, t);
  write_minf(b, t, empty);
  b.close(mdia);
}

void MovieBox::write_mdhd(BoxBuilder& b, const Track& t, bool empty) const {
  const std::uint64_t duration = empty ? 0 : t.media_duration;
  const bool wide = duration > kU32Max;
  const auto box = b.open_full(fourcc("mdhd"), wide ? 1 : 0, 0);
  write_times(b, wide, t.spec.timescale, duration, false);
  b.u16(packed_language(t.spec.language));
  b.u16(0);
  b.close(box);
}

void MovieBox::write_hdlr(BoxBuilder& b, const Track& t) const {
  const bool video = is_video(t.spec);
  const auto box = b.open_full(fourcc("hdlr"), 0, 0);
  b.u32(0);
  b.tag(fourcc(video ? "vide" : "soun"));
  b.zeros(12);
  const std::string_view name = video ? "VideoHandler" : "SoundHandler";
  b.raw({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  // The name ends with a zero byte, which the string_view's size leaves out.
  b.u8(0);
  b.close(box);
}

void MovieBox::write_minf(BoxBuilder& b, const Track& t, bool empty) const {
  const auto minf = b.open(fourcc("minf"));
  if (is_video(t.spec)) {
    const auto vmhd = b.open_full(fourcc("vmhd"), 0, 1);
    b.zeros(8);  // graphics mode, op colour
    b.close(vmhd);
  } else {
    const auto smhd = b.open_full(fourcc("smhd"), 0, 0);
    b.zeros(4);  // balance, reserved
    b.close(smhd);
  }
  write_dinf(b);
  write_stbl(b, t, empty);
  b.close(minf);
}

void MovieBox::write_dinf(BoxBuilder& b) const {
  const auto dinf = b.open(fourcc("dinf"));
  const auto dref = b.open_full(fourcc("dref"), 0, 0);
  b.u32(1);
  // The box has no body: with flag 1 set, no location string follows.
  b.close(b.open_full(fourcc("url "), 0, 1));  // media data in this file
  b.close(dref);
  b.close(dinf);
}

void MovieBox::write_stbl(BoxBuilder& b, const Track& t, bool empty) const {
  const auto stbl = b.open(fourcc("stbl"));
  write_stsd(b, t);
  write_stts(b, t, empty);
  // The other tables are mandatory and stay in the fragmented form with zero entries; these two
  // are optional and are left out of it.
  if (!empty) {
    write_ctts(b, t);
    write_stss(b, t);
  }
  write_stsc(b, t, empty);
  write_stsz(b, t, empty);
  write_stco(b, t, empty);
  b.close(stbl);
}

void MovieBox::write_stsd(BoxBuilder& b, const Track& t) const {
  const auto stsd = b.open_full(fourcc("stsd"), 0, 0);
  // The single description here is the number 1 that stsc and trex entries refer to.
  b.u32(1);
  if (const auto* avc = std::get_if<AvcSampleEntry>(&t.spec.entry)) {
    write_avc1(b, *avc);
  } else {
    write_mp4a(b, std::get<AacSampleEntry>(t.spec.entry), t);
  }
  b.close(stsd);
}

void MovieBox::write_avc1(BoxBuilder& b, const AvcSampleEntry& e) const {
  const auto avc1 = b.open(fourcc("avc1"));
  b.zeros(6);
  b.u16(1);  // data reference index
  b.zeros(16);
  b.u16(e.width);
  b.u16(e.height);
  b.u32(0x00480000);  // 72 dpi
  b.u32(0x00480000);
  b.u32(0);
  b.u16(1);  // frames per sample
  b.zeros(32);
  b.u16(0x0018);
  b.i16(-1);
  const auto avcc = b.open(fourcc("avcC"));
  b.u8(1);
  // Byte 0 of the SPS is the NAL header, so the parameter set must be given without a start code.
  b.u8(e.sps[1]);  // profile
  b.u8(e.sps[2]);  // profile compatibility
  b.u8(e.sps[3]);  // level
  // Six reserved one bits, then the length size minus 1: 3 stands for 4 bytes. Samples must carry
  // NAL lengths of that size.
  b.u8(0xff);      // 4-byte NAL lengths
  // Three reserved one bits, then the count in the low five.
  b.u8(0xe1);      // one SPS
  b.u16(static_cast<std::uint16_t>(e.sps.size()));
  b.raw(e.sps);
  b.u8(1);
  b.u16(static_cast<std::uint16_t>(e.pps.size()));
  b.raw(e.pps);
  b.close(avcc);
  b.close(avc1);
}

void MovieBox::write_mp4a(BoxBuilder& b, const AacSampleEntry& e, const Track& t) const {
  const auto mp4a = b.open(fourcc("mp4a"));
  b.zeros(6);
  b.u16(1);
  b.zeros(8);
  b.u16(e.channels);
  b.u16(16);
  b.zeros(4);
  b.u32(e.sample_rate << 16);

  // Descriptors are built from the inside out in separate builders, because write_descriptor()
  // puts the length before the payload and needs it complete.
  BoxBuilder specific;  // AudioSpecificConfig
  const std::uint8_t freq = aac_frequency_index(e.sample_rate);
  // Five bits of object type, four of frequency index and four of channels, so the index straddles
  // the two bytes. Type 2 at 48000 Hz (index 3) with 2 channels gives 0x11 0x90.
  specific.u8(static_cast<std::uint8_t>((e.object_type << 3) | (freq >> 1)));
  specific.u8(static_cast<std::uint8_t>(((freq & 1) << 7) | (e.channels << 3)));
  BoxBuilder decoder_config;
  decoder_config.u8(0x40);  // MPEG-4 audio
  // Stream type 5 in the upper six bits, then a reserved one bit.
  decoder_config.u8(0x15);  // audio stream
  // The decoder buffer size, taken from the largest sample added so far.
  decoder_config.u24(t.max_size);
  // Peak and average bitrate are separate fields; both get the one value the spec has.
  decoder_config.u32(e.bitrate);
  decoder_config.u32(e.bitrate);
  write_descriptor(decoder_config, 0x05, specific);
  BoxBuilder sl_config;
  // The predefined sync layer setting for MP4 files.
  sl_config.u8(2);
  BoxBuilder es;
  es.u16(0);  // ES ID
  es.u8(0);
  write_descriptor(es, 0x04, decoder_config);
  write_descriptor(es, 0x06, sl_config);

  const auto esds = b.open_full(fourcc("esds"), 0, 0);
  write_descriptor(b, 0x03, es);
  b.close(esds);
  b.close(mp4a);
}

void MovieBox::write_stts(BoxBuilder& b, const Track& t, bool empty) const {
  const auto box = b.open_full(fourcc("stts"), 0, 0);
  b.u32(empty ? 0 : static_cast<std::uint32_t>(t.durations.size()));
  if (!empty) {
    // The 2 is the number of 32-bit words per entry and must match what the callback fills; the
    // other tables follow the same rule.
    b.table(t.durations, 2, [](const auto& run, std::uint8_t* out) {
      BoxBuilder::put_u32(out, run.first);
      BoxBuilder::put_u32(out + 4, run.second);
    });
  }
  b.close(box);
}

void MovieBox::write_ctts(BoxBuilder& b, const Track& t) const {
  const bool any = std::any_of(t.composition_offsets.begin(), t.composition_offsets.end(),
                               [](const auto& run) { return run.second != 0; });
  if (!any) return;  // absent: presentation follows decode order
  // Version 0 offsets are unsigned, so a single negative one calls for version 1. The cast below
  // keeps the bits: -512 is stored as 0xFFFFFE00.
  const bool negative = std::any_of(t.composition_offsets.begin(), t.composition_offsets.end(),
                                    [](const auto& run) { return run.second < 0; });
  const auto box = b.open_full(fourcc("ctts"), negative ? 1 : 0, 0);
  b.u32(static_cast<std::uint32_t>(t.composition_offsets.size()));
  b.table(t.composition_offsets, 2, [](const auto& run, std::uint8_t* out) {
    BoxBuilder::put_u32(out, run.first);
    BoxBuilder::put_u32(out + 4, static_cast<std::uint32_t>(run.second));
  });
  b.close(box);
}

void MovieBox::write_stss(BoxBuilder& b, const Track& t) const {
  // A track with no sync sample at all still gets the box, with zero entries, since leaving it out
  // would mean the opposite.
  if (t.sync_samples.size() == t.sizes.size()) return;  // absent: every sample is a sync sample
  const auto box = b.open_full(fourcc("stss"), 0, 0);
  b.u32(static_cast<std::uint32_t>(t.sync_samples.size()));
  b.table(t.sync_samples, 1, [](std::uint32_t n, std::uint8_t* out) { BoxBuilder::put_u32(out, n); });
  b.close(box);
}

// Lists a chunk only where the samples per chunk change; an entry holds until the next one. Chunks
// of 3, 3, 2 and 3 samples give (1, 3), (3, 2), (4, 3).
void MovieBox::write_stsc(BoxBuilder& b, const Track& t, bool empty) const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // (first chunk, samples per chunk)
  for (std::size_t i = 0; !empty && i < t.chunks.size(); ++i) {
    if (runs.empty() || runs.back().second != t.chunks[i].samples) {
      runs.emplace_back(static_cast<std::uint32_t>(i + 1), t.chunks[i].samples);
    }
  }
  const auto box = b.open_full(fourcc("stsc"), 0, 0);
  b.u32(static_cast<std::uint32_t>(runs.size()));
  for (const auto& [first, samples] : runs) {
    b.u32(first);
    b.u32(samples);
    b.u32(1);  // sample description
  }
  b.close(box);
}

void MovieBox::write_stsz(BoxBuilder& b, const Track& t, bool empty) const {
  const auto box = b.open_full(fourcc("stsz"), 0, 0);
  // A common sample size of 0 says that each sample's size is in the table.
  b.u32(0);
  b.u32(empty ? 0 : static_cast<std::uint32_t>(t.sizes.size()));
  if (!empty) b.table(t.sizes, 1, [](std::uint32_t size, std::uint8_t* out) { BoxBuilder::put_u32(out, size); });
  b.close(box);
}

void MovieBox::write_stco(BoxBuilder& b, const Track& t, bool empty) const {
  // Only the last chunk is tested, which relies on each track's samples being added in rising file
  // order. The wide form is a box type of its own, not a version, and applies to the whole table.
  const bool wide = !empty && !t.chunks.empty() && t.chunks.back().offset > kU32Max;
  const auto box = b.open_full(fourcc(wide ? "co64" : "stco"), 0, 0);
  b.u32(empty ? 0 : static_cast<std::uint32_t>(t.chunks.size()));
  if (!empty) {
    b.table(t.chunks, wide ? 2 : 1, [wide](const Chunk& c, std::uint8_t* out) {
      if (wide) {
        BoxBuilder::put_u64(out, c.offset);
      } else {
        BoxBuilder::put_u32(out, static_cast<std::uint32_t>(c.offset));
      }
    });
  }
  b.close(box);
}

// Declares each track as one that fragments may extend; a trex is needed for every track, under
// the same ID as in its tkhd.
void MovieBox::write_mvex(BoxBuilder& b) const {
  const auto mvex = b.open(fourcc("mvex"));
  for (const Track& t : tracks_) {
    const auto trex = b.open_full(fourcc("trex"), 0, 0);
    b.u32(t.id);
    b.u32(1);  // sample description
    b.u32(0);  // every fragment states its samples' durations, sizes and flags
    b.u32(0);
    b.u32(0);
    b.close(trex);
  }
  b.close(mvex);
}

}  // namespace pelko::media::mp4
