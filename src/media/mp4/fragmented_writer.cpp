#include "media/mp4/fragmented_writer.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "media/mp4/reader.h"

namespace pelko::media::mp4 {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kSyncFlags = 0x02000000;     // depends on no other sample
constexpr std::uint32_t kNonSyncFlags = 0x01010000;  // depends on others; not a sync sample
// The movie box of a file being written is small; one read of it is bounded all the same.
constexpr std::uint64_t kMaxMovieBox = 16 * 1024 * 1024;

[[noreturn]] void fail(const std::string& step, const std::exception& cause) {
  throw Mp4Error(step + ": " + cause.what());
}

// The samples of every fragment at their places in the file, each track's time line following
// its fragments' decode times: a track starts after an empty edit as long as its first decode
// time, and a sample lasts until the track's next one starts.
class FragmentIndex {
 public:
  explicit FragmentIndex(MovieBox movie)
      : movie_(std::move(movie)), first_(movie_.track_count()), last_duration_(movie_.track_count()) {}

  void add(std::uint32_t track_id, std::uint64_t decode_time, std::uint64_t offset, std::uint32_t size,
           std::uint32_t duration, bool sync, std::int32_t composition_offset) {
    std::optional<std::uint64_t>& first = first_.at(track_id - 1);
    if (!first) {
      first = decode_time;
      const std::uint64_t timescale = movie_.spec(track_id).timescale;
      movie_.set_start_delay(track_id, (decode_time * movie_.movie_timescale() + timescale / 2) / timescale);
    } else if (const std::uint64_t end = *first + movie_.media_duration(track_id); decode_time != end) {
      const std::uint64_t last_start = end - last_duration_[track_id - 1];
      const std::uint64_t lasted = decode_time > last_start ? decode_time - last_start : 1;
      movie_.set_last_duration(track_id, static_cast<std::uint32_t>(std::min<std::uint64_t>(lasted, kU32Max)));
    }
    movie_.add_sample(track_id, offset, size, duration, sync, composition_offset);
    last_duration_[track_id - 1] = duration;
  }

  const MovieBox& movie() const { return movie_; }

 private:
  MovieBox movie_;
  std::vector<std::optional<std::uint64_t>> first_;
  std::vector<std::uint32_t> last_duration_;
};

// The 16 bytes the writer puts in front of the first movie box: an empty free box, then the
// movie box's own header. finish() writes a media data header there instead.
std::array<std::uint8_t, 16> opening_of(std::uint64_t movie_box_size) {
  BoxBuilder b;
  b.u32(8);
  b.tag(fourcc("free"));
  b.u32(static_cast<std::uint32_t>(movie_box_size));
  b.tag(fourcc("moov"));
  std::array<std::uint8_t, 16> bytes{};
  std::copy(b.bytes().begin(), b.bytes().end(), bytes.begin());
  return bytes;
}

// Appends the movie box with every fragment's samples, then turns everything from the opening to
// it (the first movie box, every fragment header and every fragment's media data) into one media
// data box: the file reads as a plain MP4, the samples where they are. One header is written
// over, so a cut at any moment leaves either the fragmented file with a movie box after it, which
// finish_cut_file() takes, or the finished one.
void finish_in_place(platform::OutputFile& file, const MovieBox& movie, std::uint64_t opening_at,
                     std::uint64_t movie_box_size, std::uint64_t end, std::vector<std::uint8_t> room = {}) {
  BoxBuilder moov(std::move(room));
  movie.write(moov);
  BoxBuilder span;
  span.u32(1);
  span.tag(fourcc("mdat"));
  span.u64(end - opening_at);
  try {
    const std::span<const std::uint8_t> pieces[] = {moov.bytes()};
    file.append(pieces);
    file.sync_data();
    file.write_at(opening_at, span.bytes());
    file.sync_data();
    file.close();
  } catch (const std::exception& e) {
    try {  // best effort: the file is read as fragmented again
      file.write_at(opening_at, opening_of(movie_box_size));
      file.truncate(end);
    } catch (const std::exception&) {
    }
    fail("finishing the file failed", e);
  }
}

}  // namespace

struct FragmentedMp4Writer::State {
  State(platform::OutputFile f, MovieBox movie) : file(std::move(f)), index(std::move(movie)) {}
  platform::OutputFile file;
  FragmentIndex index;
  std::uint64_t opening_at = 0;  // where the opening in front of the first movie box begins
  std::uint64_t movie_box_size = 0;
  std::uint64_t fragments = 0;
  // Memory for the movie box finish() writes, grown with the file and touched as it grows, so
  // the finish does not wait on the system to hand it over.
  std::vector<std::uint8_t> movie_box_room;
  std::uint64_t end = 0;                        // the end of the last whole fragment
  std::uint32_t sequence = 0;
  bool failed = false;  // a fragment failed: no more are taken
  bool torn = false;    // and its part-written bytes could not be cut off again
  bool finished = false;
};

