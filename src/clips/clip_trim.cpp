#include "clips/clip_trim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <limits>

#include "clips/clip_names.h"
#include "core/text.h"
#include "media/mp4/buffered_file.h"
#include "media/mp4/writer.h"

namespace pelko::clips {
namespace fs = std::filesystem;
namespace mp4 = media::mp4;
namespace {

constexpr std::size_t kWriteBuffer = 4 * 1024 * 1024;
constexpr std::size_t kWindow = 4 * 1024 * 1024;
constexpr std::uint32_t kAacSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};

bool valid_object_type(unsigned t) {
  return (t >= 1 && t <= 9) || (t >= 12 && t <= 17) || (t >= 19 && t <= 30) || (t >= 32 && t <= 46);
}

std::uint32_t clamp_u32(std::uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v); }

// The movie-time edit of a track, as seconds: when its media time `ticks` plays.
double presentation_seconds(const mp4::Track& track, std::uint32_t movie_timescale, double ticks) {
  return ticks / std::max<std::uint32_t>(track.timescale, 1) + track.start_delay_seconds(movie_timescale);
}

// Copies the kept samples of one track into the writer in order, reading the source through a
// window of kWindow bytes: each run of samples that lie next to each other in the file is read
// at once, so the whole range is never held in memory.
void copy_samples(mp4::ByteSource& source, mp4::Mp4Writer& writer, std::uint32_t track,
                  const std::vector<const mp4::SampleInfo*>& kept, bool video) {
  std::vector<std::uint8_t> window;  // grows to the largest run read, at most kWindow or one sample
  for (std::size_t i = 0; i < kept.size();) {
    std::size_t j = i + 1;
    std::uint64_t end = kept[i]->offset + kept[i]->size;
    while (j < kept.size() && kept[j]->offset == end && end + kept[j]->size - kept[i]->offset <= kWindow) {
      end += kept[j++]->size;
    }
    const std::uint64_t start = kept[i]->offset;
    if (end - start > window.size()) window.resize(static_cast<std::size_t>(end - start));
    try {
      source.read(start, std::span(window.data(), static_cast<std::size_t>(end - start)));
    } catch (const std::exception& e) {
      throw ClipError(std::string("Sample read error: ") + e.what());
    }
    for (; i < j; ++i) {
      const mp4::SampleInfo& s = *kept[i];
      const std::span<const std::uint8_t> bytes(window.data() + (s.offset - start), s.size);
      const std::uint32_t duration = std::max<std::uint32_t>(s.duration, 1);
      if (video) {
        writer.copy_sample(track, bytes, duration, s.sync, s.composition_offset);
      } else {
        writer.copy_sample(track, bytes, duration, true);
      }
    }
  }
}

// "12.34 s".
std::string seconds_text(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

bool within(const mp4::ByteSource& source, const mp4::SampleInfo& s) {
  return s.offset <= source.size() && s.size <= source.size() - s.offset;
}

}  // namespace

const mp4::Track* find_audio_track(const mp4::Movie& movie) { return movie.first_track("soun"); }

AudioTrackSettings audio_track_settings(const mp4::Track& track) {
  AudioTrackSettings s;
  s.track_id = track.id;
  s.timescale = std::max<std::uint32_t>(track.timescale, 1);
  s.sample_count = track.sample_count;
  if (track.mp4a) {
    s.bitrate = track.mp4a->es ? track.mp4a->es->average_bitrate : 0;
  } else {
    const std::uint64_t seconds = track.timescale ? track.duration / track.timescale : 0;
    s.bitrate = seconds ? clamp_u32(track.total_sample_bytes * 8 / seconds) : 0;
  }
  const mp4::EsDescriptor* es = track.mp4a && track.mp4a->es && track.mp4a->es->has_specific ? &*track.mp4a->es : nullptr;
  if (es) {
    s.object_type = valid_object_type(es->object_type) ? es->object_type : 2;
    s.frequency_index = es->frequency_index < 13 ? es->frequency_index : 3;
    s.channel_config = (es->channel_config >= 1 && es->channel_config <= 7) ? es->channel_config : 2;
  }
  return s;
}

