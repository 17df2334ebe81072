/*
 * Declares the AMF encoder and the small move-only holder that releases its AMF objects. An
 * encoder is obtained through open(), as the constructor is private, and is then used through the
 * HardwareEncoder interface. Lifetime drives the layout: the context and component must be gone
 * before the library that contains their code is unloaded.
 */
#pragma once
// The hardware encoder for AMD cards, driving the AMF runtime "amfrt64.dll" (1.4.33): the
// "AMFVideoEncoderVCE_AVC" component on a context bound to the capture's device, ultra-low
// latency, one IDR per second, no B pictures, NV12 input only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/amf_api.h"
#include "platform/dynamic_library.h"
#include "platform/gpu.h"
#include "replay/encoder/hardware_encoder.h"

namespace pelko::encoder {

// Holds one reference to an AMF object.
template <class T>
class AmfRef {
 public:
  AmfRef() = default;
  // Takes over the reference the caller already has and does not add one, so an object must be
  // wrapped only once.
  explicit AmfRef(T* object) : object_(object) {}
  AmfRef(AmfRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  AmfRef& operator=(AmfRef&& other) noexcept {
    // Without this test a self-move would release the object and leave the holder empty.
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~AmfRef() { reset(); }
  void reset() {
    // The pointer is cleared before Release runs, so a repeated reset() does nothing.
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

class AmfEncoder final : public HardwareEncoder {
 public:
  // Throws ReplayError (EncoderInitFailed).
  static std::unique_ptr<AmfEncoder> open(const platform::DevicePtr& device, const core::ReplayConfig& config,
                                          platform::LibraryLoader& loader = platform::system_loader());
  ~AmfEncoder() override;

  std::string name() const override { return "AMD AMF VCE (H.264)"; }
  EncodeSize dimensions() const override { return {width_, height_}; }
  bool supports_bgra_input() const override { return false; }
  std::optional<replay::EncodedPacket> encode_bgra(const platform::TexturePtr& texture, std::uint64_t pts_us,
                                                   std::uint32_t duration_us, bool keyframe) override;
  std::optional<replay::EncodedPacket> encode_nv12(const platform::TexturePtr& texture, std::uint64_t pts_us,
                                                   std::uint32_t duration_us, bool keyframe) override;
  void reconfigure(const core::ReplayConfig& config, std::uint32_t width, std::uint32_t height) override;

 private:
  AmfEncoder() = default;
  void set_properties(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);
  void apply_properties(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                        bool reinit);

  // Members are destroyed in reverse order, so this must stay declared above the two references.
  std::unique_ptr<platform::LoadedLibrary> library_;  // released last
  AmfRef<platform::amf::AMFContext> context_;
  AmfRef<platform::amf::AMFComponent> component_;
  // Latest parameter sets found in the output; empty until the encoder has produced them.
  std::optional<replay::Bytes> sps_;
  std::optional<replay::Bytes> pps_;
  // The settings the component last accepted; they give dimensions() and the values a failed
  // reconfigure goes back to.
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
  std::uint32_t bitrate_ = 0;
};

}  // namespace pelko::encoder
