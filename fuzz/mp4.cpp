// MP4 files from any folder the library is pointed at: our reader (boxes, sample tables, sample
// bytes), the listing's probe of duration, picture size and frame rate, and the lossless trim,
// which reads the sample tables and copies the kept samples into a new file. And a recording
// cut short, as the next start finds it: finishing it in place either fails and leaves it as it
// was, or makes a plain MP4 of it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <iterator>
#include <string>
#include <vector>

#include "check.h"
#include "clips/clip_listing.h"
#include "clips/clip_names.h"
#include "clips/clip_trim.h"
#include "media/mp4/fragmented_writer.h"
#include "media/mp4/reader.h"

namespace fs = std::filesystem;
using namespace pelko;
namespace mp4 = pelko::media::mp4;

namespace {

// A private folder for the clip file and the trim's output, removed when the run ends.
const fs::path& work_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "pelko-fuzz-mp4-XXXXXX").string();
    PELKO_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "a private folder");
    std::atexit([] { std::error_code ec; fs::remove_all(work_folder(), ec); });
    return fs::path(pattern);
  }();
  return folder;
}

void read_tables_and_samples(std::span<const std::uint8_t> bytes) {
  mp4::MemorySource source(bytes);
  mp4::Movie movie;
  try {
    movie = mp4::read_movie(source);
  } catch (const mp4::Mp4ReadError&) {
    return;
  }
  for (const mp4::Track& track : movie.tracks) {
    track.start_delay_seconds(movie.timescale);
    PELKO_FUZZ_CHECK(!mp4::read_sample(source, track, 0), "there is no sample 0");
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(track.samples.size(), 64));
    for (std::uint32_t n = 1; n <= count; ++n) {
      try {
        const auto sample = mp4::read_sample(source, track, n);
        PELKO_FUZZ_CHECK(sample.has_value(), "a sample of the tables can be asked for");
        PELKO_FUZZ_CHECK(sample->bytes.size() == track.samples[n - 1].size, "a sample has its table's size");
      } catch (const mp4::Mp4ReadError&) {
      }
    }
  }
  if (const mp4::Track* audio = clips::find_audio_track(movie)) clips::audio_track_settings(*audio);
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void finish_as_a_cut_recording(const fs::path& clip) {
  const fs::path cut = work_folder() / "cut.mp4";
  std::error_code ec;
  fs::copy_file(clip, cut, fs::copy_options::overwrite_existing, ec);
  PELKO_FUZZ_CHECK(!ec, "a copy of the input");
  const std::vector<std::uint8_t> before = file_bytes(cut);
  try {
    mp4::finish_cut_file(cut);
  } catch (const mp4::Mp4Error&) {
    PELKO_FUZZ_CHECK(file_bytes(cut) == before, "a file that cannot be finished is left as it was");
    return;
  }
  mp4::FileSource source(cut);
  try {
    PELKO_FUZZ_CHECK(!mp4::read_movie(source).fragmented, "a finished recording is a plain MP4");
  } catch (const mp4::Mp4ReadError&) {
    PELKO_FUZZ_CHECK(false, "a finished recording reads");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_tables_and_samples(std::span<const std::uint8_t>(data, size));

  const fs::path clip = work_folder() / "clip.mp4";
  {
    std::ofstream out(clip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  clips::probe_clip(clip, size);
  finish_as_a_cut_recording(clip);

  const fs::path trimmed = work_folder() / "trimmed";
  try {
    clips::export_trimmed_clip({.source_path = clip.string(), .start_sec = 0.02, .end_sec = 3600,
                                .output_directory = trimmed.string(), .project_name = std::nullopt},
                               1'700'000'000'000);
  } catch (const clips::ClipError&) {
  }
  std::error_code ec;
  fs::remove_all(trimmed, ec);
  return 0;
}
