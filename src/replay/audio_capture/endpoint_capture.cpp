/*
 * Captures one audio endpoint for as long as the stop flag stays clear. The outer loop reads the
 * settings, opens a stream on the wanted device and hands it to an inner loop, which moves waiting
 * packets into the source's queue. The inner loop reads the settings again on each pass and closes
 * the stream once they no longer fit it, and the outer loop then decides afresh. Failures travel
 * as optional error text, where no value means success, and lead to a pause and a new attempt.
 */
#include "replay/audio_capture/endpoint_capture.h"

#include <chrono>
#include <memory>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>
#include <vector>

#include "replay/audio_capture/com_error.h"
#include "replay/audio_capture/sample_conversion.h"

namespace pelko::audio_capture {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdlePeriod = 500ms;
constexpr auto kRetryDelay = 500ms;
// The 100 ms stream buffer spans about five of these periods, so a poll that comes somewhat late
// still finds its sound waiting.
constexpr auto kDrainPeriod = 18ms;
constexpr std::int64_t kBufferDuration = 1'000'000;  // 100 ms in units of 100 ns

struct SourceParams {
  const char* label;
  platform::DataFlow flow;
  std::uint32_t stream_flags;
};

// Loopback capture is opened on a render endpoint, which is why the desktop pairs that flow with
// the loopback flag, while a microphone is a capture endpoint and needs no flag.
SourceParams params_of(EndpointSource source) {
  if (source == EndpointSource::Desktop) return {"desktop", platform::DataFlow::Render, platform::kStreamFlagLoopback};
  return {"mic", platform::DataFlow::Capture, 0};
}

struct SourceSettings {
  bool enabled = false;
  std::optional<std::string> device_id;  // normalised
};

// Both values come from a single read, so the switch and the device id belong to the same version
// of the settings.
SourceSettings read_source_settings(EndpointSource source, const SharedAudioSettings& settings) {
  return settings.read([source](const AudioCaptureConfig& c) {
    if (source == EndpointSource::Desktop) return SourceSettings{c.desktop_enabled, normalize_device_id(c.desktop_device_id)};
    return SourceSettings{c.mic_enabled, normalize_device_id(c.mic_device_id)};
  });
}

// One open stream; members are released in reverse order, the capture client first.
struct EndpointStream {
  std::unique_ptr<platform::DeviceEnumerator> enumerator;
  std::unique_ptr<platform::AudioEndpoint> device;
  std::unique_ptr<platform::AudioClient> client;
  std::unique_ptr<platform::AudioCaptureClient> capture;
  CaptureFormat format;
  ConversionBuffers conversion;
};

// Fills the stream step by step and returns at the first failure; what was opened until then stays
// in the caller's EndpointStream and is released with it.
std::optional<std::string> open_stream(const SourceParams& params, const std::optional<std::string>& device_id,
                                       platform::AudioSystem& audio, EndpointStream& stream) {
  if (auto hr = audio.create_device_enumerator(stream.enumerator); hr.failed() || !stream.enumerator) {
    return "MMDeviceEnumerator: " + com_error_text(hr);
  }
  // A configured device that cannot be opened gives way to the default one, without a word.
  if (device_id && stream.enumerator->endpoint(*device_id, stream.device).failed()) stream.device.reset();
  if (!stream.device) {
    if (stream.enumerator->default_endpoint(params.flow, stream.device).failed() || !stream.device) {
      return "Audio endpoint not available";
    }
  }
  if (auto hr = stream.device->activate_client(stream.client); hr.failed()) return "Activate IAudioClient: " + com_error_text(hr);
  platform::WaveFormat mix;
  if (auto hr = stream.client->mix_format(mix); hr.failed()) return "GetMixFormat: " + com_error_text(hr);
  stream.format = capture_format_from(mix);
  // The endpoint's own mix format is handed back unchanged, so any change of rate or channels is
  // left to the conversion step. Initialize must succeed before the capture client can be fetched
  // or the stream started.
  if (auto hr = stream.client->initialize(params.stream_flags, kBufferDuration, mix); hr.failed()) {
    return "IAudioClient::Initialize: " + com_error_text(hr);
  }
  if (auto hr = stream.client->capture_client(stream.capture); hr.failed()) {
    return "GetService IAudioCaptureClient: " + com_error_text(hr);
  }
  if (auto hr = stream.client->start(); hr.failed()) return "IAudioClient::Start: " + com_error_text(hr);
  return std::nullopt;
}

// Drains the stream until it is to close (stop, disabled, another device) or fails.
std::optional<std::string> run_stream(EndpointSource source, const std::optional<std::string>& opened_id,
                                      const CaptureContext& context, EndpointStream& stream) {
  for (;;) {
    if (context.stop.load()) break;
    SourceSettings now = read_source_settings(source, context.settings);
    // Compares configured ids, not the device really in use. A stream that fell back to the
    // default device therefore stays open while the setting is unchanged, instead of being
    // reopened on each pass.
    if (!now.enabled || now.device_id != opened_id) break;
    if (auto error = push_converted_samples(*stream.capture, stream.format, stream.conversion,
                                            context.queue, context.clock)) {
      return error;  // released without Stop
    }
    context.clock.sleep_for(kDrainPeriod);
  }
  (void)stream.client->stop();
  return std::nullopt;
}

}  // namespace

void capture_endpoint_audio(EndpointSource source, const CaptureContext& context) {
  const SourceParams params = params_of(source);
  while (!context.stop.load()) {
    SourceSettings wanted = read_source_settings(source, context.settings);
    if (!wanted.enabled) {
      // Drops sound left from before the source was switched off, so it cannot be mixed in when
      // the source comes back.
      context.queue.clear();
      context.clock.sleep_for(kIdlePeriod);
      continue;
    }
    std::optional<std::string> error;
    {
      // This scope releases the stream before the retry delay, so no device is held while waiting.
      EndpointStream stream;
      error = open_stream(params, wanted.device_id, context.audio, stream);
      if (!error) error = run_stream(source, wanted.device_id, context, stream);
    }
    // A stream closed by a settings change carries no error and skips the delay, so a new device
    // is opened straight away.
    if (error) {
      spdlog::warn("WASAPI {} stream interrupted ({}); retrying shortly", params.label, *error);
      context.clock.sleep_for(kRetryDelay);
    }
  }
}

}  // namespace pelko::audio_capture
