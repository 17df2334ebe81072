#pragma once
// The saved-clip listing: the clip files of one folder with their size, time, duration,
// picture size and frame rate, newest first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/clip_names.h"

namespace pelko::clips {

struct SavedClip {
  std::string file_name;
  std::string file_path;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_unix_ms = 0;
  double duration_secs = 0.0;
  std::uint16_t width = 1920;
  std::uint16_t height = 1080;
  std::uint32_t fps = 60;
};

struct SavedClipList {
  std::string folder_path;
  std::uint64_t total_bytes = 0;
  std::vector<SavedClip> clips;
};

void to_json(nlohmann::ordered_json& j, const SavedClip& clip);
void to_json(nlohmann::ordered_json& j, const SavedClipList& list);

// What the probe of one MP4 file reports; the defaults stand for a file it cannot read.
struct ClipFacts {
  double duration_secs = 0.0;
  std::uint16_t width = 1920;
  std::uint16_t height = 1080;
  std::uint32_t fps = 60;
};

// Duration from the movie header: whole milliseconds, rounded down, as seconds.
double movie_seconds(std::uint64_t duration, std::uint32_t timescale);
// Frames per second from a sample count; 60 when the clip is 0.05 s or shorter or has no samples.
std::uint32_t frames_per_second(std::uint64_t sample_count, double duration_secs);

// Probes one MP4 file through an 8 KiB buffer, seeking over the media data. `bytes_read`, when
// given, receives how many bytes came from the file.
ClipFacts probe_clip(const std::filesystem::path& file, std::uint64_t length, std::uint64_t* bytes_read = nullptr);

// Lists the folder the page names (trimmed), else the default clips folder. When that is one of
// the clip folders, what saves cut short by a crash left there goes first. Throws ClipError.
SavedClipList list_saved_clips(const std::optional<std::string>& directory,
                               std::span<const std::filesystem::path> clip_folders = {});

}  // namespace pelko::clips
