/*
 * Builds the saved-clip listing of one folder and its JSON form. list_saved_clips() settles the
 * folder, clears save leftovers where allowed, then takes each entry through a metadata query, the
 * extension test and, for MP4, probe_clip(). The probe reads the movie header and turns its
 * duration and sample count into seconds and a frame rate. A file that cannot be probed stays in
 * the list with default facts, while a folder that cannot be read ends the call with ClipError.
 */
#include "clips/clip_listing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "clips/clip_folders.h"
#include "clips/clip_names.h"
#include "core/text.h"
#include "media/mp4/reader.h"
#include "platform/file.h"
#include "replay/clip_writer.h"

namespace pelko::clips {
namespace fs = std::filesystem;
namespace mp4 = media::mp4;

// ordered_json keeps the keys in the order written here.
void to_json(nlohmann::ordered_json& j, const SavedClip& clip) {
  j = nlohmann::ordered_json{{"file_name", clip.file_name},         {"file_path", clip.file_path},
                             {"size_bytes", clip.size_bytes},       {"modified_unix_ms", clip.modified_unix_ms},
                             {"duration_secs", clip.duration_secs}, {"width", clip.width},
                             {"height", clip.height},               {"fps", clip.fps}};
}

void to_json(nlohmann::ordered_json& j, const SavedClipList& list) {
  j = nlohmann::ordered_json{{"folder_path", list.folder_path}, {"total_bytes", list.total_bytes}, {"clips", list.clips}};
}

double movie_seconds(std::uint64_t duration, std::uint32_t timescale) {
  if (timescale == 0) return 0.0;
  // The product is formed in 128 bits because duration * 1000 can exceed 64. A duration of 90500
  // at timescale 30000 gives 3016 ms, returned as 3.016; a result too large for 64 bits is held at
  // the maximum.
  const unsigned __int128 ms = static_cast<unsigned __int128>(duration) * 1000 / timescale;
  const std::uint64_t whole = ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                               : static_cast<std::uint64_t>(ms);
  return static_cast<double>(whole / 1000) + static_cast<double>(whole % 1000) / 1000.0;
}

std::uint32_t frames_per_second(std::uint64_t sample_count, double duration_secs) {
  // Written as a negated comparison so that a NaN duration also takes the default. Otherwise 149
  // samples over 5.0 s give 29.8, rounded to 30; the clamp keeps the cast to 32 bits defined.
  if (!(duration_secs > 0.05) || sample_count == 0) return 60;
  const double fps = std::round(static_cast<double>(sample_count) / duration_secs);  // halves away from zero
  return static_cast<std::uint32_t>(std::clamp(fps, 0.0, 4294967295.0));
}

// Results are collected in a second ClipFacts and copied over only at the end, so an exception
// midway returns the defaults whole, not a mixture. The Count guard stores the byte count on each
// way out once the source is open, including a throw from read_movie(); if opening itself throws,
// *bytes_read is left untouched. The guard must be declared after the source it refers to, so that
// it is destroyed first.
ClipFacts probe_clip(const fs::path& file, std::uint64_t length, std::uint64_t* bytes_read) {
  ClipFacts facts;
  try {
    mp4::FileSource source(file, length);
    struct Count {
      mp4::FileSource& s;
      std::uint64_t* out;
      ~Count() {
        if (out) *out = s.bytes_read();
      }
    } count{source, bytes_read};
    const mp4::Movie movie = mp4::read_movie(source, /*sample_index=*/false);
    if (movie.timescale == 0) return facts;  // no duration can be formed
    const double seconds = movie_seconds(movie.duration, movie.timescale);
    ClipFacts read;
    read.duration_secs = seconds;
    const mp4::Track* track = movie.first_track("vide");
    // Without a "vide" track the first track supplies size and rate; a movie with no tracks keeps
    // those defaults but still reports its duration.
    if (!track && !movie.tracks.empty()) track = &movie.tracks.front();
    if (track) {
      read.width = static_cast<std::uint16_t>(track->width);
      read.height = static_cast<std::uint16_t>(track->height);
      read.fps = frames_per_second(track->sample_count, seconds);
    }
    facts = read;
  } catch (const std::exception&) {
    // Not an MP4, damaged, unreadable: the clip keeps the defaults.
  }
  return facts;
}

SavedClipList list_saved_clips(const std::optional<std::string>& directory, std::span<const fs::path> clip_folders) {
  const fs::path folder = named_clips_folder(directory.value_or(""));
  SavedClipList list;
  list.folder_path = path_text(folder);
  if (!platform::file_info(folder)) return list;  // nothing to list, and nothing is created

  // This deletes files, so it is limited to the clip folders: a page may list another folder, but
  // nothing is removed there. With the default empty span no cleanup happens. It runs before the
  // names are read, so that removed leftovers do not appear among them.
  if (is_clip_folder(folder, clip_folders)) replay::remove_save_leftovers(folder);
  std::vector<std::string> names;
  try {
    names = platform::folder_entry_names(folder);
  } catch (const platform::FileError& e) {
    throw ClipError("Failed to read clip folder: " + std::string(e.what()));
  }

  for (const std::string& name : names) {
    const fs::path path = folder / name;
    const auto info = platform::file_info(path);  // the one query: links followed
    // An entry that vanished after the names were read has no info and is skipped, as are folders.
    if (!info || !info->regular) continue;
    if (!is_clip_file(name)) continue;
    // is_clip_file() has passed, so the extension is mp4 or webm in some letter case and its
    // length tells them apart. A webm clip is not probed and keeps the default facts.
    const bool mp4 = file_extension(name)->size() == 3;

    SavedClip clip;
    clip.size_bytes = info->size;
    clip.modified_unix_ms = unix_ms_from_ns(info->modified_unix_ns);
    // The sum stops at the 64-bit maximum instead of wrapping round.
    list.total_bytes = list.total_bytes > std::numeric_limits<std::uint64_t>::max() - clip.size_bytes
                           ? std::numeric_limits<std::uint64_t>::max()
                           : list.total_bytes + clip.size_bytes;
    if (mp4) {
      const ClipFacts facts = probe_clip(path, info->size);
      clip.duration_secs = facts.duration_secs;
      clip.width = facts.width;
      clip.height = facts.height;
      clip.fps = facts.fps;
    }
    clip.file_name = name.empty() ? "Replay.mp4" : path_text(name);
    clip.file_path = path_text(path);
    list.clips.push_back(std::move(clip));
  }
  // Newest first; the stable sort leaves clips with equal times in the order the folder gave them.
  std::stable_sort(list.clips.begin(), list.clips.end(),
                   [](const SavedClip& a, const SavedClip& b) { return a.modified_unix_ms > b.modified_unix_ms; });
  return list;
}

}  // namespace pelko::clips