FragmentedMp4Writer::FragmentedMp4Writer(platform::OutputFile file, const FileType& type,
                                         std::uint32_t movie_timescale, std::vector<TrackSpec> tracks) {
  if (tracks.empty()) throw Mp4Error("a file needs at least one track");
  MovieBox movie(movie_timescale);
  for (TrackSpec& spec : tracks) movie.add_track(std::move(spec));
  BoxBuilder b;
  write_file_type(b, type);
  const std::uint64_t opening_at = b.size();
  b.u32(8);  // room for the 64-bit header of the media data box the finished file opens with
  b.tag(fourcc("free"));
  const std::uint64_t movie_box_at = b.size();
  movie.write(b, true);
  state_ = std::make_unique<State>(std::move(file), std::move(movie));
  state_->opening_at = opening_at;
  state_->movie_box_size = b.size() - movie_box_at;
  try {
    const std::span<const std::uint8_t> pieces[] = {b.bytes()};
    state_->file.append(pieces);
    state_->file.sync_data();
  } catch (const std::exception& e) {
    fail("writing the file's header failed", e);
  }
  state_->end = b.size();
}

FragmentedMp4Writer::FragmentedMp4Writer(FragmentedMp4Writer&&) noexcept = default;
FragmentedMp4Writer& FragmentedMp4Writer::operator=(FragmentedMp4Writer&&) noexcept = default;
FragmentedMp4Writer::~FragmentedMp4Writer() = default;

void FragmentedMp4Writer::write_fragment(std::span<const FragmentRun> runs) {
  State& s = *state_;
  if (s.finished || s.failed) throw Mp4Error("the file takes no more fragments");
  std::vector<const FragmentRun*> kept;
  std::vector<bool> seen(s.index.movie().track_count());
  for (const FragmentRun& run : runs) {
    if (run.track_id == 0 || run.track_id > seen.size()) throw Mp4Error("no track " + std::to_string(run.track_id));
    if (seen[run.track_id - 1]) throw Mp4Error("two runs of track " + std::to_string(run.track_id) + " in one fragment");
    seen[run.track_id - 1] = true;
    for (const FragmentSample& sample : run.samples)
      if (sample.data.size() > kU32Max) throw Mp4Error("sample too large");
    if (!run.samples.empty()) kept.push_back(&run);
  }
  if (kept.empty()) return;

  BoxBuilder b;
  const auto moof = b.open(fourcc("moof"));
  const auto mfhd = b.open_full(fourcc("mfhd"), 0, 0);
  b.u32(s.sequence + 1);
  b.close(mfhd);
  std::vector<std::pair<std::size_t, std::uint64_t>> data_offsets;  // (field, bytes of the runs before)
  std::uint64_t data_bytes = 0;
  for (const FragmentRun* run : kept) {
    const auto traf = b.open(fourcc("traf"));
    const auto tfhd = b.open_full(fourcc("tfhd"), 0, 0x020000);  // offsets count from the fragment header
    b.u32(run->track_id);
    b.close(tfhd);
    const auto tfdt = b.open_full(fourcc("tfdt"), 1, 0);
    b.u64(run->decode_time);
    b.close(tfdt);
    const bool reordered = std::any_of(run->samples.begin(), run->samples.end(),
                                       [](const FragmentSample& x) { return x.composition_offset != 0; });
    const bool negative = std::any_of(run->samples.begin(), run->samples.end(),
                                      [](const FragmentSample& x) { return x.composition_offset < 0; });
    // data offset, and each sample's duration, size and flags (and composition offset)
    const std::uint32_t flags = 0x1 | 0x100 | 0x200 | 0x400 | (reordered ? 0x800 : 0);
    const auto trun = b.open_full(fourcc("trun"), negative ? 1 : 0, flags);
    b.u32(static_cast<std::uint32_t>(run->samples.size()));
    data_offsets.emplace_back(b.size(), data_bytes);
    b.u32(0);
    for (const FragmentSample& sample : run->samples) {
      b.u32(sample.duration);
      b.u32(static_cast<std::uint32_t>(sample.data.size()));
      b.u32(sample.sync ? kSyncFlags : kNonSyncFlags);
      if (reordered) b.i32(sample.composition_offset);
      data_bytes += sample.data.size();
    }
    b.close(trun);
    b.close(traf);
  }
  b.close(moof);
  const std::uint64_t moof_size = b.size();
  const bool wide = data_bytes + 8 > kU32Max;
  const std::uint64_t data_start = moof_size + (wide ? 16 : 8);
  if (data_start + data_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw Mp4Error("fragment too large");
  }
  for (const auto& [field, before] : data_offsets) b.patch_u32(field, static_cast<std::uint32_t>(data_start + before));
  if (wide) {
    b.u32(1);
    b.tag(fourcc("mdat"));
    b.u64(data_bytes + 16);
  } else {
    b.u32(static_cast<std::uint32_t>(data_bytes + 8));
    b.tag(fourcc("mdat"));
  }

  std::vector<std::span<const std::uint8_t>> pieces{b.bytes()};
  for (const FragmentRun* run : kept)
    for (const FragmentSample& sample : run->samples) pieces.push_back(sample.data);
  try {
    s.file.append(pieces);
    s.file.sync_data();
    s.file.drop_cache(s.end, data_start + data_bytes);  // on the disk now; nobody reads it back soon
  } catch (const std::exception& e) {
    s.failed = true;
    try {
      s.file.truncate(s.end);  // the file ends with its last whole fragment again
    } catch (const std::exception&) {
      s.torn = true;
    }
    fail("writing a fragment failed", e);
  }

  const std::uint64_t fragment_at = s.end;
  std::uint64_t at = fragment_at + data_start;
  for (const FragmentRun* run : kept) {
    std::uint64_t time = run->decode_time;
    for (const FragmentSample& sample : run->samples) {
      const auto size = static_cast<std::uint32_t>(sample.data.size());
      s.index.add(run->track_id, time, at, size, sample.duration, sample.sync, sample.composition_offset);
      at += size;
      time += sample.duration;
    }
  }
  ++s.fragments;
  s.end = at;
  if (const std::size_t bound = s.index.movie().size_bound(); s.movie_box_room.capacity() < bound) {
    s.movie_box_room = std::vector<std::uint8_t>(bound + bound / 4);
  }
  ++s.sequence;
}

