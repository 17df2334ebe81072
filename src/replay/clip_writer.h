#pragma once
// Writes what a save took out of the ring as one MP4 clip: the stored access units and AAC
// packets become the samples as they are, nothing is re-encoded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "replay/ring_buffer.h"

namespace pelko::replay {

// A clip that could not be written; the text says which step failed and why.
struct ClipWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ClipContent {
  std::filesystem::path folder;
  std::string label;
  CodecHeaders headers;
  std::vector<SharedGop> gops;  // oldest first
  std::optional<Gop> open_gop;
  std::vector<AudioPacket> audio;  // oldest first
  std::uint32_t audio_bitrate = RingBuffer::kDefaultAudioBitrate;
};

// Milliseconds since 1970 in UTC, truncated; 0 for a clock set before 1970.
std::uint64_t unix_time_ms();

// "{label}_{unix_ms}.mp4", with "_2", "_3", … before the extension for the n-th name tried.
std::string clip_file_name(const std::string& label, std::uint64_t unix_ms, int attempt = 1);

// Whether `name` is the hidden temporary of a save of ours into a clips folder: "." then a clip
// name ("Replay_…", "Clip_30s_…", "Recording_…" with ".mp4") or an editor output name
// ("Edited_…" with ".mp4" or ".webm"), an optional attempt number, and ".partial".
bool is_save_leftover_name(std::string_view name);

// Removes from `folder` what saves cut short by a crash left there: regular files (never links
// or folders) with such a name, last written before this run began. Every other file stays,
// and so does the temporary of a save running now. Returns how many went; failures are skipped.
std::size_t remove_save_leftovers(const std::filesystem::path& folder);

// Writes the clip under a temporary name in the folder (created with its parents) and gives
// it its final name only once it is complete, never replacing an existing file. On failure
// nothing is left behind. Throws ClipWriteError.
std::filesystem::path write_clip_mp4(const ClipContent& clip, std::uint64_t unix_ms = unix_time_ms());

}  // namespace pelko::replay
