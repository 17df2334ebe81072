#pragma once
// Reading a tone back out of a media file: the sound decoded by ffmpeg, and its power at one
// frequency.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <optional>
#include <vector>

#include "child_process.h"

namespace pelko::testing {

// The file's first sound track as mono 16-bit samples at 48 kHz; nothing when ffmpeg fails.
inline std::optional<std::vector<std::int16_t>> decoded_mono_48k(const std::filesystem::path& file) {
  int code = -1;
  const std::string raw = run_capture({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a", "-ac",
                                       "1", "-ar", "48000", "-f", "s16le", "-"},
                                      &code);
  if (code != 0) return std::nullopt;
  std::vector<std::int16_t> mono(raw.size() / 2);
  std::memcpy(mono.data(), raw.data(), mono.size() * 2);
  return mono;
}

// The power of freq in mono 16-bit samples (Goertzel).
inline double tone_power(const std::vector<std::int16_t>& samples, double freq, double rate = 48000) {
  const double k = 2 * std::cos(2 * std::numbers::pi * freq / rate);
  double a = 0, b = 0;
  for (auto x : samples) {
    const double c = x / 32768.0 + k * a - b;
    b = a;
    a = c;
  }
  return (a * a + b * b - k * a * b) / static_cast<double>(samples.size());
}

}  // namespace pelko::testing
