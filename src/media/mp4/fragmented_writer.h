#pragma once
// A fragmented MP4 writer for files that grow while they are made (continuous recordings).
// The file type and a movie box without samples come first; then each write_fragment() appends
// one movie fragment (moof + mdat) and makes it durable before it returns. Cut at any moment (a
// crash, a power cut), the file reads up to its last whole fragment.
//
// finish() turns the file in place into a plain MP4: a movie box with the sample tables of every
// fragment is appended, and one header written over at the start makes everything between the
// file type and that movie box one media data box. Each sample stays where it is and nothing is
// copied, so finishing takes about the same time however long the file is. finish_cut_file()
// does the same for a file whose writer never finished (the next start after a crash).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "media/mp4/writer.h"
#include "platform/file.h"

namespace pelko::media::mp4 {

struct FragmentSample {
  std::span<const std::uint8_t> data;
  std::uint32_t duration = 0;  // track ticks
  bool sync = false;
  std::int32_t composition_offset = 0;  // presentation minus decode time, track ticks
};

// One track's samples in a fragment. decode_time is the first sample's decode time in track
// ticks, counted from the file's start (0 for the track that starts first). A gap or an overlap
// between it and the end of the track's previous run is taken up by the previous run's last
// sample in the finished file.
struct FragmentRun {
  std::uint32_t track_id = 0;
  std::uint64_t decode_time = 0;
  std::vector<FragmentSample> samples;
};

class FragmentedMp4Writer {
 public:
  // Writes the file type and the movie box (tracks numbered 1, 2, … in the order given) and
  // makes them durable. `file` must be empty. Throws Mp4Error.
  FragmentedMp4Writer(platform::OutputFile file, const FileType& type, std::uint32_t movie_timescale,
                      std::vector<TrackSpec> tracks);
  FragmentedMp4Writer(FragmentedMp4Writer&&) noexcept;
  FragmentedMp4Writer& operator=(FragmentedMp4Writer&&) noexcept;
  ~FragmentedMp4Writer();  // closes the file as it is: it still reads up to its last fragment

  // Appends one fragment with the runs given (at most one per track, tracks without samples
  // left out) and flushes it to the device. The bytes are read from the spans during the call
  // only. Throws Mp4Error with the system's text; the file then still reads up to the previous
  // fragment, and this writer takes no more fragments.
  void write_fragment(std::span<const FragmentRun> runs);

  // Makes the file a plain MP4 in place and closes it. Throws Mp4Error; a file that could not
  // be finished still reads as a fragmented one up to its last whole fragment.
  void finish();

  std::uint64_t fragments() const;
  std::uint64_t bytes_written() const;
  // False once the file's name is gone from its folder (the folder or the file was removed):
  // what is written after that is lost when the file is closed.
  bool still_named() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct FinishedCutFile {
  std::uint64_t fragments = 0;      // whole fragments kept
  std::uint64_t dropped_bytes = 0;  // the torn tail removed after the last of them
  double duration_seconds = 0;      // the longest track's
  bool was_finished = false;        // its finish() had run to the end: nothing was changed
};

// Finishes, in place, a file written by FragmentedMp4Writer whose finish() did not run to its end:
// what follows its last whole fragment is cut off, then it is finished as finish() does. Throws
// Mp4Error when the file is not such a file or holds no whole fragment; it is left unchanged then.
FinishedCutFile finish_cut_file(const std::filesystem::path& path);

}  // namespace pelko::media::mp4
