// The fragmented writer on real H.264 and AAC, with ffprobe and ffmpeg as the judges: a file cut
// mid-fragment reads and decodes up to its last whole fragment, a finished one (at once or after
// the cut) is a plain MP4 that decodes whole, a full disk costs only the fragment being written,
// and a file past 4 GiB reads to its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../replay/media_probe.h"
#include "child_process.h"
#include "ffmpeg_fixtures.h"
#include "media/mp4/fragmented_writer.h"
#include "media/mp4/reader.h"
#include "synthetic_mp4.h"
#include "temp_dir.h"

namespace pelko::media::mp4 {
namespace {

namespace fs = std::filesystem;

TrackSpec spec_of(const Track& track) {
  if (track.avc) {
    return {.timescale = track.timescale,
            .entry = AvcSampleEntry{static_cast<std::uint16_t>(track.width), static_cast<std::uint16_t>(track.height),
                                    track.avc->sps.front(), track.avc->pps.front()}};
  }
  return {.timescale = track.timescale, .entry = AacSampleEntry{.bitrate = track.mp4a->es->average_bitrate}};
}

// A real clip, split into one fragment per group of pictures with the sound that starts in it.
class RealMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    testing::make_ffmpeg_clip(*dir_ / "source.mp4", 4);
    FileSource source(*dir_ / "source.mp4");
    movie_ = new Movie(read_movie(source));
    bytes_ = new std::vector<std::vector<std::vector<std::uint8_t>>>(movie_->tracks.size());
    for (std::size_t t = 0; t < movie_->tracks.size(); ++t)
      for (std::uint32_t n = 1; n <= movie_->tracks[t].sample_count; ++n)
        (*bytes_)[t].push_back(read_sample(source, movie_->tracks[t], n)->bytes);
  }
  static void TearDownTestSuite() {
    delete bytes_;
    delete movie_;
    delete dir_;
  }

  static const Track& video() { return *movie_->first_track("vide"); }

  // The fragments: each group's frames, and the sound from the group's start up to the next's.
  static std::vector<std::vector<FragmentRun>> fragments() {
    const Track& v = video();
    std::vector<double> starts;  // the groups' start times in seconds
    for (const SampleInfo& s : v.samples)
      if (s.sync) starts.push_back(static_cast<double>(s.start_time) / v.timescale);
    std::vector<std::vector<FragmentRun>> out(starts.size());
    for (std::size_t t = 0; t < movie_->tracks.size(); ++t) {
      const Track& track = movie_->tracks[t];
      for (std::size_t n = 0; n < track.samples.size(); ++n) {
        const SampleInfo& s = track.samples[n];
        const double at = static_cast<double>(s.start_time) / track.timescale;
        std::size_t g = 0;
        while (g + 1 < starts.size() && at >= starts[g + 1]) ++g;
        std::vector<FragmentRun>& runs = out[g];
        if (runs.empty() || runs.back().track_id != t + 1) runs.push_back({static_cast<std::uint32_t>(t + 1), s.start_time, {}});
        runs.back().samples.push_back({(*bytes_)[t][n], s.duration, s.sync, s.composition_offset});
      }
    }
    return out;
  }

  // Writes the first `count` fragments; returns the file's length after each.
  static std::vector<std::uint64_t> write(const fs::path& path, std::size_t count, bool finish) {
    std::vector<TrackSpec> specs;
    for (const Track& track : movie_->tracks) specs.push_back(spec_of(track));
    FragmentedMp4Writer writer(platform::OutputFile::create_new(path), clip_file_type(), movie_->timescale, specs);
    std::vector<std::uint64_t> ends{writer.bytes_written()};
    const auto all = fragments();
    for (std::size_t k = 0; k < count; ++k) {
      writer.write_fragment(all[k]);
      ends.push_back(writer.bytes_written());
    }
    if (finish) writer.finish();
    return ends;
  }

  static testing::TempDir* dir_;
  static Movie* movie_;
  static std::vector<std::vector<std::vector<std::uint8_t>>>* bytes_;
};
testing::TempDir* RealMedia::dir_ = nullptr;
Movie* RealMedia::movie_ = nullptr;
std::vector<std::vector<std::vector<std::uint8_t>>>* RealMedia::bytes_ = nullptr;

