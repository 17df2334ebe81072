// The fragmented writer on made-up samples, read back by our reader: the file cut at any moment
// reads up to its last whole fragment, finishing it (at once, later after a crash, or after a
// finish that was itself cut short) gives one and the same plain MP4, and a file that is not an
// unfinished recording is left alone.
#include "media/mp4/fragmented_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "media/mp4/reader.h"
#include "synthetic_mp4.h"
#include "temp_dir.h"

namespace pelko::media::mp4 {
namespace {

namespace fs = std::filesystem;
using testing::synthetic_bytes;

constexpr int kFragments = 5;
constexpr int kFrames = 30;          // a group of pictures per fragment
constexpr std::uint32_t kFrame = 33'333;  // µs
constexpr int kPackets = 47;         // 48,128 samples of sound per fragment: 128 more than a second
constexpr std::uint32_t kAudioStart = 960;  // 20 ms at 48 kHz

std::vector<TrackSpec> track_specs() {
  return {{.timescale = 1'000'000, .entry = AvcSampleEntry{1280, 720, testing::synthetic_sps(), testing::synthetic_pps()}},
          {.timescale = 48'000, .entry = AacSampleEntry{.bitrate = 128'000}}};
}

// The bytes of every sample, kept alive for the writer: [track][sample].
struct Samples {
  Samples() {
    for (int n = 0; n < kFragments * kFrames; ++n) bytes[0].push_back(synthetic_bytes(0, n, 200 + n % 13));
    for (int n = 0; n < kFragments * kPackets; ++n) bytes[1].push_back(synthetic_bytes(1, n, 50 + n % 5));
  }
  std::vector<std::vector<std::uint8_t>> bytes[2];
};

const Samples& samples() {
  static const Samples s;
  return s;
}

// Fragment k: a second of video starting at k s (its frames end 10 µs early, a gap) and the
// sound from 20 ms + k s (128 samples too long, an overlap).
std::vector<FragmentRun> fragment(int k) {
  FragmentRun video{1, static_cast<std::uint64_t>(k) * 1'000'000, {}};
  for (int i = 0; i < kFrames; ++i) video.samples.push_back({samples().bytes[0][k * kFrames + i], kFrame, i == 0, 0});
  FragmentRun audio{2, kAudioStart + static_cast<std::uint64_t>(k) * 48'000, {}};
  for (int i = 0; i < kPackets; ++i) audio.samples.push_back({samples().bytes[1][k * kPackets + i], 1024, true, 0});
  return {video, audio};
}

struct Written {
  std::vector<std::uint64_t> ends;  // the file's length after each fragment
};

// Writes `count` fragments, finishing the file when asked.
Written write_fragments(const fs::path& path, int count, bool finish) {
  FragmentedMp4Writer writer(platform::OutputFile::create_new(path), clip_file_type(), 1'000'000, track_specs());
  Written written{{writer.bytes_written()}};
  for (int k = 0; k < count; ++k) {
    const auto runs = fragment(k);
    writer.write_fragment(runs);
    written.ends.push_back(writer.bytes_written());
  }
  if (finish) writer.finish();
  return written;
}

std::uint64_t be_at(const std::vector<std::uint8_t>& bytes, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | bytes[at + i];
  return v;
}

std::vector<std::string> top_level_types(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> types;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    std::uint64_t size = be_at(bytes, at, 4);
    if (size == 1) size = be_at(bytes, at + 8, 8);
    types.emplace_back(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    if (size < 8) break;
    at += size;
  }
  return types;
}

// What a file of `count` whole fragments must read as, sample by sample.
void expect_fragments(ByteSource& source, const Movie& movie, int count) {
  ASSERT_EQ(movie.tracks.size(), 2u);
  const Track& video = movie.tracks[0];
  const Track& audio = movie.tracks[1];
  ASSERT_EQ(video.samples.size(), static_cast<std::size_t>(count * kFrames));
  ASSERT_EQ(audio.samples.size(), static_cast<std::size_t>(count * kPackets));
  if (!movie.fragmented) {
    EXPECT_EQ(audio.empty_edit, 20'000u) << "the sound starts 20 ms after the picture";
  }
  for (std::uint32_t n = 1; n <= video.samples.size(); ++n) {
    const auto got = read_sample(source, video, n);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, samples().bytes[0][n - 1]) << n;
    EXPECT_EQ(got->sync, (n - 1) % kFrames == 0) << n;
    // A group's last frame lasts until the next group starts, in the finished file.
    const bool last_of_group = n % kFrames == 0 && n != video.samples.size();
    EXPECT_EQ(got->duration, kFrame + (last_of_group && !movie.fragmented ? 10u : 0u)) << n;
  }
  for (std::uint32_t n = 1; n <= audio.samples.size(); ++n) {
    const auto got = read_sample(source, audio, n);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, samples().bytes[1][n - 1]) << n;
    const bool last_of_run = n % kPackets == 0 && n != audio.samples.size();
    EXPECT_EQ(got->duration, last_of_run && !movie.fragmented ? 1024u - 128u : 1024u) << n;
    EXPECT_EQ(got->start_time + (movie.fragmented ? 0 : kAudioStart), kAudioStart + (n - 1) / kPackets * 48'000u +
                                                                          (n - 1) % kPackets * 1024u)
        << n;
  }
}

TEST(FragmentedMp4Writer, FinishedFileIsAPlainMp4WithEverySampleInPlace) {
  testing::TempDir dir;
  write_fragments(dir / "rec.mp4", kFragments, true);
  const auto bytes = testing::read_file_bytes(dir / "rec.mp4");
  // The first movie box and the fragments are inside one media data box now; the one movie box
  // is last.
  EXPECT_EQ(top_level_types(bytes), (std::vector<std::string>{"ftyp", "mdat", "moov"}));
  FileSource source(dir / "rec.mp4");
  const Movie movie = read_movie(source);
  EXPECT_FALSE(movie.fragmented);
  EXPECT_FALSE(movie.cut_short);
  expect_fragments(source, movie, kFragments);
  // The sound ends last: 20 ms late, every run but the last 128 samples shorter.
  const double sound = 0.02 + (kFragments * kPackets * 1024.0 - 128.0 * (kFragments - 1)) / 48'000;
  EXPECT_NEAR(static_cast<double>(movie.duration) / 1e6, sound, 1e-6);
}

TEST(FragmentedMp4Writer, CutAnywhereReadsUpToTheLastWholeFragmentAndFinishesAsIfWrittenThatFar) {
  testing::TempDir dir;
  const Written written = write_fragments(dir / "rec.mp4", kFragments, false);
  const auto whole = testing::read_file_bytes(dir / "rec.mp4");
  const auto& ends = written.ends;
  // Where a cut may fall, by the fragments it leaves whole.
  const struct {
    const char* name;
    std::uint64_t at;
    int whole;
  } cuts[] = {
      {"right after the first fragment", ends[1], 1},
      {"in the second fragment's header size", ends[1] + 3, 1},
      {"in the second fragment's header", ends[1] + 40, 1},
      {"in the third fragment's media data", ends[2] + (ends[3] - ends[2]) / 2, 2},
      {"one byte short of the last fragment", ends[5] - 1, 4},
      {"the whole file", ends[5], 5},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    const fs::path path = dir / "cut.mp4";
    testing::write_file_bytes(path, {whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut.at)});
    {
      FileSource source(path);
      const Movie movie = read_movie(source);
      EXPECT_TRUE(movie.fragmented);
      EXPECT_EQ(movie.cut_short, cut.at != ends[cut.whole]);
      expect_fragments(source, movie, cut.whole);
    }
    const FinishedCutFile finished = finish_cut_file(path);
    EXPECT_EQ(finished.fragments, static_cast<std::uint64_t>(cut.whole));
    EXPECT_EQ(finished.dropped_bytes, cut.at - ends[cut.whole]);
    write_fragments(dir / "reference.mp4", cut.whole, true);
    EXPECT_EQ(testing::read_file_bytes(path), testing::read_file_bytes(dir / "reference.mp4"));
    EXPECT_NEAR(finished.duration_seconds, 0.02 + (cut.whole * kPackets * 1024.0 - 128.0 * (cut.whole - 1)) / 48'000,
                1e-6);
    fs::remove(dir / "reference.mp4");
  }
}

