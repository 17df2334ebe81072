#pragma once
// Turning captured packets into the queues' form: interleaved stereo 32-bit floats at 48 kHz.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "replay/audio_capture/sample_queue.h"

namespace pelko::audio_capture {

inline constexpr std::uint32_t kMixRate = 48'000;
// Room the scratch lists start with when a stream opens.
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

// Converts one packet into out (cleared first): stereo floats at 48 kHz. Channels beyond the
// first two are dropped; a mono source is heard on both sides; other rates are resampled by
// linear interpolation within the packet. converted is scratch room reused across packets.
void convert_packet(const platform::CapturePacket& packet, const CaptureFormat& format,
                    std::vector<float>& converted, std::vector<float>& out);

// Drains every waiting packet of the capture client into the queue. Returns an error text when
// the stream failed.
std::optional<std::string> push_converted_samples(platform::AudioCaptureClient& client, const CaptureFormat& format,
                                                  std::vector<float>& converted, std::vector<float>& output,
                                                  SampleQueue& queue);

}  // namespace pelko::audio_capture
