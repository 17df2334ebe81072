/*
 * Reads the structure of an MP4 file into a Movie by walking its top-level boxes, loading movie
 * box and fragment headers into memory and stepping over everything else. Each payload is split
 * into child cursors, one per box, so a parser cannot run past its own box, and a failed check
 * throws Mp4ReadError. Sample tables may come in any order, so they are collected first and laid
 * out as samples once their parent box ends. Fragments must follow the movie box, because their
 * runs extend its tracks and continue its decode times. One sample budget covers both paths, and
 * read_sample() later finds bytes through the finished sample list.
 */
#include "media/mp4/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pelko::media::mp4 {
namespace {

// Boxes read whole into memory (the movie box, fragment headers) may be at most this large.
constexpr std::uint64_t kMaxHeaderBox = 256ull * 1024 * 1024;
// Samples a file may describe in all: fragment runs can count samples without a byte each.
constexpr std::uint64_t kMaxSamples = 1ull << 26;

// `where` is the dotted path of box types that the cursors build up, so a message reads like
// "moov.trak.mdia.minf.stbl: no sample size box (stsz)".
[[noreturn]] void fail(const std::string& where, const std::string& what) { throw Mp4ReadError(where + ": " + what); }

// The samples left to describe. Fragment runs and uniform sample sizes count samples without a
// table entry each, so a few bytes could otherwise ask for millions of entries; every real
// sample takes at least one byte of the file, which bounds the whole file's samples.
class SampleBudget {
 public:
  // The smaller limit wins: a file of 1,000 bytes may describe 1,000 samples, while a very large
  // one stops at 2^26 = 67,108,864.
  explicit SampleBudget(std::uint64_t file_size) : left_(std::min(file_size, kMaxSamples)) {}
  // Comparing before subtracting keeps left_ from wrapping. One budget is passed by reference
  // through the whole parse, so tracks and fragments draw on the same total.
  void take(std::uint64_t count, const std::string& where) {
    if (count > left_) fail(where, "too many samples for a file of this size");
    left_ -= count;
  }

 private:
  std::uint64_t left_;
};

// Box types come from the file and can hold any four bytes, so those outside printable ASCII
// become '?' to keep error messages readable.
std::string type_text(FourCC type) {
  std::string text(type.data(), 4);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return text;
}

// A bounds-checked big-endian cursor over one box's payload.
class Cursor {
 public:
  // The cursor only views the bytes. The buffer must outlive it, its child cursors and the spans
  // that take() returns.
  Cursor(std::span<const std::uint8_t> bytes, std::string where) : bytes_(bytes), where_(std::move(where)) {}

