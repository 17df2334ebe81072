#pragma once
// The hardware encoder for NVIDIA cards, driving the NVENC runtime "nvEncodeAPI64.dll"
// (API 12.0): H.264 High profile, one IDR per second, CBR, ultra-low latency, straight
// from textures on the capture's device (BGRA at the encode size, or NV12).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/gpu.h"
#include "platform/nvenc_api.h"
#include "replay/encoder/hardware_encoder.h"

namespace pelko::encoder {

class NvencEncoder final : public HardwareEncoder {
 public:
  // Throws ReplayError (EncoderInitFailed).
  static std::unique_ptr<NvencEncoder> open(const platform::DevicePtr& device, const core::ReplayConfig& config,
                                            platform::LibraryLoader& loader = platform::system_loader());
  ~NvencEncoder() override;

  std::string name() const override { return "NVIDIA NVENC (H.264)"; }
  EncodeSize dimensions() const override { return {width_, height_}; }
  bool supports_bgra_input() const override { return true; }
  std::optional<replay::EncodedPacket> encode_bgra(const platform::TexturePtr& texture, std::uint64_t pts_us,
                                                   std::uint32_t duration_us, bool keyframe) override;
  std::optional<replay::EncodedPacket> encode_nv12(const platform::TexturePtr& texture, std::uint64_t pts_us,
                                                   std::uint32_t duration_us, bool keyframe) override;
  void reconfigure(const core::ReplayConfig& config, std::uint32_t width, std::uint32_t height) override;

  std::size_t registration_count() const { return registrations_.size(); }

 private:
  // A texture registered with the encoder, keyed by the texture's id (never reused). The
  // texture is watched, not owned: once it is gone its registration is dropped.
  struct Registration {
    std::uint64_t texture_id;
    std::weak_ptr<platform::Texture> texture;
    platform::nvenc::NV_ENC_BUFFER_FORMAT format;
    void* handle;
  };

  NvencEncoder() = default;
  std::optional<replay::EncodedPacket> encode(const platform::TexturePtr& texture,
                                              platform::nvenc::NV_ENC_BUFFER_FORMAT format, std::uint64_t pts_us,
                                              std::uint32_t duration_us, bool keyframe);
  void initialize();
  // The initialization parameters for a size, rate and bit rate; `config` receives the
  // encode configuration they point to.
  platform::nvenc::NV_ENC_INITIALIZE_PARAMS build_configuration(std::uint32_t width, std::uint32_t height,
                                                               std::uint32_t fps, std::uint32_t bitrate,
                                                               platform::nvenc::NV_ENC_CONFIG& config);
  void refresh_sequence_params();
  void remember_parameter_sets(const replay::ParsedAccessUnit& unit);
  void unregister(std::vector<Registration>::iterator first, std::vector<Registration>::iterator last);
  void unregister_all();
  void drop_vanished_textures();
  std::string status_text() const;

  std::unique_ptr<platform::LoadedLibrary> library_;  // released last
  platform::nvenc::NV_ENCODE_API_FUNCTION_LIST functions_{};
  void* encoder_ = nullptr;
  std::vector<Registration> registrations_;
  std::optional<replay::Bytes> sps_;
  std::optional<replay::Bytes> pps_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
  std::uint32_t bitrate_ = 0;
  std::uint32_t frame_index_ = 0;
  void* bitstream_ = nullptr;
};

}  // namespace pelko::encoder