TEST(FragmentedMp4Writer, AFinishCutShortIsCompletedToTheSameFile) {
  testing::TempDir dir;
  write_fragments(dir / "unfinished.mp4", kFragments, false);
  const auto unfinished = testing::read_file_bytes(dir / "unfinished.mp4");
  write_fragments(dir / "rec.mp4", kFragments, true);
  const auto finished = testing::read_file_bytes(dir / "rec.mp4");
  // The finish appends the movie box, then writes the one header over the file's opening.
  auto appended = finished;
  const auto opening = static_cast<std::ptrdiff_t>(be_at(finished, 0, 4));  // right after the file type
  std::copy_n(unfinished.begin() + opening, 16, appended.begin() + opening);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool was_finished;
  } states[] = {
      {"cut after the movie box was appended", appended, false},
      {"cut after the last change, before the rename", finished, true},
  };
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    testing::write_file_bytes(dir / "cut.mp4", state.bytes);
    const FinishedCutFile result = finish_cut_file(dir / "cut.mp4");
    EXPECT_EQ(result.was_finished, state.was_finished);
    EXPECT_EQ(result.fragments, state.was_finished ? 0u : static_cast<std::uint64_t>(kFragments));
    EXPECT_EQ(testing::read_file_bytes(dir / "cut.mp4"), finished);
  }
}