  const std::string& where() const { return where_; }
  // pos_ moves only after need() has passed, so it never exceeds the size and this subtraction
  // cannot wrap.
  std::size_t left() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  // `n` stays 64 bits wide and is compared with what is left, not added to the position, so a huge
  // length from the file cannot overflow its way through.
  void need(std::uint64_t n, const char* what) const {
    if (n > left()) fail(where_, std::string(what) + " needs " + std::to_string(n) + " bytes, " + std::to_string(left()) + " left");
  }
  // Reads an unsigned number of `n` bytes, at most 8, most significant byte first: 00 00 01 02
  // gives 258. The whole length is checked first, so a failure leaves the position unchanged.
  std::uint64_t be(int n, const char* what) {
    need(static_cast<std::uint64_t>(n), what);
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_++];
    return v;
  }
  std::uint8_t u8(const char* what) { return static_cast<std::uint8_t>(be(1, what)); }
  std::uint16_t u16(const char* what) { return static_cast<std::uint16_t>(be(2, what)); }
  std::uint32_t u24(const char* what) { return static_cast<std::uint32_t>(be(3, what)); }
  std::uint32_t u32(const char* what) { return static_cast<std::uint32_t>(be(4, what)); }
  std::uint64_t u64(const char* what) { return be(8, what); }
  // The four bytes keep their file order, which is what is() and type_text() expect.
  FourCC tag(const char* what) {
    need(4, what);
    FourCC t{};
    std::memcpy(t.data(), bytes_.data() + pos_, 4);
    pos_ += 4;
    return t;
  }
  void skip(std::uint64_t n, const char* what) {
    need(n, what);
    pos_ += static_cast<std::size_t>(n);
  }
  // Moves past all `n` bytes at once, so the parent stands at the next item however much of the
  // span its user reads.
  std::span<const std::uint8_t> take(std::uint64_t n, const char* what) {
    need(n, what);
    auto s = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }
  // A table of `count` entries of `entry_bytes` each must fit what is left, before anything is
  // reserved for it.
  void need_table(std::uint64_t count, std::uint64_t entry_bytes, const char* what) const {
    // Dividing instead of multiplying avoids overflow: with 100 bytes left and 12 per entry, at
    // most 8 entries pass. An entry size of 0 always passes, so a caller with such entries has to
    // limit the count in another way.
    if (entry_bytes != 0 && count > left() / entry_bytes) {
      fail(where_, std::string(what) + " of " + std::to_string(count) + " entries does not fit its box");
    }
  }
  // Version and flags of a full box.
  std::pair<std::uint8_t, std::uint32_t> full_header() {
    // Even callers with no use for the result must make this call, since it steps over the four
    // bytes in front of the box's own fields.
    const std::uint8_t version = u8("version");
    return {version, u24("flags")};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::string where_;
};

struct Box {
  FourCC type{};
  std::uint64_t size = 0;    // header included
  std::uint32_t header = 0;  // 8 or 16
};

// Reads a box header at the cursor and checks its size against what the parent has left.
Box read_box_header(Cursor& c) {
  // Measured before the header is read, because a box's size includes its header: with 100 bytes
  // left, a box of exactly 100 fits.
  const std::size_t available = c.left();
  Box box;
  box.size = c.u32("box size");
  box.type = c.tag("box type");
  box.header = 8;
  // A 32-bit size of 1 announces that the real size follows the type as 64 bits, which makes the
  // header 16 bytes long.
  if (box.size == 1) {
    box.size = c.u64("64-bit box size");
    box.header = 16;
  } else if (box.size == 0) {
    fail(c.where() + "." + type_text(box.type), "box size 0 (to the end of the file) inside another box");
  }
  // Callers subtract the header from the size to get the payload length, and this check keeps that
  // result from wrapping below zero.
  if (box.size < box.header) fail(c.where() + "." + type_text(box.type), "box size " + std::to_string(box.size) + " is smaller than its header");
  if (box.size > available) {
    fail(c.where() + "." + type_text(box.type),
         "box of " + std::to_string(box.size) + " bytes extends past its parent (" + std::to_string(available) + " bytes left)");
  }
  return box;
}

// Calls visit(type, payload cursor) for each child box in the cursor's remaining bytes.
template <class Visit>
void for_each_child(Cursor& parent, Visit&& visit) {
  // Every pass consumes at least an 8-byte header, so the loop ends. Fewer than 8 bytes after the
  // last child are an error, not padding.
  while (!parent.at_end()) {
    const Box box = read_box_header(parent);
    // The parent has already moved past the child here, so a visitor may ignore a box or read only
    // part of it.
    Cursor child(parent.take(box.size - box.header, "box payload"), parent.where() + "." + type_text(box.type));
    visit(box.type, child);
  }
}

// Compares exactly four bytes, so `name` must have at least four characters.
bool is(FourCC t, const char* name) { return std::memcmp(t.data(), name, 4) == 0; }

// ----- movie header, track header, media header, handler -----

void parse_mvhd(Cursor& c, Movie& movie) {
  // Version 1 stores the two times and the duration in 64 bits, which moves the timescale from
  // byte 12 of the payload to byte 20. Any other version is read with the 32-bit layout.
  const auto [version, flags] = c.full_header();
  if (version == 1) {
    c.skip(16, "times");
    movie.timescale = c.u32("timescale");
    movie.duration = c.u64("duration");
  } else {
    c.skip(8, "times");
    movie.timescale = c.u32("timescale");
    movie.duration = c.u32("duration");
  }
}

// Width and height go to the caller, not into the track, because parse_trak() prefers the size in
// an H.264 sample entry and the boxes may come in either order.
void parse_tkhd(Cursor& c, Track& track, std::uint32_t& tkhd_width, std::uint32_t& tkhd_height) {
  const auto [version, flags] = c.full_header();
  c.skip(version == 1 ? 16 : 8, "times");
  track.id = c.u32("track ID");
  c.skip(4, "reserved");
  c.skip(version == 1 ? 8 : 4, "duration");
  c.skip(8 + 2 + 2 + 2 + 2 + 36, "layer, volume and matrix");
  // The size is 16.16 fixed point: 0x07800000 becomes 1920, and a fraction of a pixel is dropped.
  tkhd_width = c.u32("width") >> 16;
  tkhd_height = c.u32("height") >> 16;
}

// Adds up the empty edits before the first real one and takes that edit's media time as the start.
// Edits of (500, -1) and (9000, 1024) give empty_edit 500 and media_start 1024. Edits after that
// are not read.
void parse_elst(Cursor& c, Track& track) {
  const auto [version, flags] = c.full_header();
  const std::uint32_t count = c.u32("entry count");
  c.need_table(count, version == 1 ? 20 : 12, "edit list");
  bool started = false;
  for (std::uint32_t i = 0; i < count && !started; ++i) {
    const std::uint64_t segment = version == 1 ? c.u64("segment duration") : c.u32("segment duration");
    // The 32-bit form goes through a signed type first, so that 0xffffffff becomes -1 and is
    // recognised as an empty edit, not as 4,294,967,295.
    const std::int64_t media_time = version == 1 ? static_cast<std::int64_t>(c.u64("media time"))
                                                 : static_cast<std::int32_t>(c.u32("media time"));
    c.skip(4, "media rate");
    if (media_time == -1) {
      track.empty_edit += segment;
    } else {
      track.media_start = media_time;
      started = true;
    }
  }
}

void parse_edts(Cursor& c, Track& track) {
  for_each_child(c, [&](FourCC type, Cursor& child) {
    if (is(type, "elst")) parse_elst(child, track);
  });
}

// Laid out like the movie header up to the duration, but these values count in the track's own
// timescale.
void parse_mdhd(Cursor& c, Track& track) {
  const auto [version, flags] = c.full_header();
  if (version == 1) {
    c.skip(16, "times");
    track.timescale = c.u32("timescale");
    track.duration = c.u64("duration");
  } else {
    c.skip(8, "times");
    track.timescale = c.u32("timescale");
    track.duration = c.u32("duration");
  }
}

void parse_hdlr(Cursor& c, Track& track) {
  c.full_header();
  c.skip(4, "pre-defined");
  track.handler = c.tag("handler type");
}

// ----- sample descriptions -----

void parse_avcC(Cursor& c, AvcConfig& avc) {
  c.skip(4, "version, profile, compatibility, level");
  c.skip(1, "NAL length size");
  // The low five bits hold the count and the upper three are reserved, so 0xE1 means one SPS. The
  // PPS count below uses its whole byte.
  const int sps_count = c.u8("SPS count") & 0x1f;
  for (int i = 0; i < sps_count; ++i) {
    const std::uint16_t length = c.u16("SPS length");
    const auto bytes = c.take(length, "SPS");
    // The bytes are copied because the configuration outlives the payload buffer that the cursor
    // looks into.
    avc.sps.emplace_back(bytes.begin(), bytes.end());
  }
  if (c.at_end()) return;  // a configuration may end without a PPS count
  const int pps_count = c.u8("PPS count");
  for (int i = 0; i < pps_count; ++i) {
    const std::uint16_t length = c.u16("PPS length");
    const auto bytes = c.take(length, "PPS");
    avc.pps.emplace_back(bytes.begin(), bytes.end());
  }
}

// The fixed fields take 78 bytes (8 + 16 + 4 + 50), and child boxes start right after them. A
// wrong skip would make the next bytes read as a box header.
void parse_avc1(Cursor& c, Track& track) {
  AvcConfig avc;
  c.skip(6 + 2, "reserved and data reference");
  c.skip(16, "pre-defined");
  avc.width = c.u16("width");
  avc.height = c.u16("height");
  c.skip(50, "resolution, frame count, compressor and depth");
  bool configured = false;
  for_each_child(c, [&](FourCC type, Cursor& child) {
    // Only the first configuration is used, since a second would append its parameter sets to
    // those already stored.
    if (is(type, "avcC") && !configured) {
      parse_avcC(child, avc);
      configured = true;
    }
  });
  // The track gets its AvcConfig even when no avcC box was found; the parameter set lists then
  // hold nothing from the file, but the size is set.
  track.avc = std::move(avc);
}

// An MPEG-4 descriptor length: up to four bytes of seven bits each.
std::uint32_t descriptor_length(Cursor& c) {
  // The top bit of a byte says that another follows: 0x81 0x00 gives 128, and 0x80 0x80 0x80 0x22
  // gives 34. Four bytes yield at most 28 bits, so the value always fits.
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint8_t b = c.u8("descriptor length");
    length = (length << 7) | (b & 0x7f);
    if ((b & 0x80) == 0) break;
  }
  return length;
}

