#pragma once
// Turning captured packets into the queues' form: interleaved stereo 32-bit floats at 48 kHz.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/clock.h"
#include "replay/audio_capture/sample_queue.h"

namespace pelko::audio_capture {

inline constexpr std::uint32_t kMixRate = 48'000;
// Room a stream's conversion lists start with.
inline constexpr std::size_t kScratchFloats = 4'096;

// What conversion needs to know about a stream's samples.
struct CaptureFormat {
  std::uint32_t sample_rate = kMixRate;
  std::uint16_t channels = 2;
  std::uint16_t bits_per_sample = 32;
  bool is_float = true;
  bool operator==(const CaptureFormat&) const = default;
};

// The format of an endpoint's mix format, with the rate at least 8000, at least one channel and
// at least 16 bits.
CaptureFormat capture_format_from(const platform::WaveFormat& mix);

// The id without surrounding white space; none for no id, an empty one or "default" in any case.
std::optional<std::string> normalize_device_id(const std::optional<std::string>& id);

// What linear resampling carries from one packet to the next, so that a stream's packets join
// without a lost, doubled or restarted frame.
struct ResampleState {
  // Where the next output frame falls, in input frames from the next packet's first frame;
  // between -1 and 0 it falls between the last frame held here and that one.
  double next = 0.0;
  float last_left = 0.0F, last_right = 0.0F;
  bool has_last = false;
};

// One stream's conversion: scratch room reused across packets, and the resampler's state.
struct ConversionBuffers {
  ConversionBuffers() {
    converted.reserve(kScratchFloats);
    output.reserve(kScratchFloats);
  }
  std::vector<float> converted;
  std::vector<float> output;
  ResampleState resample;
};

// Converts one packet into buffers.output (cleared first): stereo floats at 48 kHz. Channels
// beyond the first two are dropped; a mono source is heard on both sides; other rates are
// resampled by linear interpolation that runs on across the stream's packets.
void convert_packet(const platform::CapturePacket& packet, const CaptureFormat& format, ConversionBuffers& buffers);

// Drains every waiting packet of the capture client into the queue, each with the time its
// first frame was captured (a packet of a stream that does not know was captured just before
// it arrived). Returns an error text when the stream failed.
std::optional<std::string> push_converted_samples(platform::AudioCaptureClient& client, const CaptureFormat& format,
                                                  ConversionBuffers& buffers, SampleQueue& queue,
                                                  const platform::Clock& clock);

}  // namespace pelko::audio_capture