TEST(FragmentedMp4Writer, FilesThatAreNoUnfinishedRecordingAreLeftAsTheyAre) {
  testing::TempDir dir;
  const Written written = write_fragments(dir / "rec.mp4", 1, false);
  const auto recording = testing::read_file_bytes(dir / "rec.mp4");
  testing::write_synthetic_mp4(dir / "clip.mp4", {testing::synthetic_video(1'000'000, 10, 33'333, 5)}, 1'000'000);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {"a plain clip", testing::read_file_bytes(dir / "clip.mp4"), "no movie box announcing fragments"},
      {"not an MP4 file", std::vector<std::uint8_t>(4096, 0x5a), "does not begin with a file type box"},
      {"empty", {}, "does not begin with a file type box"},
      {"cut inside its movie box", {recording.begin(), recording.begin() + 100}, "no movie box announcing fragments"},
      {"no whole fragment", {recording.begin(), recording.begin() + static_cast<std::ptrdiff_t>(written.ends[0]) + 20},
       "no whole fragment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file_bytes(dir / "other.mp4", c.bytes);
    try {
      finish_cut_file(dir / "other.mp4");
      ADD_FAILURE() << "finished";
    } catch (const Mp4Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_EQ(testing::read_file_bytes(dir / "other.mp4"), c.bytes);
  }
  EXPECT_THROW(finish_cut_file(dir / "missing.mp4"), Mp4Error);
}

TEST(FragmentedMp4Writer, RefusesWhatWouldMakeABadFileAndSaysWhenItsNameIsGone) {
  testing::TempDir dir;
  FragmentedMp4Writer writer(platform::OutputFile::create_new(dir / "rec.mp4"), clip_file_type(), 1'000'000,
                             track_specs());
  EXPECT_THROW(writer.finish(), Mp4Error) << "nothing to finish";
  const std::vector<std::uint8_t> one(10, 1);
  const FragmentRun unknown[] = {{3, 0, {{one, 1, true, 0}}}};
  EXPECT_THROW(writer.write_fragment(unknown), Mp4Error);
  const FragmentRun twice[] = {{1, 0, {{one, 1, true, 0}}}, {1, 1, {{one, 1, true, 0}}}};
  EXPECT_THROW(writer.write_fragment(twice), Mp4Error);
  const FragmentRun none[] = {{1, 0, {}}};
  writer.write_fragment(none);
  EXPECT_EQ(writer.fragments(), 0u) << "a fragment without samples is not written";
  const auto runs = fragment(0);
  writer.write_fragment(runs);
  EXPECT_EQ(writer.fragments(), 1u);
  EXPECT_TRUE(writer.still_named());
  fs::remove_all(dir.path());
  EXPECT_FALSE(writer.still_named());
}

}  // namespace
}  // namespace pelko::media::mp4
