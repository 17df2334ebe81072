/*
 * Turns the captured frames and sound packets into an MP4 file, and clears away temporaries that
 * interrupted saves left behind. Writing goes through a pending file: tracks are added first, then
 * samples of both are interleaved by time, then the movie is finished, the file closed and the
 * final name published. The first GOP's start is the zero point for both tracks. File names tie
 * the two halves together, since the cleanup recognises a temporary purely by the shape of its
 * name and its age.
 */
#include "replay/clip_writer.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "media/mp4/buffered_file.h"
#include "media/mp4/writer.h"
#include "platform/file.h"
#include "replay/sample_timing.h"

namespace pelko::replay {
namespace mp4 = media::mp4;
namespace fs = std::filesystem;

namespace {

// One tick is a microsecond, so video sample times serve as movie times without conversion.
constexpr std::uint32_t kMovieTimescale = 1'000'000;
// Media data is laid out in runs of about this much time per track, so players read both
// tracks from nearby places.
constexpr std::uint64_t kInterleaveUs = 500'000;

// When this run began: a temporary last written before it belongs to a save that can no longer
// finish.
const fs::file_time_type kRunStart = fs::file_time_type::clock::now();

bool all_digits(std::string_view text) {
  // Empty text is refused explicitly, because all_of is true for an empty range; otherwise a name
  // ending in a bare "_" would pass as having a time.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_stem_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

[[noreturn]] void fail(const std::string& step, const std::exception& cause) {
  throw ClipWriteError(step + ": " + cause.what());
}

// A sample of the clip with its place on the clip's movie time line, for interleaving.
struct Sample {
  TimedSample timed;
  std::uint64_t start_us;
};

// Flattens the GOPs into one run of frames, the open GOP last because it is the newest. Only
// pointers into `clip` are gathered, so nothing is copied here.
std::vector<Sample> video_samples(const ClipContent& clip) {
  std::vector<const EncodedFrame*> frames;
  for (const SharedGop& gop : clip.gops)
    for (const EncodedFrame& f : gop->frames) frames.push_back(&f);
  if (clip.open_gop)
    for (const EncodedFrame& f : clip.open_gop->frames) frames.push_back(&f);
  std::vector<Sample> samples;
  for (const TimedSample& timed : replay::video_samples(frames)) samples.push_back({timed, timed.start});
  return samples;
}

// The sound keeps its own time from its first packet, delay_us after the first keyframe.
std::vector<Sample> audio_samples(const std::vector<const AudioPacket*>& packets, std::uint64_t delay_us) {
  std::vector<Sample> samples;
  for (const TimedSample& timed : replay::audio_samples(packets, packets.front()->pts_us)) {
    // Turns audio ticks into microseconds: a sample starting kAudioTrackRate ticks in lies
    // 1,000,000 µs after the delay. Multiplying before dividing keeps the fraction of a second.
    samples.push_back({timed, delay_us + timed.start * 1'000'000 / kAudioTrackRate});
  }
  return samples;
}

}  // namespace

std::uint64_t unix_time_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string clip_file_name(const std::string& label, std::uint64_t unix_ms, int attempt) {
  std::string name = label + "_" + std::to_string(unix_ms);
  if (attempt > 1) name += "_" + std::to_string(attempt);
  return name + ".mp4";
}

// Peels the name from the outside in. ".Clip_30s_1700.mp4.2.partial" loses its dot and ".partial",
// then the attempt ".2", then ".mp4", then "_1700", which leaves the label "Clip_30s" to be
// matched.
bool is_save_leftover_name(std::string_view name) {
  constexpr std::string_view kPartial = ".partial";
  if (!name.starts_with('.') || !name.ends_with(kPartial)) return false;
  // For the bare name ".partial" the length wraps to the largest value and substr yields
  // "partial", which the extension test then rejects.
  name = name.substr(1, name.size() - 1 - kPartial.size());
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && all_digits(name.substr(dot + 1))) {
    name = name.substr(0, dot);  // the attempt number of a temporary whose first name was taken
  }
  bool webm = false;
  if (name.ends_with(".webm")) {
    webm = true;
    name.remove_suffix(5);
  } else if (name.ends_with(".mp4")) {
    name.remove_suffix(4);
  } else {
    return false;
  }
  const auto underscore = name.rfind('_');
  if (underscore == std::string_view::npos || !all_digits(name.substr(underscore + 1))) return false;
  const std::string_view label = name.substr(0, underscore);
  if (label == "Edited") return true;
  if (label.starts_with("Edited_")) {
    const std::string_view stem = label.substr(7);
    return !stem.empty() && stem.size() <= 40 && std::all_of(stem.begin(), stem.end(), is_stem_character);
  }
  // Only edited output can be WebM; the labels below are accepted with ".mp4" alone.
  if (webm) return false;
  if (label == "Replay" || label == "Recording") return true;
  // Six characters go, "Clip_" and the final "s": "Clip_30s" leaves "30". "Clip_s" leaves nothing
  // and is refused.
  return label.starts_with("Clip_") && label.ends_with('s') && all_digits(label.substr(5, label.size() - 6));
}

std::size_t remove_save_leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  try {
    names = platform::folder_entry_names(folder);
  } catch (const platform::FileError&) {
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    if (!is_save_leftover_name(name)) continue;
    const fs::path path = folder / name;
    std::error_code ec;
    // symlink_status looks at the entry itself and not at a link's target, so a link is passed
    // over. A failed query does not report a regular file either.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    const auto written = fs::last_write_time(path, ec);
    // A time that cannot be read counts as a reason to keep the file, just like one from this run.
    if (ec || written >= kRunStart) continue;
    if (fs::remove(path, ec)) ++removed;
  }
  return removed;
}