void parse_decoder_specific(Cursor& c, EsDescriptor& es) {
  // AudioSpecificConfig: 5 bits of object type (31: six more bits), 4 bits of frequency index
  // (15: 24 bits of explicit frequency follow), 4 bits of channel configuration.
  std::uint64_t bits = 0;
  // Counts the bits loaded but not yet handed out. For the bytes 0x11 0x90, the reads of 5, 4 and
  // 4 bits give object type 2, frequency index 3 and channel configuration 2, with 3 bits left
  // over.
  int have = 0;
  auto take_bits = [&](int n) {
    while (have < n) {
      bits = (bits << 8) | c.u8("audio specific config");
      have += 8;
    }
    have -= n;
    // Bits handed out earlier still sit above the wanted ones, and the mask removes them.
    return static_cast<std::uint32_t>((bits >> have) & ((1u << n) - 1));
  };
  std::uint32_t object_type = take_bits(5);
  // The escape value extends the range: 31 followed by six bits of 10 gives object type 42.
  if (object_type == 31) object_type = 32 + take_bits(6);
  const std::uint32_t frequency = take_bits(4);
  // The explicit frequency is read only to reach the channel configuration behind it. Its value is
  // dropped, and frequency_index stays 15 to show that it was explicit.
  if (frequency == 15) {
    take_bits(12);
    take_bits(12);
  }
  es.channel_config = static_cast<std::uint8_t>(take_bits(4));
  es.object_type = static_cast<std::uint8_t>(object_type);
  es.frequency_index = static_cast<std::uint8_t>(frequency);
  es.has_specific = true;
}

void parse_decoder_config(Cursor& c, EsDescriptor& es) {
  c.skip(1 + 1 + 3 + 4, "object type, stream type, buffer size and maximum bitrate");
  es.average_bitrate = c.u32("average bitrate");
  while (!c.at_end()) {
    const std::uint8_t tag = c.u8("descriptor tag");
    // The length is read before take() runs, so the body starts just behind the length bytes.
    // Descriptors with other tags are passed over by the same step.
    Cursor body(c.take(descriptor_length(c), "descriptor"), c.where() + ".descriptor");
    if (tag == 0x05 && !es.has_specific) parse_decoder_specific(body, es);
  }
}

void parse_es_descriptor(Cursor& c, EsDescriptor& es) {
  c.skip(2, "ES ID");
  // Each flag announces an optional field, and the fields lie in the order tested here. Missing
  // one would shift everything after it, including the descriptors.
  const std::uint8_t flags = c.u8("ES flags");
  if (flags & 0x80) c.skip(2, "depends-on ES ID");
  if (flags & 0x40) c.skip(c.u8("URL length"), "URL");
  if (flags & 0x20) c.skip(2, "OCR ES ID");
  while (!c.at_end()) {
    const std::uint8_t tag = c.u8("descriptor tag");
    Cursor body(c.take(descriptor_length(c), "descriptor"), c.where() + ".descriptor");
    if (tag == 0x04) parse_decoder_config(body, es);
  }
}

void parse_esds(Cursor& c, Mp4aEntry& entry) {
  c.full_header();
  const std::uint8_t tag = c.u8("descriptor tag");
  if (tag != 0x03) fail(c.where(), "no ES descriptor");
  Cursor body(c.take(descriptor_length(c), "ES descriptor"), c.where() + ".ES_Descriptor");
  EsDescriptor es;
  parse_es_descriptor(body, es);
  entry.es = es;
}

void parse_mp4a(Cursor& c, Track& track) {
  Mp4aEntry entry;
  c.skip(6 + 2, "reserved and data reference");
  const std::uint16_t version = c.u16("sound version");
  c.skip(6, "revision and vendor");
  entry.channels = c.u16("channel count");
  c.skip(2 + 4, "sample size and reserved");
  // The rate is 16.16 fixed point: 0xBB800000 gives 48000. The whole part has 16 bits, so a rate
  // above 65535 cannot be expressed here.
  entry.sample_rate = c.u32("sample rate") >> 16;
  // These sound versions put extra fields between the fixed part and the child boxes. Unless they
  // are skipped, their bytes would be taken for a box header and the esds box would be missed.
  if (version == 1) c.skip(16, "sound description v1");
  if (version == 2) c.skip(36, "sound description v2");
  for_each_child(c, [&](FourCC type, Cursor& child) {
    if (is(type, "esds") && !entry.es) parse_esds(child, entry);
  });
  track.mp4a = std::move(entry);
}

