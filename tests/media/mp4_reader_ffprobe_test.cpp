// Our MP4 reader against ffprobe on files ffmpeg makes: the same tracks, sizes, counts and,
// packet by packet, the same positions, sizes, times and keyframes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "../replay/media_probe.h"
#include "ffmpeg_fixtures.h"
#include "media/mp4/reader.h"
#include "temp_dir.h"

namespace pelko::media::mp4 {
namespace {

// The clips are made once for the suite and the tests only read them, so one directory serves
// both. It is a static pointer because the suite's set-up and tear-down are static functions that
// run outside any test object.
class ReaderVsFfprobe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    testing::make_ffmpeg_clip(*dir_ / "plain.mp4", 3);
    testing::make_ffmpeg_clip(*dir_ / "bframes.mp4", 3, 3);
    // The last two files are copies derived from plain.mp4, so it has to be made before them.
    testing::make_fragmented_copy(*dir_ / "plain.mp4", *dir_ / "fragmented.mp4");
    testing::make_audio_first_copy(*dir_ / "plain.mp4", *dir_ / "audio_first.mp4");
  }
  static void TearDownTestSuite() { delete dir_; }
  static testing::TempDir* dir_;
};
testing::TempDir* ReaderVsFfprobe::dir_ = nullptr;

TEST_F(ReaderVsFfprobe, TracksAndEveryPacketMatch) {
  for (const char* name : {"plain.mp4", "bframes.mp4", "fragmented.mp4", "audio_first.mp4"}) {
    SCOPED_TRACE(name);
    const auto path = *dir_ / name;
    FileSource source(path);
    const Movie movie = read_movie(source);
    const auto probe = testing::probe_streams(path);
    // Tracks and streams are paired by index, so their order is checked along with their content.
    // ASSERT, because a shorter stream list would make the indexing below meaningless.
    ASSERT_EQ(movie.tracks.size(), probe["streams"].size());
    EXPECT_EQ(movie.fragmented, std::string(name) == "fragmented.mp4");
    for (std::size_t i = 0; i < movie.tracks.size(); ++i) {
      const Track& track = movie.tracks[i];
      const auto& stream = probe["streams"][i];
      const bool video = stream["codec_type"] == "video";
      EXPECT_TRUE(track.is(video ? "vide" : "soun"));
      // ffprobe writes the time base as a fraction in text: a timescale of 48000 must read
      // "1/48000".
      EXPECT_EQ("1/" + std::to_string(track.timescale), stream["time_base"].get<std::string>());
      if (video) {
        EXPECT_EQ(track.width, stream["width"].get<std::uint32_t>());
        EXPECT_EQ(track.height, stream["height"].get<std::uint32_t>());
        ASSERT_TRUE(track.avc);
        EXPECT_FALSE(track.avc->sps.empty());
        EXPECT_FALSE(track.avc->pps.empty());
      } else {
        ASSERT_TRUE(track.mp4a && track.mp4a->es);
        // In MPEG-4 audio, object type 2 is AAC-LC and frequency index 3 means 48000 Hz, which has
        // to agree with the sample rate checked below.
        EXPECT_EQ(track.mp4a->es->object_type, 2);
        EXPECT_EQ(track.mp4a->es->frequency_index, 3);
        EXPECT_EQ(track.mp4a->es->channel_config, 2);
        EXPECT_EQ(track.mp4a->sample_rate, 48000u);
      }
      const auto packets = testing::probe_packets(path, std::to_string(i));
      // This must hold before the loop, which indexes the samples by packet number.
      ASSERT_EQ(track.sample_count, packets.size());
      // ffprobe places a track's presentation start at 0 by its edit list.
      for (std::size_t n = 0; n < packets.size(); ++n) {
        const auto& p = packets[n];
        const SampleInfo& s = track.samples[n];
        // ffprobe gives position and size as strings but dts and pts as numbers, hence the
        // different conversions.
        ASSERT_EQ(s.offset, std::stoull(p["pos"].get<std::string>())) << n;
        ASSERT_EQ(s.size, std::stoul(p["size"].get<std::string>())) << n;
        // Cast to signed first, since samples before the presentation start have negative times:
        // with a media_start of 1024, a sample starting at 0 must have a dts of -1024.
        ASSERT_EQ(static_cast<std::int64_t>(s.start_time) - track.media_start, p["dts"].get<std::int64_t>()) << n;
        ASSERT_EQ(static_cast<std::int64_t>(s.start_time) + s.composition_offset - track.media_start,
                  p["pts"].get<std::int64_t>())
            << n;
        // The flags are a string whose first character is K for a keyframe.
        ASSERT_EQ(s.sync, p["flags"].get<std::string>().front() == 'K') << n;
      }
    }
    if (!movie.fragmented) {
      const double duration = std::stod(probe["format"]["duration"].get<std::string>());
      EXPECT_NEAR(static_cast<double>(movie.duration) / movie.timescale, duration, 0.03);
    }
  }
}

TEST_F(ReaderVsFfprobe, BFramesCarryCompositionOffsets) {
  FileSource source(*dir_ / "bframes.mp4");
  const Movie movie = read_movie(source);
  const Track* video = movie.first_track("vide");
  ASSERT_TRUE(video);
  // The three checks together rule out one constant offset for the whole track: media_start is
  // above 0, some sample has offset 0 and another has more than media_start.
  EXPECT_GT(video->media_start, 0);
  EXPECT_TRUE(std::any_of(video->samples.begin(), video->samples.end(),
                          [](const SampleInfo& s) { return s.composition_offset == 0; }));
  EXPECT_TRUE(std::any_of(video->samples.begin(), video->samples.end(),
                          [&](const SampleInfo& s) { return s.composition_offset > video->media_start; }));
}

}  // namespace
}  // namespace pelko::media::mp4
