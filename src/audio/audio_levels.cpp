/*
 * Reads the peak levels of the default devices, the other active endpoints and the applications on
 * the default output, and writes them as JSON. A poll collects what it can: a level that cannot be
 * read counts as 0.0, and an entry without an id or name is left out. MicMeter lives on between
 * polls: its own thread holds a capture stream open for as long as requests keep coming, which
 * keeps the microphone's meter live. Polls and that thread share the last request time, under a
 * mutex, and the atomic started_ flag.
 */
#include "audio/audio_levels.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <system_error>

#include "core/text.h"
#include "platform/thread.h"

namespace pelko::audio {
namespace {

using namespace std::chrono_literals;

constexpr auto kMeterTick = 80ms;
// The stream ends once the last request is more than 2500 ms old, so polls closer together than
// that share one stream.
constexpr auto kMeterLinger = 2500ms;
constexpr std::int64_t kBufferDuration = 1'000'000;  // 100 ms in units of 100 ns

// Nothing joins this thread, so the MicMeter whose run() it executes must stay alive until that
// returns.
void spawn_detached_meter(std::function<void()> body) {
  platform::NamedThread("wasapi-mic-meter", std::move(body)).detach();
}

void add_endpoint_level(platform::AudioEndpoint& endpoint, float level, std::map<std::string, float>& devices) {
  std::string id;
  if (endpoint.id(id).succeeded() && !id.empty()) devices[id] = level;
}

void add_app_levels(platform::AudioEndpoint& output, const ProcessNames& processes,
                    std::map<std::string, float>& apps) {
  std::unique_ptr<platform::AudioSessionManager> sessions;
  int count = 0;
  if (output.activate_session_manager(sessions).failed() || !sessions || sessions->session_count(count).failed()) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<platform::AudioSession> session;
    std::uint32_t pid = 0;
    if (sessions->session(i, session).failed() || !session || session->process_id(pid).failed()) continue;
    // Process id 0 names no application, and the program's own sound is left out.
    if (pid == 0 || pid == processes.own_pid) continue;
    std::unique_ptr<platform::PeakMeter> meter;
    // Stays 0.0 when the session's meter cannot be had, so the application is still listed, as
    // silent.
    float level = 0.0F;
    if (session->meter(meter).succeeded() && meter) {
      auto [ok, raw] = session_peak_value(std::move(meter));
      level = level_of(ok, raw);
    }
    auto name = processes.image_name(pid);
    if (!name) continue;
    float& app = apps[core::lower_case(*name)];  // a new key starts at 0.0
    // An application can have several sessions and the loudest counts: 0.2 and 0.6 give 0.6.
    app = std::max(app, level);
  }
}

// A level as the shortest decimal that reads back as the same 32-bit float (0.6, not
// 0.6000000238418579).
double json_level(float level) {
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, level).ptr;
  return std::strtod(std::string(text, end).c_str(), nullptr);
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const AudioLevels& levels) {
  json = nlohmann::ordered_json::object();
  json["default_output"] = json_level(levels.default_output);
  json["default_input"] = json_level(levels.default_input);
  // Created before the loop so that an empty map is written as {} and not left out.
  json["devices"] = nlohmann::ordered_json::object();
  for (const auto& [id, level] : levels.devices) json["devices"][id] = json_level(level);
  json["apps"] = nlohmann::ordered_json::object();
  for (const auto& [name, level] : levels.apps) json["apps"][name] = json_level(level);
}

float level_of(bool read_ok, float raw) {
  // std::clamp would let NaN through, so it is caught first. Infinity also gives 0.0, while a
  // finite 1.3 is clamped to 1.0.
  if (!read_ok || !std::isfinite(raw)) return 0.0F;
  return std::clamp(raw, 0.0F, 1.0F);
}

float endpoint_peak_level(platform::AudioEndpoint& endpoint) {
  std::unique_ptr<platform::PeakMeter> meter;
  if (endpoint.activate_meter(meter).failed() || !meter) return 0.0F;
  float raw = 0.0F;
  bool ok = meter->peak_value(raw).succeeded();
  return level_of(ok, raw);
}

// Takes the meter over, so it is released once the value is read, before the session it came from.
std::pair<bool, float> session_peak_value(std::unique_ptr<platform::PeakMeter> meter) {
  float raw = 0.0F;
  bool ok = meter->peak_value(raw).succeeded();
  return {ok, raw};
}

MicMeter::MicMeter(platform::AudioSystem& audio, platform::Clock& clock, Spawner spawner)
    : audio_(audio), clock_(clock), spawner_(std::move(spawner)) {}

MicMeter::MicMeter(platform::AudioSystem& audio, platform::Clock& clock)
    : MicMeter(audio, clock, spawn_detached_meter) {}