void parse_stsd(Cursor& c, Track& track) {
  c.full_header();
  const std::uint32_t count = c.u32("entry count");
  // Eight bytes is the least an entry can take, since each one is a box with a header.
  c.need_table(count, 8, "sample descriptions");
  for (std::uint32_t i = 0; i < count; ++i) {
    const Box box = read_box_header(c);
    // Done for every entry, so the later ones are still checked against the box although their
    // contents are ignored.
    Cursor entry(c.take(box.size - box.header, "sample entry"), c.where() + "." + type_text(box.type));
    // Only the first description counts; every sample of our files uses it.
    if (i != 0) continue;
    // An entry of a type not listed here leaves the track with neither `avc` nor `mp4a`; that is
    // no error.
    if (is(box.type, "avc1") || is(box.type, "avc3")) parse_avc1(entry, track);
    if (is(box.type, "mp4a")) parse_mp4a(entry, track);
  }
}

// ----- sample tables -----

// Whether the parse in progress lays out its samples; set for the length of one read_movie().
thread_local bool index_samples = true;
// Puts the earlier value back in its destructor, so a parse that throws does not leave its setting
// behind for the next one on the same thread.
struct IndexSamples {
  explicit IndexSamples(bool on) : saved(index_samples) { index_samples = on; }
  ~IndexSamples() { index_samples = saved; }
  bool saved;
};


// Holds the tables of one track as they stand in the file until build_samples() combines them. Run
// tables keep their (count, value) pairs and are not expanded here.
struct Tables {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;  // (count, delta)
  std::vector<std::pair<std::uint32_t, std::int32_t>> ctts;   // (count, offset)
  // A missing table and an empty one differ: without the box every sample is a sync sample, while
  // an empty box means that none is.
  std::optional<std::vector<std::uint32_t>> stss;
  struct Stsc {
    std::uint32_t first_chunk, samples_per_chunk;
  };
  std::vector<Stsc> stsc;
  // When this is not 0, every sample has this size and the box carries no size table.
  std::uint32_t uniform_size = 0;
  std::uint32_t sample_count = 0;
  std::vector<std::uint32_t> sizes;
  std::uint64_t size_sum = 0;  // of the sizes table, when it is not kept
  std::vector<std::uint64_t> chunk_offsets;
};

void parse_stts(Cursor& c, Tables& t) {
  c.full_header();
  const std::uint32_t count = c.u32("entry count");
  c.need_table(count, 8, "time-to-sample table");
  // Without the index the entries are not needed, but the declared count has still been checked
  // against the box.
  if (!index_samples) return;
  t.stts.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The count gets its own statement because C++ does not fix the order in which function
    // arguments are evaluated; two reads in one call could swap count and delta.
    const std::uint32_t n = c.u32("sample count");
    t.stts.emplace_back(n, c.u32("sample delta"));
  }
}

void parse_ctts(Cursor& c, Tables& t) {
  c.full_header();
  const std::uint32_t count = c.u32("entry count");
  c.need_table(count, 8, "composition offset table");
  if (!index_samples) return;
  t.ctts.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t n = c.u32("sample count");
    // Version 0 offsets are unsigned by the letter, but writers put negative ones there too.
    t.ctts.emplace_back(n, static_cast<std::int32_t>(c.u32("sample offset")));
  }
}

void parse_stss(Cursor& c, Tables& t) {
  c.full_header();
  const std::uint32_t count = c.u32("entry count");
  c.need_table(count, 4, "sync sample table");
  if (!index_samples) return;
  std::vector<std::uint32_t> sync;
  sync.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) sync.push_back(c.u32("sample number"));
  // Set even for a count of 0, so that build_samples() can tell an empty table from a missing one.
  t.stss = std::move(sync);
}

void parse_stsc(Cursor& c, Tables& t) {
  c.full_header();
  const std::uint32_t count = c.u32("entry count");
  c.need_table(count, 12, "sample-to-chunk table");
  if (!index_samples) return;
  t.stsc.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t first = c.u32("first chunk");
    const std::uint32_t per_chunk = c.u32("samples per chunk");
    c.skip(4, "sample description index");
    // build_samples() walks these entries forwards only, so each must begin at a later chunk than
    // the one before. Chunk numbers start at 1, so 0 is refused.
    if (first == 0 || (!t.stsc.empty() && first <= t.stsc.back().first_chunk)) {
      fail(c.where(), "chunk numbers out of order");
    }
    t.stsc.push_back({first, per_chunk});
  }
}

void parse_stsz(Cursor& c, Tables& t) {
  c.full_header();
  t.uniform_size = c.u32("sample size");
  t.sample_count = c.u32("sample count");
  // With a uniform size the count has no table to be checked against, and parse_stbl() relies on
  // the sample budget to limit it.
  if (t.uniform_size != 0) return;
  c.need_table(t.sample_count, 4, "sample size table");
  if (!index_samples) {
    // The sizes are summed in place of being stored, so the track's total byte count comes out the
    // same with or without the index.
    for (std::uint32_t i = 0; i < t.sample_count; ++i) t.size_sum += c.u32("entry size");
    return;
  }
  t.sizes.reserve(t.sample_count);
  for (std::uint32_t i = 0; i < t.sample_count; ++i) t.sizes.push_back(c.u32("entry size"));
}

void parse_stco(Cursor& c, Tables& t, bool wide) {
  c.full_header();
  const std::uint32_t count = c.u32("entry count");
  c.need_table(count, wide ? 8 : 4, "chunk offset table");
  if (!index_samples) return;
  t.chunk_offsets.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) t.chunk_offsets.push_back(wide ? c.u64("chunk offset") : c.u32("chunk offset"));
}

