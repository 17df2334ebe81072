#pragma once
// Real H.264 + AAC clips made by ffmpeg at test time: 1280×720 at 60 fps with a keyframe every
// 60 frames and no B-frames or scene-cut keyframes (so keyframe times and frame counts are
// exact), plus copies with other layouts.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"

namespace pelko::testing {

inline void run_ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  int code = -1;
  run_capture(argv, &code);
  if (code != 0) throw std::runtime_error("ffmpeg failed");
}

// seconds long; bframes > 0 allows that many B-frames in a row.
inline void make_ffmpeg_clip(const std::filesystem::path& out, int seconds, int bframes = 0) {
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60", "-f", "lavfi", "-i", "sine=sample_rate=48000",
              "-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-bf", std::to_string(bframes), "-sc_threshold", "0",
              "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-t", std::to_string(seconds), out.string()});
}

inline void make_fragmented_copy(const std::filesystem::path& in, const std::filesystem::path& out) {
  run_ffmpeg({"-i", in.string(), "-c", "copy", "-movflags", "frag_keyframe+empty_moov", out.string()});
}

inline void make_audio_first_copy(const std::filesystem::path& in, const std::filesystem::path& out) {
  run_ffmpeg({"-i", in.string(), "-map", "0:a", "-map", "0:v", "-c", "copy", out.string()});
}

}  // namespace pelko::testing
