#pragma once
// An AAC encoder shaped as a media transform: set the output type, then the input type, start
// streaming, feed PCM samples and pull compressed samples until it asks for more input.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/hresult.h"

namespace pelko::platform {

enum class AudioSubtype { Pcm, Aac };

// An audio media type; attributes a type does not use stay 0.
struct AudioMediaType {
  AudioSubtype subtype = AudioSubtype::Pcm;
  std::uint32_t bits_per_sample = 0;
  std::uint32_t samples_per_second = 0;
  std::uint32_t num_channels = 0;
  std::uint32_t avg_bytes_per_second = 0;
  std::uint32_t block_alignment = 0;
  std::uint32_t aac_payload_type = 0;  // 0: raw AAC frames without ADTS headers
};

enum class TransformMessage { BeginStreaming, StartOfStream, EndOfStream };

// Times and durations in units of 100 ns.
struct InputSample {
  std::span<const std::uint8_t> data;
  std::int64_t time = 0;
  std::int64_t duration = 0;
};

struct OutputSample {
  std::vector<std::uint8_t> data;
  std::optional<std::int64_t> time;  // none when the sample carries no time
};

class AacEncoderTransform {
 public:
  virtual ~AacEncoderTransform() = default;
  virtual HResult set_output_type(const AudioMediaType& type) = 0;
  virtual HResult set_input_type(const AudioMediaType& type) = 0;
  // The byte size an output buffer needs, 0 when the transform does not say.
  virtual HResult output_buffer_size(std::uint32_t& bytes) = 0;
  virtual HResult process_message(TransformMessage message) = 0;
  virtual HResult process_input(const InputSample& sample) = 0;
  // Fills one compressed frame of at most buffer_size bytes into sample; fails with
  // hr::kTransformNeedMoreInput when nothing is ready.
  virtual HResult process_output(std::uint32_t buffer_size, OutputSample& sample) = 0;
};

// The media framework of the calling thread and its AAC encoder.
class MediaFramework {
 public:
  virtual ~MediaFramework() = default;
  virtual HResult startup() = 0;
  virtual HResult shutdown() = 0;
  virtual HResult create_aac_encoder(std::unique_ptr<AacEncoderTransform>& encoder) = 0;
};

MediaFramework& media_framework();

}  // namespace pelko::platform