std::uint64_t seconds_to_ticks(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

void check_trim_range(double start_sec, double end_sec) {
  if (start_sec + 0.05 >= end_sec) throw ClipError("Trim end time must be greater than start time");
}

std::string export_trimmed_clip(const TrimRequest& request, std::uint64_t unix_ms) {
  // Opening the source.
  std::error_code ec;
  const fs::path source_path(request.source_path);
  const std::uint64_t length = fs::file_size(source_path, ec);
  if (ec) throw ClipError("Source clip not found: " + os_error_text(ec));
  std::optional<mp4::FileSource> source;
  try {
    source.emplace(source_path, length);
  } catch (const std::exception& e) {
    throw ClipError(std::string("Failed to open source clip: ") + e.what());
  }
  mp4::Movie movie;
  try {
    movie = mp4::read_movie(*source);
  } catch (const std::exception& e) {
    throw ClipError(std::string("Invalid MP4 container: ") + e.what());
  }

  // The video track and its parameter sets.
  const mp4::Track* video = movie.first_track("vide");
  if (!video) throw ClipError("No video track found in MP4");
  const std::uint32_t T = std::max<std::uint32_t>(video->timescale, 1);
  const std::string at = "trak[" + std::to_string(video->id) + "].stbl.";
  if (!video->avc) throw ClipError("Missing SPS in source MP4: " + at + "avc1 not found");
  if (video->avc->sps.empty()) throw ClipError("Missing SPS in source MP4: " + at + "avcC.entry[0] not found");
  if (video->avc->pps.empty()) throw ClipError("Missing PPS in source MP4: " + at + "avcC.entry[0] not found");

  const mp4::Track* audio = find_audio_track(movie);
  std::optional<AudioTrackSettings> audio_settings;
  if (audio) audio_settings = audio_track_settings(*audio);

  // The video window: from the last keyframe at or before the start to the last sample that
  // starts at or before the end. Only the kept samples' bytes are read.
  const std::uint64_t start_tick = seconds_to_ticks(std::max(request.start_sec, 0.0) * T);
  const std::uint64_t end_tick = seconds_to_ticks(request.end_sec * T);
  // A range that starts where the picture has ended holds none of it: the last group of
  // pictures would be written in its place.
  if (!video->samples.empty()) {
    const mp4::SampleInfo& final_frame = video->samples.back();
    const std::uint64_t clip_end_tick = final_frame.start_time + std::max<std::uint32_t>(final_frame.duration, 1);
    if (start_tick >= clip_end_tick) {
      throw ClipError("Trim start (" + seconds_text(request.start_sec) + ") is at or past the end of the clip (" +
                      seconds_text(static_cast<double>(clip_end_tick) / T) + ")");
    }
  }
  std::size_t first = 0, last = 0;  // kept: [first, last)
  for (std::size_t i = 0; i < video->samples.size(); ++i) {
    const mp4::SampleInfo& s = video->samples[i];
    if (s.start_time > end_tick) break;
    if (s.sync && s.start_time <= start_tick) first = i;
    last = i + 1;
  }
  if (last == 0) throw ClipError("Selected trim range contains no video frames");
  std::vector<const mp4::SampleInfo*> kept_video;
  kept_video.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (!within(*source, video->samples[i])) {
      throw ClipError("Sample read error: sample " + std::to_string(i + 1) + " of track " + std::to_string(video->id) +
                      " lies past the end of the file");
    }
    kept_video.push_back(&video->samples[i]);
  }
  const std::uint64_t video_base = kept_video.front()->start_time;

  // The new file's time 0 is the first kept frame's presentation; a reordered stream starts
  // its presentation at that frame's composition time.
  const std::int64_t video_media_start = std::max<std::int32_t>(kept_video.front()->composition_offset, 0);
  const double anchor = presentation_seconds(*video, movie.timescale,
                                            static_cast<double>(video_base) + static_cast<double>(video_media_start));

  // The sound that plays from the first kept frame to the end, each packet keeping its place
  // against the video.
  std::vector<const mp4::SampleInfo*> kept_audio;
  double audio_delay = 0;
  if (audio) {
    const double A = audio_settings->timescale;
    const double audio_edit = audio->start_delay_seconds(movie.timescale);
    const double video_edit = video->start_delay_seconds(movie.timescale);
    const std::uint64_t audio_start_tick = seconds_to_ticks((anchor - audio_edit) * A);
    const std::uint64_t audio_end_tick = seconds_to_ticks((request.end_sec + video_edit - audio_edit) * A);
    for (std::uint32_t n = 1; n <= audio->samples.size(); ++n) {
      const mp4::SampleInfo& info = audio->samples[n - 1];
      if (info.start_time > audio_end_tick) break;
      if (info.start_time < audio_start_tick) continue;
      // A sound packet that is not in the file is left out; the picture matters more.
      if (within(*source, info)) kept_audio.push_back(&info);
    }
    if (!kept_audio.empty()) {
      audio_delay = presentation_seconds(*audio, movie.timescale, static_cast<double>(kept_audio.front()->start_time)) - anchor;
    }
  }

  // The output place.
  const std::string_view out_dir =
      request.output_directory ? core::trim_white_space(*request.output_directory) : std::string_view();
  const fs::path folder = out_dir.empty() ? source_path.parent_path() : named_clips_folder(out_dir);
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) throw ClipError(os_error_text(ec));
  }
  const fs::path place = folder.empty() ? fs::path(".") : folder;
  const std::string stem = sanitize_file_stem(request.project_name.value_or(""));
  const std::string name = edited_file_name(stem, unix_ms, "mp4");
  std::optional<platform::PendingFile> pending;
  try {
    pending.emplace(platform::PendingFile::create(place, name));
  } catch (const std::exception& e) {
    throw ClipError(e.what());
  }

  // Writing: every failure, the last write and the close included, fails the trim.
  fs::path published;
  try {
    mp4::BufferedFile out = mp4::BufferedFile::wrap(pending->take_file(), kWriteBuffer);
    mp4::Mp4Writer writer(out, mp4::clip_file_type(), T);
    const std::uint32_t video_track = writer.add_track(
        {.timescale = T, .entry = mp4::AvcSampleEntry{video->avc->width, video->avc->height, video->avc->sps.front(),
                                                      video->avc->pps.front()}});
    if (video_media_start > 0) writer.set_media_start(video_track, video_media_start);
    std::uint32_t audio_track = 0;
    if (!kept_audio.empty()) {
      const AudioTrackSettings& a = *audio_settings;
      audio_track = writer.add_track({.timescale = a.timescale,
                                      .entry = mp4::AacSampleEntry{.object_type = a.object_type,
                                                                   .sample_rate = kAacSampleRates[a.frequency_index],
                                                                   .channels = a.channel_config,
                                                                   .bitrate = std::max<std::uint32_t>(a.bitrate, 96'000)}});
      const auto delay = static_cast<std::uint64_t>(std::llround(std::max(audio_delay, 0.0) * T));
      if (delay > 0) writer.set_start_delay(audio_track, delay);
    }
    copy_samples(*source, writer, video_track, kept_video, true);
    if (audio_track != 0) copy_samples(*source, writer, audio_track, kept_audio, false);
    writer.finish();
    out.close();
    published = pending->publish_new([&](int attempt) { return numbered_name(name, attempt); });
  } catch (const ClipError&) {
    throw;
  } catch (const std::exception& e) {
    throw ClipError(e.what());
  }
  // A source named without a folder gives a file named without one, in the working directory.
  return path_text(folder.empty() ? published.filename() : published);
}

}  // namespace pelko::clips
