#pragma once
// Live peak levels of the computer's sound for the pages' meters: the default output and
// input, every active endpoint and every application playing on the default output. Levels
// are linear peaks from 0.0 to 1.0.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "audio/audio_sources.h"
#include "platform/audio.h"
#include "platform/clock.h"

namespace pelko::audio {

struct AudioLevels {
  float default_output = 0.0F;
  float default_input = 0.0F;
  std::map<std::string, float> devices;  // endpoint id → peak
  std::map<std::string, float> apps;     // lower-cased process name → largest peak of its sessions
};

void to_json(nlohmann::ordered_json& json, const AudioLevels& levels);

// A peak as reported: 0.0 when the read failed or gave NaN or infinity, else clamped to 0..1.
float level_of(bool read_ok, float raw);

// The peak of an endpoint's meter.
float endpoint_peak_level(platform::AudioEndpoint& endpoint);

// Reads and releases a session's meter: whether the read succeeded, and the raw value.
std::pair<bool, float> session_peak_value(std::unique_ptr<platform::PeakMeter> meter);

// Keeps a capture stream open on the default microphone while the pages ask for its level
// (a microphone's meter reads only while something records from it). The stream's thread,
// "wasapi-mic-meter", ends by itself 2.5 s after the last request.
class MicMeter {
 public:
  // Starts body on a detached thread named "wasapi-mic-meter"; throws when it cannot.
  using Spawner = std::function<void(std::function<void()> body)>;

  MicMeter(platform::AudioSystem& audio, platform::Clock& clock, Spawner spawner);
  MicMeter(platform::AudioSystem& audio, platform::Clock& clock);

  // Notes the request and starts the thread unless one runs.
  void request();
  bool started() const { return started_.load(); }

 private:
  void run();

  platform::AudioSystem& audio_;
  platform::Clock& clock_;
  Spawner spawner_;
  std::mutex last_poll_mutex_;
  std::optional<platform::Clock::time_point> last_poll_;
  std::atomic<bool> started_{false};  // from a claiming request until the thread's last act
};

// The meter of this process's sound system.
MicMeter& process_mic_meter();

AudioLevels poll_audio_levels(platform::AudioSystem& audio, MicMeter& mic_meter, const ProcessNames& processes,
                              bool monitor_mic);
AudioLevels poll_audio_levels(bool monitor_mic);

}  // namespace pelko::audio
