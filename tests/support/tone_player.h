/*
 * Writes the tone to a WAV file in a folder of its own, hands it to a paplay child, and holds the
 * constructor until the server's stream count has risen or a time limit has passed. The sound ends
 * with the file, so a test that needs it longer than the default minute must ask for more seconds.
 */
#pragma once
// Plays a sine tone into a PulseAudio sink with paplay for as long as the object lives.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace pelko::testing {

class TonePlayer {
 public:
  // extra_env, such as "PULSE_PROP=application.process.id=123", is passed to paplay.
  explicit TonePlayer(const std::string& sink, double amplitude = 0.5, double frequency = 1000.0,
                      double seconds = 60.0, std::vector<std::string> extra_env = {}) {
    auto path = dir_ / "tone.wav";
    write_wav(path.string(), amplitude, frequency, seconds);
    // Taken before the player starts, since the wait compares against it. That wait gives up after
    // 200 rounds of 20 ms, about 4 seconds, without reporting an error.
    int before = stream_count();
    player_ = ChildProcess({"paplay", "--device=" + sink, path.string()}, std::move(extra_env));
    // The tone counts from the moment the server plays it.
    for (int i = 0; i < 200 && stream_count() <= before; ++i) usleep(20'000);
  }
  int pid() const { return player_.pid(); }

  // Streams playing on the server now.
  static int stream_count() {
    std::string list = run_capture({"pactl", "list", "short", "sink-inputs"});
    // pactl's short list has one line per stream, so the line breaks are the count.
    return static_cast<int>(std::count(list.begin(), list.end(), '\n'));
  }

  static void write_wav(const std::string& path, double amplitude, double frequency, double seconds) {
    constexpr std::uint32_t kRate = 48000;
    const auto frames = static_cast<std::uint32_t>(seconds * kRate);
    std::vector<std::int16_t> samples(std::size_t{frames} * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
      // amplitude is a share of full scale and must stay within 0 to 1 for the value to fit 16
      // bits: 0.5 peaks at 16383.
      auto v = static_cast<std::int16_t>(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * frequency * i / kRate));
      samples[i * 2] = samples[i * 2 + 1] = v;
    }
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36.
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(kRate);
    // Bytes per second: two channels of 2 bytes are 4 bytes a frame, so 48000 frames take 192000.
    u32(kRate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
  }

 private:
  // Declared before the player so that it is destroyed after it, and the file outlasts the process
  // that plays it.
  TempDir dir_;
  ChildProcess player_;
};

}  // namespace pelko::testing
