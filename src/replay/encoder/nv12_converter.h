#pragma once
// BGRA to NV12 at the encode size on the device's video processor: one blit per frame
// converts and scales the whole captured frame to the whole output. The processor objects
// are built once per input size, output size and frame rate; input views are cached per
// captured texture (at most 8).
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gpu.h"
#include "platform/gpu_video.h"

namespace pelko::encoder {

class Nv12Converter {
 public:
  // Throws ReplayError (EncoderInitFailed) when the device has no video processor.
  Nv12Converter(const platform::DevicePtr& device, std::uint32_t width, std::uint32_t height, std::uint32_t fps);

  // A new output size or rate drops the processor objects and the cached views; the same
  // ones change nothing.
  void set_output(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

  // The NV12 texture of the output size holding the converted frame. It is rewritten by the
  // next call. Throws ReplayError: EncoderInitFailed when the processor objects cannot be
  // built (the next call tries again), EncodeFailed when this frame fails.
  platform::TexturePtr convert(const platform::TexturePtr& frame);

  std::uint32_t output_width() const { return output_width_; }
  std::uint32_t output_height() const { return output_height_; }
  std::uint32_t fps() const { return fps_; }
  std::size_t cached_views() const { return input_views_.size(); }

 private:
  // Keyed by the texture's id, which is never reused; a view whose texture is gone
  // elsewhere is dropped, so the cache never pins textures the capture has rebuilt.
  struct CachedView {
    std::uint64_t texture_id;
    std::shared_ptr<platform::VideoView> view;
  };

  void build_processor(std::uint32_t input_width, std::uint32_t input_height);
  void release_processor();
  void drop_vanished_textures();

  std::shared_ptr<platform::VideoDevice> video_;
  std::shared_ptr<platform::VideoProcessorEnumerator> enumerator_;
  std::shared_ptr<platform::VideoProcessor> processor_;
  platform::TexturePtr output_texture_;
  std::shared_ptr<platform::VideoView> output_view_;
  std::uint32_t input_width_ = 0;
  std::uint32_t input_height_ = 0;
  std::uint32_t output_width_;
  std::uint32_t output_height_;
  std::uint32_t fps_;
  std::vector<CachedView> input_views_;
};

}  // namespace pelko::encoder
