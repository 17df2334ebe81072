#pragma once
// The AAC encoder of the mixed sound: 1,024-frame blocks of 16-bit stereo PCM at 48 kHz in,
// raw AAC frames out as the ring's audio packets.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/aac_transform.h"
#include "replay/ring_buffer.h"

namespace pelko::audio_capture {

inline constexpr std::size_t kBlockFrames = 1'024;
inline constexpr std::size_t kBlockSamples = kBlockFrames * 2;  // interleaved left and right

struct AacEncoder {
  std::unique_ptr<platform::AacEncoderTransform> transform;
  std::uint32_t out_buffer_size = 0;  // bytes of each buffer offered for output
};

// Creates an encoder for bitrate (bits per second) into encoder; returns the error text on failure.
std::optional<std::string> create_aac_encoder(platform::MediaFramework& media, std::uint32_t bitrate,
                                              AacEncoder& encoder);

// Encodes one block stamped pts_us and puts the frames the encoder gives out into packets
// (cleared first; possibly left empty). Returns the error text on failure, with packets empty.
std::optional<std::string> encode_block(AacEncoder& encoder, std::span<const std::int16_t, kBlockSamples> pcm,
                                        std::uint64_t pts_us, std::vector<replay::AudioPacket>& packets);

// Ends an encoder's stream; frames it still holds are dropped.
void end_aac_encoder(AacEncoder& encoder);

}  // namespace pelko::audio_capture
