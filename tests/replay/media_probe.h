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
#include "timed_check.h"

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

// A clip of the last `asked` seconds opens on the keyframe at or before its first wanted moment:
// it lasts at least that long, and at most one group longer (its first: a group is a second of
// frames, longer in time when a loaded machine made the capture drop some), plus the frames that
// arrive while it is saved. What lies past that is said as the timed check `check`. Both the
// program's figure and a fault's hinge on where the cut falls in its group: a clip that opens one
// group early came out 0.03-0.60 s past (the program's own: -0.93 to -0.03 s), so it is caught only
// when the cut falls past the group's first tenth of a second.
// worst of 20 runs alone: <TBD>; the fault: 0.03-0.60 s (opened one group early)
inline constexpr double kSavedWhileSaving = 0.1;
inline ::testing::AssertionResult clip_lasts(const std::string& check, const std::filesystem::path& clip, double asked) {
  const auto packets = probe_packets(clip, "v:0");
  if (packets.empty()) return ::testing::AssertionFailure() << clip << " holds no video";
  const double seconds = video_seconds(clip);
  if (seconds < asked - 0.05) return ::testing::AssertionFailure() << clip << " lasts " << seconds << " s, asked " << asked;
  return timed_check(check + ": clip past the seconds asked and its first group", seconds - asked - first_group_seconds(packets),
                     "s", kSavedWhileSaving)
         << " (" << clip << ")";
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