// Lays the tables out as one entry per sample. A sample that a table does not reach (times,
// chunk) ends the list: later numbers have no entry.
void build_samples(const Tables& t, Track& track, const std::string& where) {
  // The positions below only move forwards, one for each table, so the work grows with samples
  // plus table entries and no table is searched again for each sample.
  const std::uint32_t count = t.sample_count;
  // parse_stbl() has already charged this count to the budget, so the reservation stays within the
  // file's limit.
  track.samples.reserve(std::min<std::uint64_t>(count, kMaxSamples));
  std::size_t stts_i = 0, ctts_i = 0;
  std::uint32_t stts_used = 0, ctts_used = 0;
  std::uint64_t time = 0;
  std::size_t sync_i = 0;
  std::size_t stsc_i = 0;
  std::uint32_t n = 0;  // samples laid out
  // `chunk` counts from 0 but the table from 1, hence chunk + 1. With the entries {1, 3} and {3,
  // 2} and four chunks, chunks 1 and 2 hold three samples each and chunks 3 and 4 two each, ten in
  // all.
  for (std::size_t chunk = 0; chunk < t.chunk_offsets.size() && n < count; ++chunk) {
    while (stsc_i + 1 < t.stsc.size() && t.stsc[stsc_i + 1].first_chunk <= chunk + 1) ++stsc_i;
    // No entry covers this chunk: the table is empty or its first entry starts later.
    if (t.stsc.empty() || t.stsc[stsc_i].first_chunk > chunk + 1) break;
    std::uint64_t offset = t.chunk_offsets[chunk];
    for (std::uint32_t k = 0; k < t.stsc[stsc_i].samples_per_chunk && n < count; ++k) {
      // A loop and not a single test, because runs with a count of 0 must be stepped over as well.
      while (stts_i < t.stts.size() && stts_used == t.stts[stts_i].first) {
        ++stts_i;
        stts_used = 0;
      }
      if (stts_i == t.stts.size()) return;
      SampleInfo s;
      s.offset = offset;
      // The index is in range: the size table has one entry for each of `count` samples, and `n`
      // stays below that.
      s.size = t.uniform_size != 0 ? t.uniform_size : t.sizes[n];
      s.start_time = time;
      s.duration = t.stts[stts_i].second;
      ++stts_used;
      while (ctts_i < t.ctts.size() && ctts_used == t.ctts[ctts_i].first) {
        ++ctts_i;
        ctts_used = 0;
      }
      // A composition table may be missing or end early. Unlike the time table it does not end the
      // list; such samples just get no offset from it.
      if (ctts_i < t.ctts.size()) {
        s.composition_offset = t.ctts[ctts_i].second;
        ++ctts_used;
      }
      if (!t.stss) {
        s.sync = true;
      } else {
        while (sync_i < t.stss->size() && (*t.stss)[sync_i] < n + 1) ++sync_i;
        // Sample numbers start at 1 and are expected to rise. With {1, 31}, the samples at n = 0
        // and n = 30 are sync samples and those between are not.
        s.sync = sync_i < t.stss->size() && (*t.stss)[sync_i] == n + 1;
      }
      // Checked before adding, because an offset that wrapped would point back to the start of the
      // file.
      if (offset > std::numeric_limits<std::uint64_t>::max() - s.size) fail(where, "chunk offset overflows");
      offset += s.size;
      // This sum cannot overflow: at most 2^26 samples, each with a 32-bit duration, stay below
      // 2^58.
      time += s.duration;
      track.samples.push_back(s);
      ++n;
    }
  }
}

void parse_stbl(Cursor& c, Track& track, SampleBudget& budget) {
  Tables t;
  bool have_stsz = false;
  for_each_child(c, [&](FourCC type, Cursor& child) {
    if (is(type, "stsd")) parse_stsd(child, track);
    else if (is(type, "stts")) parse_stts(child, t);
    else if (is(type, "ctts")) parse_ctts(child, t);
    else if (is(type, "stss")) parse_stss(child, t);
    else if (is(type, "stsc")) parse_stsc(child, t);
    else if (is(type, "stsz")) {
      parse_stsz(child, t);
      have_stsz = true;
    } else if (is(type, "stco")) parse_stco(child, t, false);
    else if (is(type, "co64")) parse_stco(child, t, true);
  });
  // The sample count comes from this box alone, so the other tables mean nothing without it. An
  // stsz box that declares no samples is fine, as fragments may supply them.
  if (!have_stsz) fail(c.where(), "no sample size box (stsz)");
  // Must come before build_samples(), which reserves memory for this many samples.
  budget.take(t.sample_count, c.where());
  // This is the count the file declares. The sample list can be shorter, when a table ends early
  // or when no index was asked for.
  track.sample_count = t.sample_count;
  // Widened before multiplying: 2,000,000 samples of 4,096 bytes make 8,192,000,000, which 32 bits
  // cannot hold.
  track.total_sample_bytes = t.uniform_size != 0 ? std::uint64_t{t.uniform_size} * t.sample_count : 0;
  track.total_sample_bytes += t.size_sum;
  for (std::uint32_t size : t.sizes) track.total_sample_bytes += size;
  // Runs after the last child box, since the tables depend on each other and may come in any
  // order.
  if (index_samples) build_samples(t, track, c.where());
}

void parse_minf(Cursor& c, Track& track, SampleBudget& budget) {
  for_each_child(c, [&](FourCC type, Cursor& child) {
    if (is(type, "stbl")) parse_stbl(child, track, budget);
  });
}

void parse_mdia(Cursor& c, Track& track, SampleBudget& budget) {
  for_each_child(c, [&](FourCC type, Cursor& child) {
    if (is(type, "mdhd")) parse_mdhd(child, track);
    else if (is(type, "hdlr")) parse_hdlr(child, track);
    else if (is(type, "minf")) parse_minf(child, track, budget);
  });
}

void parse_trak(Cursor& c, Movie& movie, SampleBudget& budget) {
  Track track;
  std::uint32_t tkhd_width = 0, tkhd_height = 0;
  bool have_tkhd = false, have_mdia = false;
  for_each_child(c, [&](FourCC type, Cursor& child) {
    if (is(type, "tkhd")) {
      parse_tkhd(child, track, tkhd_width, tkhd_height);
      have_tkhd = true;
    } else if (is(type, "edts")) {
      parse_edts(child, track);
    } else if (is(type, "mdia")) {
      parse_mdia(child, track, budget);
      have_mdia = true;
    }
  });
  if (!have_tkhd) fail(c.where(), "no track header (tkhd)");
  if (!have_mdia) fail(c.where(), "no media box (mdia)");
  // Decided only after all children are read. The size in the H.264 sample entry takes precedence
  // over the one in the track header.
  track.width = track.avc ? track.avc->width : tkhd_width;
  track.height = track.avc ? track.avc->height : tkhd_height;
  movie.tracks.push_back(std::move(track));
}

