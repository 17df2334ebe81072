#pragma once
// The lossless trim: the samples of an MP4 clip between two times, copied into a new MP4 file
// without decoding anything. The cut starts at the last keyframe at or before the start.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "clips/clip_names.h"
#include "media/mp4/reader.h"

namespace pelko::clips {

struct TrimRequest {
  std::string source_path;
  double start_sec = 0;
  double end_sec = 0;
  std::optional<std::string> output_directory;
  std::optional<std::string> project_name;
};

// What the trim takes from the source's sound track.
struct AudioTrackSettings {
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 1;
  std::uint32_t sample_count = 0;
  std::uint32_t bitrate = 0;
  std::uint8_t object_type = 2;
  std::uint8_t frequency_index = 3;
  std::uint8_t channel_config = 2;
};

const media::mp4::Track* find_audio_track(const media::mp4::Movie& movie);
AudioTrackSettings audio_track_settings(const media::mp4::Track& track);

// Seconds times a timescale to ticks: truncated, 0 for negative values, the largest value at
// or beyond 2^64.
std::uint64_t seconds_to_ticks(double seconds);

// The range check made before any file work: throws ClipError unless end is more than 0.05 s
// after start.
void check_trim_range(double start_sec, double end_sec);

// Writes the trimmed file beside the source or into the output folder under an "Edited_"
// name that replaces no file, and returns its path as text. Throws ClipError; a failure
// leaves no file behind.
std::string export_trimmed_clip(const TrimRequest& request, std::uint64_t unix_ms);

}  // namespace pelko::clips
