#pragma once
// ffprobe and ffmpeg as oracles for the clips we write.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"

namespace pelko::testing {

inline nlohmann::json ffprobe_json(const std::filesystem::path& file, std::vector<std::string> what) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), what.begin(), what.end());
  argv.push_back(file.string());
  int code = -1;
  const std::string out = run_capture(argv, &code);
  if (code != 0) return nullptr;
  return nlohmann::json::parse(out);
}

inline nlohmann::json probe_streams(const std::filesystem::path& file) {
  return ffprobe_json(file, {"-show_streams", "-show_format"});
}

// Every packet of one stream ("v:0", "a:0") with pts_time, duration_time and flags.
inline nlohmann::json probe_packets(const std::filesystem::path& file, const std::string& stream) {
  return ffprobe_json(file, {"-select_streams", stream, "-show_packets"})["packets"];
}

// The time of the second keyframe among probed packets, or `otherwise` when there is one group.
inline double second_keyframe_seconds(const nlohmann::json& packets, double otherwise) {
  for (std::size_t i = 1; i < packets.size(); ++i)
    if (packets[i]["flags"].get<std::string>().front() == 'K') return std::stod(packets[i]["pts_time"].get<std::string>());
  return otherwise;
}

// From the first packet's time to the next keyframe (or to the last packet when the clip holds
// one group): how much longer than asked a clip that opens on a keyframe may run.
inline double first_group_seconds(const nlohmann::json& packets) {
  const auto time = [](const nlohmann::json& packet) { return std::stod(packet["pts_time"].get<std::string>()); };
  return second_keyframe_seconds(packets, time(packets.back())) - time(packets[0]);
}

// The length of a file's first video stream, in seconds.
inline double video_seconds(const std::filesystem::path& file) {
  const nlohmann::json info = probe_streams(file);
  for (const auto& stream : info["streams"])
    if (stream["codec_type"] == "video") return std::stod(stream["duration"].get<std::string>());
  return 0;
}

// Decodes every frame: clean means no error and not a line of complaint. The output keeps the
// clip's own time base: frames timed by their arrival are at times closer together than one
// frame period, which the null output would otherwise round onto one timestamp and report.
inline bool decodes_cleanly(const std::filesystem::path& file) {
  int code = -1;
  const std::string complaints = run_capture(
      {"sh", "-c", "ffmpeg -nostdin -v error -xerror -i \"$1\" -enc_time_base -1 -f null - 2>&1", "sh",
       file.string()},
      &code);
  if (!complaints.empty()) std::fprintf(stderr, "%s", complaints.c_str());
  return code == 0 && complaints.empty();
}

inline std::string first_bytes(const std::filesystem::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (std::filesystem::exists(dir))
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

}  // namespace pelko::testing