std::size_t decoded_frames(const fs::path& file) {
  const std::string out = testing::run_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                                file.string()});
  return out.empty() ? 0 : std::stoul(out);
}

TEST_F(RealMedia, FinishedFileDecodesWholeAsAPlainMp4) {
  ASSERT_EQ(fragments().size(), 4u) << "a group of pictures a second";
  const fs::path path = *dir_ / "finished.mp4";
  write(path, 4, true);
  EXPECT_TRUE(testing::decodes_cleanly(path));
  EXPECT_EQ(decoded_frames(path), video().samples.size());
  const auto probe = testing::probe_streams(path);
  const auto source = testing::probe_streams(*dir_ / "source.mp4");
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()),
              std::stod(source["format"]["duration"].get<std::string>()), 0.03);
  for (std::size_t i = 0; i < movie_->tracks.size(); ++i) {
    SCOPED_TRACE(i);
    const auto packets = testing::probe_packets(path, std::to_string(i));
    const auto original = testing::probe_packets(*dir_ / "source.mp4", std::to_string(i));
    ASSERT_EQ(packets.size(), original.size());
    // The source's sound skips its encoder's priming by an edit the fragments do not carry: times
    // are compared from each file's first packet.
    const auto pts = [](const nlohmann::json& p, const nlohmann::json& first) {
      return p["pts"].get<std::int64_t>() - first["pts"].get<std::int64_t>();
    };
    for (std::size_t n = 0; n < packets.size(); ++n) {
      EXPECT_EQ(pts(packets[n], packets[0]), pts(original[n], original[0])) << n;
      EXPECT_EQ(packets[n]["size"], original[n]["size"]) << n;
      EXPECT_EQ(packets[n]["flags"].get<std::string>()[0], original[n]["flags"].get<std::string>()[0]) << n;
    }
  }
  FileSource ours(path);
  EXPECT_FALSE(read_movie(ours).fragmented);
}

TEST_F(RealMedia, CutMidFragmentReadsAndDecodesUpToItsLastWholeFragmentThenFinishes) {
  const fs::path whole = *dir_ / "whole.mp4";
  const auto ends = write(whole, 4, false);
  const auto bytes = testing::read_file_bytes(whole);
  const fs::path cut = *dir_ / "cut.mp4";
  // Half way through the third fragment's media data: two whole groups, 2 s.
  testing::write_file_bytes(cut, {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>((ends[2] + ends[3]) / 2)});
  const std::size_t whole_frames = 120;

  FileSource ours(cut);
  const Movie movie = read_movie(ours);
  EXPECT_TRUE(movie.cut_short);
  EXPECT_EQ(movie.first_track("vide")->samples.size(), whole_frames);
  // ffprobe lists every packet of the whole fragments, where ours has them.
  const auto packets = testing::probe_packets(cut, "0");
  ASSERT_GE(packets.size(), whole_frames);
  for (std::size_t n = 0; n < whole_frames; ++n) {
    EXPECT_EQ(std::stoull(packets[n]["pos"].get<std::string>()), movie.first_track("vide")->samples[n].offset) << n;
  }
  EXPECT_GE(decoded_frames(cut), whole_frames);

  const FinishedCutFile finished = finish_cut_file(cut);
  EXPECT_EQ(finished.fragments, 2u);
  EXPECT_TRUE(testing::decodes_cleanly(cut));
  EXPECT_EQ(decoded_frames(cut), whole_frames);
  EXPECT_NEAR(testing::video_seconds(cut), 2.0, 0.02);
}