void MicMeter::request() {
  {
    std::lock_guard lock(last_poll_mutex_);
    // Recorded before started_ is tested, so a loop already running sees the new time and a new
    // one starts with a fresh one.
    last_poll_ = clock_.now();
  }
  bool idle = false;
  // Of several callers at once, just the one that turns false into true starts a thread.
  if (!started_.compare_exchange_strong(idle, true)) return;
  try {
    spawner_([this] { run(); });
  } catch (const std::system_error&) {
    // No thread will clear the claim, so give it back: a later request tries again.
    started_.store(false);
  }
}

void MicMeter::run() {
  {
    std::unique_ptr<platform::DeviceEnumerator> enumerator;
    std::unique_ptr<platform::AudioEndpoint> microphone;
    std::unique_ptr<platform::AudioClient> client;
    std::unique_ptr<platform::AudioCaptureClient> capture;
    platform::WaveFormat mix;
    // Each step needs the object the step before it produced, and the chain stops at the first
    // failure. The loop is then skipped and started_ cleared, so a later request tries again.
    bool running = audio_.create_device_enumerator(enumerator).succeeded() && enumerator &&
                   enumerator->default_endpoint(platform::DataFlow::Capture, microphone).succeeded() && microphone &&
                   microphone->activate_client(client).succeeded() && client && client->mix_format(mix).succeeded() &&
                   client->initialize(0, kBufferDuration, mix).succeeded();
    if (running) {
      if (client->capture_client(capture).failed()) capture.reset();  // the stream still keeps the meter live
      running = client->start().succeeded();
    }
    while (running) {
      clock_.sleep_for(kMeterTick);
      // Throw the sound away; only the open stream matters.
      std::uint32_t waiting = 0;
      // Empties the whole queue on each tick. A failed call ends only this draining, not the
      // stream.
      while (capture && capture->next_packet_size(waiting).succeeded() && waiting > 0) {
        platform::CapturePacket packet;
        if (capture->get_buffer(packet).failed()) break;
        (void)capture->release_buffer(packet.frames);
      }
      platform::Clock::duration since_last{};
      {
        std::lock_guard lock(last_poll_mutex_);
        auto now = clock_.now();
        // since_last stays zero unless the clock is past the last request, so a clock that stands
        // still or steps back does not end the stream.
        if (last_poll_ && now > *last_poll_) since_last = now - *last_poll_;
      }
      if (since_last > kMeterLinger) {
        (void)client->stop();
        running = false;
      }
    }
    capture.reset();  // before the client it belongs to
  }
  // Cleared only after the block above has released the stream and its objects, so a new run()
  // cannot overlap the old one's stream.
  started_.store(false);
}

MicMeter& process_mic_meter() {
  // Built on the first call and shared by the whole process, so polls from different callers
  // extend the same stream.
  static MicMeter meter(platform::audio_system(), platform::system_clock());
  return meter;
}

AudioLevels poll_audio_levels(platform::AudioSystem& audio, MicMeter& mic_meter, const ProcessNames& processes,
                              bool monitor_mic) {
  // Does not wait for the stream, which opens on its own thread, so the first poll may still read
  // the microphone as silent.
  if (monitor_mic) mic_meter.request();
  AudioLevels levels;
  std::unique_ptr<platform::DeviceEnumerator> enumerator;
  // Without an enumerator nothing can be read, and the result goes back with empty maps.
  if (audio.create_device_enumerator(enumerator).failed() || !enumerator) return levels;

  std::unique_ptr<platform::AudioEndpoint> output;
  if (enumerator->default_endpoint(platform::DataFlow::Render, output).succeeded() && output) {
    levels.default_output = endpoint_peak_level(*output);
    add_endpoint_level(*output, levels.default_output, levels.devices);
    // Asks the default output alone: an application that plays only on another device is not
    // listed.
    add_app_levels(*output, processes, levels.apps);
  }
  std::unique_ptr<platform::AudioEndpoint> input;
  if (enumerator->default_endpoint(platform::DataFlow::Capture, input).succeeded() && input) {
    levels.default_input = endpoint_peak_level(*input);
    add_endpoint_level(*input, levels.default_input, levels.devices);
  }
  for (auto flow : {platform::DataFlow::Render, platform::DataFlow::Capture}) {
    std::vector<std::unique_ptr<platform::AudioEndpoint>> endpoints;
    // A failure in one direction still leaves the endpoints of the other to be read.
    if (enumerator->active_endpoints(flow, endpoints).failed()) continue;
    for (auto& endpoint : endpoints) {
      std::string id;
      // The defaults keep the values read above and are not read twice.
      if (!endpoint || endpoint->id(id).failed() || id.empty() || levels.devices.contains(id)) continue;
      levels.devices[id] = endpoint_peak_level(*endpoint);
    }
  }
  return levels;
}

AudioLevels poll_audio_levels(bool monitor_mic) {
  return poll_audio_levels(platform::audio_system(), process_mic_meter(), system_process_names(), monitor_mic);
}

}  // namespace pelko::audio
