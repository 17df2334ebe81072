// Our MP4 reader on files from our writer (exact tables) and on damaged copies of them: every
// damage fails with a text, and nothing is read outside the file (the sanitized build checks).
#include "media/mp4/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "synthetic_mp4.h"
#include "temp_dir.h"

namespace pelko::media::mp4 {
namespace {

using testing::SyntheticTrack;

// The video has 90 samples of 16,667 ticks, 1,500,030 in all, with keyframes at samples 0, 30 and
// 60. The audio has 70 samples of 1024 ticks at 48 kHz and starts 15,000 movie ticks late, which
// is 15 ms at the movie timescale used here.
std::vector<SyntheticTrack> clip_tracks() {
  SyntheticTrack video = testing::synthetic_video(1'000'000, 90, 16'667, 30);
  // Reordered frames: composition offsets, negative ones included.
  video.samples[1].composition_offset = 33'334;
  // Sample 1 decodes at 16,667 and shows at 50,001, while sample 2 decodes at 33,334 and shows at
  // 16,667, so the two swap places on screen. Reading the offset as unsigned would break sample 2.
  video.samples[2].composition_offset = -16'667;
  SyntheticTrack audio = testing::synthetic_audio(70, 15'000);
  return {video, audio};
}

std::vector<std::uint8_t> clip_bytes(const testing::TempDir& dir) {
  const auto path = dir / "clip.mp4";
  testing::write_synthetic_mp4(path, clip_tracks(), 1'000'000);
  return testing::read_file_bytes(path);
}

TEST(Mp4Reader, ReadsBackEveryTableTheWriterWrote) {
  testing::TempDir dir;
  const auto tracks = clip_tracks();
  testing::write_synthetic_mp4(dir / "clip.mp4", tracks, 1'000'000);
  FileSource source(dir / "clip.mp4");
  const Movie movie = read_movie(source);
  EXPECT_EQ(movie.timescale, 1'000'000u);
  EXPECT_FALSE(movie.fragmented);
  ASSERT_EQ(movie.tracks.size(), 2u);

  const Track& video = movie.tracks[0];
  EXPECT_TRUE(video.is("vide"));
  EXPECT_EQ(video.id, 1u);
  EXPECT_EQ(video.timescale, 1'000'000u);
  EXPECT_EQ(video.width, 1280u);
  EXPECT_EQ(video.height, 720u);
  ASSERT_TRUE(video.avc);
  EXPECT_EQ(video.avc->sps, std::vector<std::vector<std::uint8_t>>{testing::synthetic_sps()});
  EXPECT_EQ(video.avc->pps, std::vector<std::vector<std::uint8_t>>{testing::synthetic_pps()});
  EXPECT_EQ(video.duration, 90u * 16'667);

  const Track& audio = movie.tracks[1];
  EXPECT_TRUE(audio.is("soun"));
  EXPECT_EQ(audio.timescale, 48'000u);
  // The delay comes back as an empty edit in movie ticks, not in the track's 48 kHz ticks: 15,000
  // / 1,000,000 gives the 0.015 s below.
  EXPECT_EQ(audio.empty_edit, 15'000u);
  EXPECT_NEAR(audio.start_delay_seconds(movie.timescale), 0.015, 1e-9);
  ASSERT_TRUE(audio.mp4a && audio.mp4a->es);
  EXPECT_EQ(audio.mp4a->es->average_bitrate, 128'000u);
  EXPECT_EQ(audio.mp4a->es->object_type, 2);
  EXPECT_EQ(audio.mp4a->es->frequency_index, 3);
  EXPECT_EQ(audio.mp4a->es->channel_config, 2);
  // The movie lasts as long as its latest-ending track, in movie ticks. The audio's 71,680 ticks
  // round up to 1,493,334 movie ticks, and with the delay it ends at 1,508,334, after the video's
  // 1,500,030.
  EXPECT_EQ(movie.duration, std::max<std::uint64_t>(90 * 16'667, 15'000 + (70ull * 1024 * 1'000'000 + 47'999) / 48'000));

  for (std::size_t t = 0; t < 2; ++t) {
    const Track& track = movie.tracks[t];
    ASSERT_EQ(track.sample_count, tracks[t].samples.size());
    std::uint64_t time = 0, bytes = 0;
    // read_sample counts samples from 1 while the vectors count from 0, hence the n - 1 here and
    // in synthetic_bytes.
    for (std::uint32_t n = 1; n <= track.sample_count; ++n) {
      const auto& want = tracks[t].samples[n - 1];
      const auto got = read_sample(source, track, n);
      ASSERT_TRUE(got) << "track " << t << " sample " << n;
      // A sample's start is the sum of the durations before it; its composition offset is reported
      // apart and does not move it.
      EXPECT_EQ(got->start_time, time);
      EXPECT_EQ(got->duration, want.duration);
      EXPECT_EQ(got->sync, want.sync);
      EXPECT_EQ(got->composition_offset, want.composition_offset);
      EXPECT_EQ(got->bytes, testing::synthetic_bytes(t, n - 1, want.size));
      time += want.duration;
      bytes += want.size;
    }
    EXPECT_EQ(track.total_sample_bytes, bytes);
    // Sample numbers just outside 1..sample_count give an empty result, not an exception.
    EXPECT_FALSE(read_sample(source, track, 0));
    EXPECT_FALSE(read_sample(source, track, track.sample_count + 1));
  }
  // The probe reads the boxes around the media data, not the media data itself.
  EXPECT_LT(source.bytes_read(), 3 * FileSource::kBufferBytes + 16'384);
}

// Offset of the first box of this type (its size field), searched as bytes.
std::size_t box_at(const std::vector<std::uint8_t>& bytes, const char* type) {
  // The type follows the 4-byte size, so the search begins at 4 and steps back by 4 for the
  // result. A type that occurs in both tracks gives the first one in the file.
  for (std::size_t i = 4; i + 4 <= bytes.size(); ++i)
    if (std::memcmp(bytes.data() + i, type, 4) == 0) return i - 4;
  // A missing type fails the test but does not stop it; the caller goes on with offset 0.
  ADD_FAILURE() << "no " << type;
  return 0;
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
  // MP4 integers are big-endian, so the highest byte goes first: 0x40000000 is written as 40 00 00
  // 00.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST(Mp4Reader, DamagedFilesFailWithATextAndNoStrayRead) {
  testing::TempDir dir;
  const auto good = clip_bytes(dir);
  // Each row damages a good file in one way and names a part of the message it must cause, so a
  // file rejected for another reason also fails the test.
  const struct {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* text;  // part of the failure text
  } cases[] = {
      {"truncated in the movie box", [](auto& b) { b.resize(b.size() - 100); }, "extends past the end of the file"},
      {"truncated in a box header", [](auto& b) { b.resize(box_at(b, "moov") + 5); }, "stray bytes"},
      {"child larger than its parent", [](auto& b) { put_u32(b, box_at(b, "tkhd"), 0x7fffffff); }, "extends past its parent"},
      {"sample table larger than its box", [](auto& b) { put_u32(b, box_at(b, "stsz") + 16, 0x40000000); }, "does not fit its box"},
      {"child of size 0", [](auto& b) { put_u32(b, box_at(b, "mvhd"), 0); }, "size 0"},
      {"child of size 1 with a small 64-bit size",
       [](auto& b) {
         // A size of 1 says that a 64-bit size follows the type. These writes make it 9, less than
         // the 16 bytes that such a header takes by itself.
         const auto at = box_at(b, "hdlr");
         put_u32(b, at, 1);
         put_u32(b, at + 8, 0);
         put_u32(b, at + 12, 9);
       },
       "smaller than its header"},
      {"child of size 1 with a huge 64-bit size",
       [](auto& b) {
         // Only the high half of the 64-bit size is set, which already puts it near the signed
         // 64-bit limit. The reader must reject it without the sum of offset and size wrapping
         // around.
         const auto at = box_at(b, "mdhd");
         put_u32(b, at, 1);
         put_u32(b, at + 8, 0x7fffffff);
       },
       "extends past its parent"},
      {"top-level 64-bit size past the end",
       [](auto& b) {
         const auto at = box_at(b, "moov");
         // A bare 16-byte header takes the place of the movie box: size 1, the type, then a 64-bit
         // size of 0x7fff000000000000 with no content behind it.
         std::vector<std::uint8_t> wide = {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0x7f, 0xff, 0, 0, 0, 0, 0, 0};
         b.resize(at);
         b.insert(b.end(), wide.begin(), wide.end());
       },
       "extends past the end of the file"},
      {"size smaller than a header", [](auto& b) { put_u32(b, box_at(b, "trak"), 4); }, "smaller than its header"},
      {"no movie box", [](auto& b) { b.resize(box_at(b, "moov")); }, "no movie box"},
      {"descriptor longer than its box", [](auto& b) { b[box_at(b, "esds") + 13] = 0x7f; }, "needs"},
      {"parameter set longer than its box", [](auto& b) { b[box_at(b, "avcC") + 15] = 0xff; }, "needs"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy, so damages never add up.
    std::vector<std::uint8_t> bytes = good;
    c.damage(bytes);
    // An exact-size heap copy: any read past the end is a sanitizer error.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    MemorySource source({exact.get(), bytes.size()});
    try {
      read_movie(source);
      ADD_FAILURE() << c.name << ": read without complaint";
    } catch (const Mp4ReadError& e) {
      // Only Mp4ReadError is caught; another exception type would leave the loop and fail the
      // whole test.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
    }
    // The same bytes as a file.
    testing::write_file_bytes(dir / "damaged.mp4", bytes);
    FileSource file(dir / "damaged.mp4");
    EXPECT_THROW(read_movie(file), Mp4ReadError) << c.name;
  }
}

TEST(Mp4Reader, SampleBytesPastTheEndOfTheFileAreAFailureNotARead) {
  testing::TempDir dir;
  auto bytes = clip_bytes(dir);
  // Point the video's first chunk past the end of the file.
  put_u32(bytes, box_at(bytes, "stco") + 16, static_cast<std::uint32_t>(bytes.size() - 10));
  // The edit above changes the first chunk offset, which follows 16 bytes of box header, version,
  // flags and entry count. The first video sample has 200 bytes, so 10 of them lie in the file and
  // 190 past its end.
  MemorySource source(bytes);
  // The bad offset must not stop the movie from being read; the failure belongs to reading the
  // sample.
  const Movie movie = read_movie(source);
  EXPECT_THROW(read_sample(source, movie.tracks[0], 1), Mp4ReadError);
}

TEST(Mp4Reader, EmptyAndTinyInputsFail) {
  // Up to 7 bytes there is no room for a box header. With 8 and 15 bytes the input is one
  // well-formed ftyp box, and it fails because no movie box follows.
  for (std::size_t n : {0, 1, 7, 8, 15}) {
    std::vector<std::uint8_t> bytes(n, 0);
    if (n >= 8) {
      bytes[3] = static_cast<std::uint8_t>(n);
      std::memcpy(bytes.data() + 4, "ftyp", 4);
    }
    MemorySource source(bytes);
    EXPECT_THROW(read_movie(source), Mp4ReadError) << n;
  }
}

}  // namespace
}  // namespace pelko::media::mp4