// A private tmpfs of a given size, mounted for the test (tests run as root here and in CI).
class PrivateTmpfs {
 public:
  PrivateTmpfs(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    int code = -1;
    testing::run_capture({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", at.string()}, &code);
    mounted_ = code == 0;
  }
  ~PrivateTmpfs() {
    if (mounted_) testing::run_capture({"umount", "-l", at_.string()});
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(RealMedia, AFullDiskCostsOnlyTheFragmentBeingWritten) {
  // Room for two fragments and half the third.
  const auto ends = write(*dir_ / "sizes.mp4", 3, false);
  PrivateTmpfs disk(*dir_ / "small", std::to_string((ends[2] + (ends[3] - ends[2]) / 2) / 4096 * 4096));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs was refused (not root?)";
  const fs::path path = *dir_ / "small" / "rec.mp4";
  std::vector<TrackSpec> specs;
  for (const Track& track : movie_->tracks) specs.push_back(spec_of(track));
  FragmentedMp4Writer writer(platform::OutputFile::create_new(path), clip_file_type(), movie_->timescale, specs);
  const auto all = fragments();
  std::size_t written = 0;
  try {
    for (; written < all.size(); ++written) writer.write_fragment(all[written]);
    FAIL() << "the disk never filled; make it smaller";
  } catch (const Mp4Error& e) {
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
  ASSERT_EQ(written, 2u);
  EXPECT_EQ(fs::file_size(path), writer.bytes_written()) << "the torn fragment is cut off again";
  EXPECT_THROW(writer.write_fragment(all[written]), Mp4Error);
  {
    FileSource ours(path);
    const Movie movie = read_movie(ours);
    EXPECT_FALSE(movie.cut_short);
    EXPECT_EQ(movie.first_track("vide")->samples.size(), 60 * written);
  }
  writer.finish();  // the index is small, and the cut-off fragment made room for it
  EXPECT_TRUE(testing::decodes_cleanly(path));
  EXPECT_EQ(decoded_frames(path), 60 * written);
}

TEST(FragmentedMp4WriterLarge, AFilePastFourGibibytesReadsToItsEnd) {
  testing::TempDir dir;
  constexpr std::uint64_t kSample = 64ull << 20;
  constexpr int kPerFragment = 2, kFragments = 66;  // 4.1 GiB, in memory
  PrivateTmpfs memory(dir / "memory", "5g");
  if (!memory.mounted()) GTEST_SKIP() << "mounting a tmpfs was refused (not root?)";
  // Each sample one H.264 unit by its length prefix, so the probe reads them as such.
  std::vector<std::uint8_t> big(kSample);
  for (int i = 0; i < 4; ++i) big[i] = static_cast<std::uint8_t>((kSample - 4) >> (24 - 8 * i));
  big[4] = 0x01;
  const fs::path path = dir / "memory" / "large.mp4";
  {
    FragmentedMp4Writer writer(platform::OutputFile::create_new(path), clip_file_type(), 1'000'000,
                               {{.timescale = 1'000'000,
                                 .entry = AvcSampleEntry{1280, 720, testing::synthetic_sps(), testing::synthetic_pps()}}});
    for (int k = 0; k < kFragments; ++k) {
      const std::vector<std::uint8_t> last = {0, 0, 0, 12, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(k)};
      FragmentRun run{1, static_cast<std::uint64_t>(k) * kPerFragment * 100'000, {}};
      for (int i = 0; i + 1 < kPerFragment; ++i) run.samples.push_back({big, 100'000, i == 0, 0});
      run.samples.push_back({last, 100'000, false, 0});
      const FragmentRun runs[] = {run};
      writer.write_fragment(runs);
    }
    writer.finish();
  }
  FileSource source(path);
  const Movie movie = read_movie(source);
  const Track& track = movie.tracks.at(0);
  ASSERT_EQ(track.samples.size(), static_cast<std::size_t>(kPerFragment * kFragments));
  // The last fragment starts past 4 GiB: its chunk needs a 64-bit offset.
  EXPECT_GT(track.samples.back().offset, 4ull << 30);
  EXPECT_EQ(read_sample(source, track, track.sample_count)->bytes.back(), kFragments - 1);
  const auto probe = testing::probe_streams(path);
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 13.2, 0.001);
  EXPECT_EQ(probe["streams"][0]["nb_frames"], std::to_string(track.samples.size()));
}

}  // namespace
}  // namespace pelko::media::mp4
