#pragma once
// The interface of a hardware H.264 encoder backend. Destroying a backend releases its
// driver objects and unloads its runtime library.
#include <cstdint>
#include <optional>
#include <string>

#include "core/settings.h"
#include "platform/gpu.h"
#include "replay/encoder/encode_settings.h"
#include "replay/ring_buffer.h"

namespace pelko::encoder {

class HardwareEncoder {
 public:
  virtual ~HardwareEncoder() = default;

  virtual std::string name() const = 0;
  // The size the encoder currently encodes.
  virtual EncodeSize dimensions() const = 0;
  virtual bool supports_bgra_input() const = 0;
  // Each encode returns no packet when the encoder gave no output for this frame, and throws
  // ReplayError (EncodeFailed) when the frame fails. keyframe asks for an IDR frame.
  virtual std::optional<replay::EncodedPacket> encode_bgra(const platform::TexturePtr& texture, std::uint64_t pts_us,
                                                           std::uint32_t duration_us, bool keyframe) = 0;
  virtual std::optional<replay::EncodedPacket> encode_nv12(const platform::TexturePtr& texture, std::uint64_t pts_us,
                                                           std::uint32_t duration_us, bool keyframe) = 0;
  // Throws ReplayError (EncoderInitFailed); on failure the encoder keeps its previous settings.
  virtual void reconfigure(const core::ReplayConfig& config, std::uint32_t width, std::uint32_t height) = 0;
};

}  // namespace pelko::encoder