void FragmentedMp4Writer::finish() {
  State& s = *state_;
  if (s.finished) throw Mp4Error("file already finished");
  if (s.torn) throw Mp4Error("the end of the file could not be put right after a failed write");
  if (s.fragments == 0) throw Mp4Error("no fragment was written");
  finish_in_place(s.file, s.index.movie(), s.opening_at, s.movie_box_size, s.end, std::move(s.movie_box_room));
  s.finished = true;
}

std::uint64_t FragmentedMp4Writer::fragments() const { return state_->fragments; }
std::uint64_t FragmentedMp4Writer::bytes_written() const { return state_->end; }
bool FragmentedMp4Writer::still_named() const { return state_->file.linked(); }

// ----- finishing a file whose writer never finished -----

namespace {

struct TopBox {
  FourCC type{};
  std::uint64_t at = 0;
  std::uint64_t size = 0;
  std::uint32_t header = 8;
  std::uint64_t end() const { return at + size; }
};

std::size_t read_exact(const platform::InputFile& in, std::uint64_t at, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t n = in.read_at(at + got, out.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::uint64_t be(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// The whole box at `at`: none when its header or its body runs past `end`.
std::optional<TopBox> box_at(const platform::InputFile& in, std::uint64_t at, std::uint64_t end) {
  std::array<std::uint8_t, 16> h{};
  if (end - at < 8 || read_exact(in, at, std::span(h).first(8)) != 8) return std::nullopt;
  TopBox box;
  box.at = at;
  box.size = be(std::span(h).first(4));
  std::copy_n(h.begin() + 4, 4, box.type.begin());
  if (box.size == 1) {
    if (end - at < 16 || read_exact(in, at + 8, std::span(h).subspan(8, 8)) != 8) return std::nullopt;
    box.size = be(std::span(h).subspan(8, 8));
    box.header = 16;
  }
  if (box.size < box.header || box.size > end - at) return std::nullopt;
  return box;
}

bool is(const FourCC& type, std::string_view name) { return std::string_view(type.data(), 4) == name; }

// The types of the boxes directly inside a box, in order (up to `limit` bytes of it).
std::vector<FourCC> child_types(const platform::InputFile& in, const TopBox& box, std::uint64_t limit) {
  std::vector<FourCC> types;
  const std::uint64_t end = std::min(box.end(), box.at + box.header + limit);
  for (std::uint64_t at = box.at + box.header; at < end;) {
    const auto child = box_at(in, at, end);
    if (!child) break;
    types.push_back(child->type);
    at = child->end();
  }
  return types;
}

bool holds(const std::vector<FourCC>& types, std::string_view name) {
  return std::any_of(types.begin(), types.end(), [&](const FourCC& t) { return is(t, name); });
}

TrackSpec spec_of(const Track& track) {
  TrackSpec spec;
  spec.timescale = track.timescale;
  if (track.avc && !track.avc->sps.empty() && !track.avc->pps.empty()) {
    spec.entry = AvcSampleEntry{static_cast<std::uint16_t>(track.width), static_cast<std::uint16_t>(track.height),
                                track.avc->sps.front(), track.avc->pps.front()};
  } else if (track.mp4a && track.mp4a->es && track.mp4a->es->has_specific) {
    spec.entry = AacSampleEntry{.object_type = track.mp4a->es->object_type,
                                .sample_rate = track.mp4a->sample_rate,
                                .channels = static_cast<std::uint8_t>(track.mp4a->channels),
                                .bitrate = track.mp4a->es->average_bitrate};
  } else {
    throw Mp4Error("track " + std::to_string(track.id) + " is neither H.264 nor AAC");
  }
  return spec;
}

}  // namespace

FinishedCutFile finish_cut_file(const std::filesystem::path& path) {
  std::uint64_t size = 0;
  std::uint64_t opening_at = 0;
  std::optional<TopBox> movie_box;
  std::uint64_t fragments = 0;
  std::uint64_t keep = 0;
  try {
    const platform::InputFile in = platform::InputFile::open(path);
    size = in.size();
    const auto ftyp = box_at(in, 0, size);
    if (!ftyp || !is(ftyp->type, "ftyp")) throw Mp4Error("not an MP4 file: it does not begin with a file type box");
    opening_at = ftyp->end();
    const auto opening = box_at(in, opening_at, size);
    if (opening && is(opening->type, "mdat")) {
      // Finished already (a cut came after the last change, before the file got its name).
      try {
        FileSource source(path);
        const Movie movie = read_movie(source);
        if (!movie.fragmented && !movie.tracks.empty()) {
          return {.fragments = 0, .dropped_bytes = 0,
                  .duration_seconds = static_cast<double>(movie.duration) / movie.timescale, .was_finished = true};
        }
      } catch (const Mp4ReadError&) {
      }
    }
    if (opening && is(opening->type, "free") && opening->size == 8) movie_box = box_at(in, opening->end(), size);
    if (movie_box && is(movie_box->type, "moov")) {
      const auto types = child_types(in, *movie_box, kMaxMovieBox);
      if (types.empty() || !is(types.front(), "mvhd") || !holds(types, "mvex")) movie_box.reset();
    } else {
      movie_box.reset();
    }
    if (!movie_box) throw Mp4Error("not a fragmented recording: no movie box announcing fragments follows its file type");
    // Whole fragments: a header and the media data after it. A movie box after them is a finish
    // that was cut short: it is written again.
    keep = movie_box->end();
    for (;;) {
      const auto header = box_at(in, keep, size);
      if (!header || !is(header->type, "moof")) break;
      const auto data = box_at(in, header->end(), size);
      if (!data || !is(data->type, "mdat")) break;
      ++fragments;
      keep = data->end();
    }
  } catch (const platform::FileError& e) {
    fail("reading the file failed", e);
  }
  if (fragments == 0) throw Mp4Error("the file holds no whole fragment");

  // Everything is read and checked before anything is written.
  Movie movie;
  try {
    FileSource source(path, keep);
    movie = read_movie(source);
  } catch (const std::exception& e) {
    fail("reading the fragments failed", e);
  }
  std::optional<FragmentIndex> index;
  try {
    MovieBox box(movie.timescale);
    for (const Track& track : movie.tracks) box.add_track(spec_of(track));
    index.emplace(std::move(box));
    for (std::size_t t = 0; t < movie.tracks.size(); ++t) {
      for (const SampleInfo& s : movie.tracks[t].samples) {
        if (s.offset > keep || s.size > keep - s.offset) throw Mp4Error("a sample lies past the last whole fragment");
        index->add(static_cast<std::uint32_t>(t + 1), s.start_time, s.offset, s.size, s.duration, s.sync,
                   s.composition_offset);
      }
    }
  } catch (const Mp4Error& e) {
    fail("the fragments cannot make a plain MP4", e);
  }

  platform::OutputFile out = [&] {
    try {
      platform::OutputFile file = platform::OutputFile::open_existing(path);
      if (keep < size) file.truncate(keep);
      file.sync_data();
      return file;
    } catch (const platform::FileError& e) {
      fail("cutting off the unfinished end failed", e);
    }
  }();
  finish_in_place(out, index->movie(), opening_at, movie_box->size, keep);

  FinishedCutFile result;
  result.fragments = fragments;
  result.dropped_bytes = size - keep;
  result.duration_seconds = static_cast<double>(index->movie().movie_duration()) / movie.timescale;
  return result;
}

}  // namespace pelko::media::mp4