// Defaults for fragment samples, by track.
struct TrackDefaults {
  std::uint32_t track_id = 0;
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
};

void parse_trex(Cursor& c, std::vector<TrackDefaults>& defaults) {
  c.full_header();
  TrackDefaults d;
  d.track_id = c.u32("track ID");
  c.skip(4, "sample description index");
  d.duration = c.u32("default duration");
  d.size = c.u32("default size");
  d.flags = c.u32("default flags");
  // Kept in file order; if a track ID appears twice, parse_traf() ends up with the later entry.
  defaults.push_back(d);
}

void parse_mvex(Cursor& c, std::vector<TrackDefaults>& defaults) {
  for_each_child(c, [&](FourCC type, Cursor& child) {
    if (is(type, "trex")) parse_trex(child, defaults);
  });
}

void parse_moov(Cursor& c, Movie& movie, std::vector<TrackDefaults>& defaults, SampleBudget& budget) {
  bool have_mvhd = false;
  for_each_child(c, [&](FourCC type, Cursor& child) {
    if (is(type, "mvhd")) {
      parse_mvhd(child, movie);
      have_mvhd = true;
    } else if (is(type, "trak")) {
      parse_trak(child, movie, budget);
    } else if (is(type, "mvex")) {
      // The box alone marks the movie as fragmented, even if no fragment follows. read_movie()
      // then accepts a file that breaks off.
      movie.fragmented = true;
      parse_mvex(child, defaults);
    }
  });
  if (!have_mvhd) fail(c.where(), "no movie header (mvhd)");
}

// ----- movie fragments -----

struct Fragment {
  std::uint64_t moof_offset = 0;
  std::uint64_t next_data_offset = 0;  // where the previous run ended, for runs without an offset
};

// Flags of 0 count as a sync sample, so a track without any default flags reads as all sync
// samples.
constexpr bool sample_is_sync(std::uint32_t flags) { return (flags & 0x00010000) == 0; }  // not "non-sync"

// Adds one run's samples to the track. `time` enters as the first sample's decode time and leaves
// as the end of the last. `next_offset` enters as the place of the first sample, unless the run
// names its own, and leaves as the end of the run's bytes.
void parse_trun(Cursor& c, Track& track, const TrackDefaults& d, std::uint64_t base, std::uint64_t& time,
                std::uint64_t& next_offset, SampleBudget& budget) {
  const auto [version, flags] = c.full_header();
  const std::uint32_t count = c.u32("sample count");
  std::uint64_t offset = next_offset;
  // The data offset is signed and relative to `base`: a base of 5000 and an offset of 120 put the
  // first sample at 5120. Sign extension lets a negative offset point before the base.
  if (flags & 0x1) offset = base + static_cast<std::int64_t>(static_cast<std::int32_t>(c.u32("data offset")));
  std::optional<std::uint32_t> first_flags;
  if (flags & 0x4) first_flags = c.u32("first sample flags");
  // Each of the four flags adds one 4-byte field to every sample: 0x300 means duration and size, 8
  // bytes in all. With none set the result is 0, need_table() accepts any count, and the budget is
  // what limits it.
  const int per_sample = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
  c.need_table(count, static_cast<std::uint64_t>(per_sample), "fragment run");
  budget.take(count, c.where());
  if (std::uint64_t{track.sample_count} + count > std::numeric_limits<std::uint32_t>::max()) {
    fail(c.where(), "sample count does not fit 32 bits");
  }
  track.sample_count += count;
  for (std::uint32_t i = 0; i < count; ++i) {
    SampleInfo s;
    s.duration = (flags & 0x100) ? c.u32("sample duration") : d.duration;
    s.size = (flags & 0x200) ? c.u32("sample size") : d.size;
    // The sample's own flags win if the run carries them, then the run's first-sample flags, which
    // apply to sample 0 only, then the track's defaults. The fields must be read in this order, as
    // they lie so in the file.
    std::uint32_t sample_flags = (i == 0 && first_flags) ? *first_flags : d.flags;
    if (flags & 0x400) sample_flags = c.u32("sample flags");
    if (flags & 0x800) s.composition_offset = static_cast<std::int32_t>(c.u32("composition offset"));
    s.sync = sample_is_sync(sample_flags);
    s.offset = offset;
    s.start_time = time;
    offset += s.size;
    time += s.duration;
    track.total_sample_bytes += s.size;
    // Without the index the loop still has to run, since it steps through the fields and adds up
    // the sizes.
    if (index_samples) track.samples.push_back(s);
  }
  next_offset = offset;
}