// The locals are declared as pending file, buffered file, writer, so when a step throws they are
// destroyed in the reverse order and the pending file goes last. Keep that order when adding
// steps.
fs::path write_clip_mp4(const ClipContent& clip, std::uint64_t unix_ms) {
  std::error_code ec;
  fs::create_directories(clip.folder, ec);
  if (ec) throw ClipWriteError("Failed to create output dir: " + ec.message());

  // Written under a hidden temporary name and named only when complete: a clip is never seen
  // half-written, and an existing file is never replaced.
  std::optional<platform::PendingFile> pending;
  try {
    pending.emplace(platform::PendingFile::create(clip.folder, clip_file_name(clip.label, unix_ms)));
  } catch (const std::exception& e) {
    fail("Failed to create MP4 file", e);
  }
  mp4::BufferedFile file = mp4::BufferedFile::wrap(pending->take_file());
  std::optional<mp4::Mp4Writer> writer;
  try {
    writer.emplace(file, mp4::clip_file_type(), kMovieTimescale);
  } catch (const std::exception& e) {
    fail("MP4 start failed", e);
  }

  std::uint32_t video_track = 0;
  try {
    video_track = writer->add_track({.timescale = kMovieTimescale,
                                     .entry = mp4::AvcSampleEntry{clip.headers.width, clip.headers.height,
                                                                  clip.headers.sps, clip.headers.pps}});
  } catch (const std::exception& e) {
    fail("MP4 add video track failed", e);
  }

  // The range runs from the oldest complete GOP to the open one; if only one kind exists, it
  // supplies both ends. `first` and `last` are null together, so the single check covers both.
  const Gop* first = !clip.gops.empty() ? clip.gops.front().get() : clip.open_gop ? &*clip.open_gop : nullptr;
  const Gop* last = clip.open_gop ? &*clip.open_gop : !clip.gops.empty() ? clip.gops.back().get() : nullptr;
  if (first == nullptr) throw ClipWriteError("No encoded frames captured yet");
  const std::uint64_t first_us = first->start_us;
  const std::uint64_t audio_end_us = saturating_add(last->end_us, kSoundTailUs);

  std::vector<const AudioPacket*> packets;
  // Packets before the first keyframe are dropped, which also keeps the delay subtraction below
  // from wrapping. With first_us at 2,000,000 and the first kept packet at 2,015,000, the sound
  // starts 15,000 µs late.
  for (const AudioPacket& p : clip.audio)
    if (p.pts_us >= first_us && p.pts_us <= audio_end_us) packets.push_back(&p);

  std::uint32_t audio_track = 0;
  std::uint64_t audio_delay_us = 0;
  // Without packets no audio track is added; audio_track then stays 0 but is not used, as the
  // audio list is empty too.
  if (!packets.empty()) {
    // The sound keeps its own time relative to the first keyframe.
    audio_delay_us = packets.front()->pts_us - first_us;
    try {
      audio_track = writer->add_track({.timescale = kAudioTrackRate,
                                       .entry = mp4::AacSampleEntry{.bitrate = clip.audio_bitrate}});
      writer->set_start_delay(audio_track, audio_delay_us);
    } catch (const std::exception& e) {
      fail("MP4 add audio track failed", e);
    }
  }

  const std::vector<Sample> video = video_samples(clip);
  const std::vector<Sample> audio = packets.empty() ? std::vector<Sample>{} : audio_samples(packets, audio_delay_us);
  std::size_t vi = 0, ai = 0;
  // Each pass writes the video that starts before `until`, then the audio: first 0 to 499,999 µs,
  // then 500,000 to 999,999. A track with nothing in a window just waits, and the loop ends when
  // both are used up.
  for (std::uint64_t until = kInterleaveUs; vi < video.size() || ai < audio.size(); until += kInterleaveUs) {
    for (; vi < video.size() && video[vi].start_us < until; ++vi) {
      try {
        const TimedSample& sample = video[vi].timed;
        writer->write_sample(video_track, sample_bytes(sample), sample.duration, sample.sync);
      } catch (const std::exception& e) {
        fail("MP4 write video sample failed", e);
      }
    }
    for (; ai < audio.size() && audio[ai].start_us < until; ++ai) {
      try {
        writer->write_sample(audio_track, sample_bytes(audio[ai].timed), audio[ai].timed.duration, true);
      } catch (const std::exception& e) {
        fail("MP4 write audio sample failed", e);
      }
    }
  }

  try {
    writer->finish();
  } catch (const std::exception& e) {
    fail("MP4 finish failed", e);
  }
  // The last bytes reach the disk only here; a failure now means an incomplete file.
  try {
    file.close();
  } catch (const std::exception& e) {
    fail("MP4 file close failed", e);
  }
  try {
    // A taken name leads to another attempt: "Replay_1700.mp4", then "Replay_1700_2.mp4".
    return pending->publish_new([&](int attempt) { return clip_file_name(clip.label, unix_ms, attempt); });
  } catch (const std::exception& e) {
    fail("Failed to create MP4 file", e);
  }
}

}  // namespace pelko::replay