void parse_traf(Cursor& c, Movie& movie, const std::vector<TrackDefaults>& defaults, Fragment& fragment,
                std::vector<std::uint64_t>& next_times, SampleBudget& budget) {
  // Points into movie.tracks, which holds still here because tracks are added only while the movie
  // box is parsed. Null means that no fragment header has been read, so tfdt and trun are refused.
  Track* track = nullptr;
  TrackDefaults d;
  std::uint64_t base = fragment.moof_offset;
  std::size_t track_index = 0;
  bool explicit_base = false;
  for_each_child(c, [&](FourCC type, Cursor& child) {
    if (is(type, "tfhd")) {
      const auto [version, flags] = child.full_header();
      const std::uint32_t id = child.u32("track ID");
      for (std::size_t i = 0; i < movie.tracks.size(); ++i) {
        if (movie.tracks[i].id == id) {
          track = &movie.tracks[i];
          track_index = i;
        }
      }
      if (!track) fail(child.where(), "fragment of unknown track " + std::to_string(id));
      // A copy of the movie-wide defaults, which the header fields below may override for this
      // track fragment alone. Without a matching entry the defaults stay 0.
      for (const auto& td : defaults)
        if (td.track_id == id) d = td;
      // The optional fields lie in the file in the order of these tests, so each one present must
      // be read or skipped to reach the next.
      if (flags & 0x1) {
        base = child.u64("base data offset");
        explicit_base = true;
      }
      if (flags & 0x2) child.skip(4, "sample description index");
      if (flags & 0x8) d.duration = child.u32("default duration");
      if (flags & 0x10) d.size = child.u32("default size");
      if (flags & 0x20) d.flags = child.u32("default flags");
      // Without an explicit base or "base is moof", runs continue where the last one ended.
      if (!explicit_base && !(flags & 0x20000) && fragment.next_data_offset != 0) base = fragment.next_data_offset;
    } else if (is(type, "tfdt")) {
      if (!track) fail(child.where(), "decode time before the fragment header");
      const auto [version, flags] = child.full_header();
      // Replaces the running decode time. A track fragment without this box carries on from where
      // the track's previous samples ended.
      next_times[track_index] = version == 1 ? child.u64("decode time") : child.u32("decode time");
    } else if (is(type, "trun")) {
      if (!track) fail(child.where(), "run before the fragment header");
      std::uint64_t next_offset = base;
      parse_trun(child, *track, d, base, next_times[track_index], next_offset, budget);
      // The next track fragment of this moof takes this as its base if its header gives no base
      // and does not set the flag for "base is moof".
      fragment.next_data_offset = next_offset;
    }
  });
}

void parse_moof(Cursor& c, Movie& movie, const std::vector<TrackDefaults>& defaults, std::uint64_t moof_offset,
                std::vector<std::uint64_t>& next_times, SampleBudget& budget) {
  // The data position starts afresh with each moof, while next_times belongs to the caller and
  // lasts across fragments.
  Fragment fragment{moof_offset, 0};
  for_each_child(c, [&](FourCC type, Cursor& child) {
    if (is(type, "traf")) parse_traf(child, movie, defaults, fragment, next_times, budget);
  });
}

// Reads a whole top-level box's payload into memory.
std::vector<std::uint8_t> read_payload(ByteSource& source, std::uint64_t at, const Box& box, const std::string& where) {
  const std::uint64_t length = box.size - box.header;
  // Checked before the buffer is allocated. read_movie() has already made sure that the size is
  // not below the header, so the subtraction above cannot wrap.
  if (length > kMaxHeaderBox) fail(where, "box of " + std::to_string(box.size) + " bytes is too large to read");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  source.read(at + box.header, bytes);
  return bytes;
}

}  // namespace

void MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  // Two comparisons instead of offset + size, which could overflow. The first one keeps the
  // subtraction in the second from wrapping.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    throw Mp4ReadError("read of " + std::to_string(out.size()) + " bytes at " + std::to_string(offset) + " past the end of the data");
  }
  // An empty read is skipped because memcpy must not be given null pointers, even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
}

FileSource::FileSource(const std::filesystem::path& path, std::optional<std::uint64_t> length)
    : file_(platform::InputFile::open(path)), buffer_(kBufferBytes) {
  // A given length stands in for the real one: reads beyond it fail even where the file goes on.
  size_ = length ? *length : file_.size();
}

void FileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > size_ || out.size() > size_ - offset) {
    throw Mp4ReadError("read of " + std::to_string(out.size()) + " bytes at " + std::to_string(offset) + " past the end of the file");
  }
  // Each pass copies what the buffer holds at `offset`, or refills it, or reads the rest directly.
  // A request that runs over the buffer's end is thus served in pieces.
  while (!out.empty()) {
    if (offset >= buffer_offset_ && offset < buffer_offset_ + buffer_length_) {
      const std::size_t from = static_cast<std::size_t>(offset - buffer_offset_);
      const std::size_t n = std::min(out.size(), buffer_length_ - from);
      std::memcpy(out.data(), buffer_.data() + from, n);
      out = out.subspan(n);
      offset += n;
      continue;
    }
    try {
      // A request at least as large as the buffer gains nothing from it. Reading past it also
      // leaves its contents and position matching each other.
      if (out.size() >= buffer_.size()) {
        // Large reads go straight to the caller.
        const std::size_t n = file_.read_at(offset, out);
        bytes_read_ += n;
        if (n != out.size()) throw Mp4ReadError("the file ended early at " + std::to_string(offset + n));
        return;
      }
      buffer_offset_ = offset;
      buffer_length_ = file_.read_at(offset, buffer_);
      bytes_read_ += buffer_length_;
      // Without this check an empty refill would send the loop round for ever. It can happen when
      // the file is shorter than size_ says.
      if (buffer_length_ == 0) throw Mp4ReadError("the file ended early at " + std::to_string(offset));
    } catch (const platform::FileError& e) {
      // Platform errors are turned into Mp4ReadError, the type that read() throws for a range past
      // the end too.
      throw Mp4ReadError(std::string("read failed: ") + e.what());
    }
  }
}

// The two parts count in different timescales and are converted separately. An empty edit of 500
// at 1000 ticks per second less a media start of 1024 at 48000 gives 0.5 - 0.021 = 0.479 s. The
// result is negative when more is skipped than delayed, and a timescale of 0 makes its part 0.
double Track::start_delay_seconds(std::uint32_t movie_timescale) const {
  const double empty = movie_timescale ? static_cast<double>(empty_edit) / movie_timescale : 0.0;
  const double skipped = timescale ? static_cast<double>(media_start) / timescale : 0.0;
  return empty - skipped;
}

// Returns null for an unknown ID. The pointer leads into `tracks`, so it is good only while the
// Movie lives and that vector is unchanged.
const Track* Movie::track(std::uint32_t id) const {
  for (const Track& t : tracks)
    if (t.id == id) return &t;
  return nullptr;
}

const Track* Movie::first_track(std::string_view handler_type) const {
  for (const Track& t : tracks)
    if (t.is(handler_type)) return &t;
  return nullptr;
}

namespace {

// Whether a whole box starts at `at`: its header and its body end at or before `end`.
bool whole_box_at(ByteSource& source, std::uint64_t at, std::uint64_t end) {
  // The first test keeps end - at from wrapping. Nothing at all at `at` also counts as no whole
  // box, so a fragment header that ends the file is treated as cut short.
  if (at > end || end - at < 8) return false;
  std::uint8_t header[16];
  source.read(at, std::span(header, 8));
  std::uint64_t size = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) | (std::uint64_t{header[2]} << 8) | header[3];
  std::uint64_t header_size = 8;
  // A size of 0 means that the box runs to the end of the file, so it is whole by definition.
  if (size == 0) return true;
  if (size == 1) {
    if (end - at < 16) return false;
    source.read(at + 8, std::span(header + 8, 8));
    size = 0;
    for (int i = 8; i < 16; ++i) size = (size << 8) | header[i];
    header_size = 16;
  }
  // A size smaller than its own header gives false as well, so in a fragmented file it ends the
  // walk without an exception.
  return size >= header_size && size <= end - at;
}

}  // namespace

// With `sample_index` false, tables and runs are still checked, counted and summed, but the
// tracks' sample lists stay empty and read_sample() finds nothing in them.
Movie read_movie(ByteSource& source, bool sample_index) {
  Movie movie;
  IndexSamples scope(sample_index);
  std::vector<TrackDefaults> defaults;
  // The next decode time of each track, by its position in movie.tracks; it gets its size once the
  // movie box is parsed.
  std::vector<std::uint64_t> next_times;
  SampleBudget budget(source.size());
  bool have_moov = false;
  const std::uint64_t end = source.size();
  std::uint64_t at = 0;
  while (at < end) {
    const std::uint64_t left = end - at;
    // A fragmented file cut short ends with part of a fragment: what came before it stands.
    if (movie.fragmented && !whole_box_at(source, at, end)) {
      // The movie is returned with what was read so far; a file not known to be fragmented fails
      // on the same damage.
      movie.cut_short = true;
      break;
    }
    if (left < 8) fail("file", std::to_string(left) + " stray bytes at the end");
    std::uint8_t header[16];
    source.read(at, std::span(header, 8));
    Box box;
    box.size = (std::uint64_t{header[0]} << 24) | (std::uint64_t{header[1]} << 16) | (std::uint64_t{header[2]} << 8) | header[3];
    std::memcpy(box.type.data(), header + 4, 4);
    box.header = 8;
    const std::string where = type_text(box.type);
    if (box.size == 1) {
      if (left < 16) fail(where, "64-bit box size cut off");
      source.read(at + 8, std::span(header + 8, 8));
      box.size = 0;
      for (int i = 8; i < 16; ++i) box.size = (box.size << 8) | header[i];
      box.header = 16;
    } else if (box.size == 0) {
      // Allowed at the top level, unlike inside another box. The box takes all that is left, so
      // the walk ends after it.
      box.size = left;
    }
    // This also guarantees progress: each pass moves on by at least 8 bytes.
    if (box.size < box.header) fail(where, "box size " + std::to_string(box.size) + " is smaller than its header");
    if (box.size > left) {
      fail(where, "box of " + std::to_string(box.size) + " bytes extends past the end of the file (" + std::to_string(left) + " bytes left)");
    }
    if (is(box.type, "moov")) {
      if (have_moov) fail(where, "second movie box");
      const auto bytes = read_payload(source, at, box, where);
      Cursor c(bytes, where);
      parse_moov(c, movie, defaults, budget);
      have_moov = true;
      // Must follow parse_moov(), when the number of tracks is known, and come before the first
      // fragment, which indexes this list.
      next_times.assign(movie.tracks.size(), 0);
      // Fragment samples follow those of the movie box: if the last one starts at 9000 and lasts
      // 1024, the first fragment starts at 10024 unless it gives its own time. Tracks with no
      // samples laid out start at 0.
      for (Track& t : movie.tracks)
        if (!t.samples.empty()) next_times[static_cast<std::size_t>(&t - movie.tracks.data())] = t.samples.back().start_time + t.samples.back().duration;
    } else if (is(box.type, "moof")) {
      if (!have_moov) fail(where, "movie fragment before the movie box");
      // A fragment header counts once the box after it (its media data) is whole too.
      if (movie.fragmented && !whole_box_at(source, at + box.size, end)) {
        movie.cut_short = true;
        break;
      }
      // Also covers files whose movie box has no mvex. From the first fragment on, the checks for
      // a cut-off end apply to them too.
      movie.fragmented = true;
      const auto bytes = read_payload(source, at, box, where);
      Cursor c(bytes, where);
      // `at` is where the fragment's header starts, not its payload, because data offsets count
      // from there.
      parse_moof(c, movie, defaults, at, next_times, budget);
    }
    at += box.size;  // the media data and every other box are passed over unread
  }
  if (!have_moov) fail("file", "no movie box (moov)");
  return movie;
}

// Sample numbers start at 1, so n = 1 is samples[0]. A number with no entry gives nullopt, while
// an entry that points outside the file throws.
std::optional<Sample> read_sample(ByteSource& source, const Track& track, std::uint32_t n) {
  if (n == 0 || n > track.samples.size()) return std::nullopt;
  const SampleInfo& info = track.samples[n - 1];
  // Comes before the resize below, so a damaged size cannot ask for more memory than the file has
  // bytes.
  if (info.offset > source.size() || info.size > source.size() - info.offset) {
    throw Mp4ReadError("sample " + std::to_string(n) + " of track " + std::to_string(track.id) + " lies past the end of the file");
  }
  Sample s;
  s.bytes.resize(info.size);
  source.read(info.offset, s.bytes);
  s.start_time = info.start_time;
  s.duration = info.duration;
  s.composition_offset = info.composition_offset;
  s.sync = info.sync;
  return s;
}

}  // namespace pelko::media::mp4
