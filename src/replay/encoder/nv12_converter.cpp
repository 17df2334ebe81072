/*
 * Turns captured textures into NV12 textures of the encode size with the Direct3D 11 video
 * processor. The constructor only checks that the device offers the needed interfaces; the
 * processor, its output texture and the output view are built by the first convert call, and again
 * when the input size, output size or rate has changed. A convert then finds or makes an input
 * view for the frame and blits it into the output texture. Graphics errors leave as ReplayError,
 * split into setup failures and failures of a single frame.
 */
#include "replay/encoder/nv12_converter.h"

#include <algorithm>

#include "replay/replay_error.h"

namespace pelko::encoder {

using platform::GpuError;
using replay::ReplayError;

namespace {

constexpr std::size_t kMaxInputViews = 8;

}  // namespace

// Asks for all three interfaces up front, so a device without video support fails while the
// encoder is being opened instead of on the first frame.
Nv12Converter::Nv12Converter(const platform::DevicePtr& device, std::uint32_t width, std::uint32_t height,
                             std::uint32_t fps)
    : output_width_(width), output_height_(height), fps_(fps) {
  auto video = platform::VideoDevice::of(device);
  try {
    video->query_immediate_context();
  } catch (const GpuError& e) {
    throw ReplayError::encoder_init_failed(std::string("GetImmediateContext failed: ") + e.what());
  }
  try {
    video->query_video_device();
  } catch (const GpuError& e) {
    throw ReplayError::encoder_init_failed(std::string("ID3D11VideoDevice unsupported: ") + e.what());
  }
  try {
    video->query_video_context();
  } catch (const GpuError& e) {
    throw ReplayError::encoder_init_failed(std::string("ID3D11VideoContext unsupported: ") + e.what());
  }
  video_ = std::move(video);
}

void Nv12Converter::set_output(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  if (width == output_width_ && height == output_height_ && fps == fps_) return;
  output_width_ = width;
  output_height_ = height;
  fps_ = fps;
  // Nothing is rebuilt here: the empty processor_ makes the next convert build everything for the
  // new output.
  release_processor();
}

// input_width_ and input_height_ keep their old values; convert tests processor_ before it
// compares them.
void Nv12Converter::release_processor() {
  input_views_.clear();
  output_view_.reset();
  output_texture_.reset();
  processor_.reset();
  enumerator_.reset();
}

void Nv12Converter::build_processor(std::uint32_t input_width, std::uint32_t input_height) {
  // Input views are made against an enumerator, so those of the old one must not be used with its
  // successor.
  input_views_.clear();
  auto init_failed = [](const char* what, const std::string& detail) {
    return ReplayError::encoder_init_failed(std::string(what) + detail);
  };
  // Built into locals: on failure the stored objects stay as they were.
  platform::VideoProcessorContent content{input_width, input_height, fps_, output_width_, output_height_, fps_};
  std::shared_ptr<platform::VideoProcessorEnumerator> enumerator;
  try {
    enumerator = video_->create_enumerator(content);
  } catch (const GpuError& e) {
    throw init_failed("CreateVideoProcessorEnumerator: ", e.what());
  }
  // A null result without an exception counts as a failure too, here and for the objects below.
  if (!enumerator) throw init_failed("CreateVideoProcessorEnumerator: ", "");
  std::shared_ptr<platform::VideoProcessor> processor;
  try {
    processor = video_->create_processor(*enumerator, 0);
  } catch (const GpuError& e) {
    throw init_failed("CreateVideoProcessor: ", e.what());
  }
  if (!processor) throw init_failed("CreateVideoProcessor: ", "");
  platform::TexturePtr texture;
  try {
    texture = video_->device()->create_texture({output_width_, output_height_, platform::PixelFormat::Nv12,
                                                platform::TextureUsage::Default,
                                                platform::kBindRenderTarget | platform::kBindShaderResource});
  } catch (const GpuError& e) {
    throw init_failed("CreateTexture2D NV12 failed: ", e.what());
  } catch (const std::invalid_argument& e) {
    throw init_failed("CreateTexture2D NV12 failed: ", e.what());
  }
  if (!texture) throw ReplayError::encoder_init_failed("CreateTexture2D NV12 returned null");
  try {
    video_->query_resource(texture);
  } catch (const GpuError& e) {
    throw init_failed("NV12 ID3D11Resource cast: ", e.what());
  }
  std::shared_ptr<platform::VideoView> output_view;
  try {
    output_view = video_->create_output_view(texture, *enumerator);
  } catch (const GpuError& e) {
    throw init_failed("CreateVideoProcessorOutputView: ", e.what());
  }
  if (!output_view) throw init_failed("CreateVideoProcessorOutputView: ", "");
  // Reached only when every step has succeeded. After a failure the old input size still stands,
  // so the next frame of the new size differs from it in convert and triggers another attempt.
  input_width_ = input_width;
  input_height_ = input_height;
  enumerator_ = std::move(enumerator);
  processor_ = std::move(processor);
  output_texture_ = std::move(texture);
  output_view_ = std::move(output_view);
}

void Nv12Converter::drop_vanished_textures() {
  // The cache holds the only other reference to a texture the capture has let go of.
  std::erase_if(input_views_, [](const CachedView& cached) { return cached.view->texture().use_count() <= 1; });
}

platform::TexturePtr Nv12Converter::convert(const platform::TexturePtr& frame) {
  if (!processor_ || frame->width() != input_width_ || frame->height() != input_height_)
    build_processor(frame->width(), frame->height());
  drop_vanished_textures();
  auto cached = std::find_if(input_views_.begin(), input_views_.end(),
                             [&](const CachedView& c) { return c.texture_id == frame->id(); });
  std::shared_ptr<platform::VideoView> input_view;
  if (cached != input_views_.end()) {
    input_view = cached->view;
  } else {
    try {
      video_->query_resource(frame);
    } catch (const GpuError& e) {
      throw ReplayError::encode_failed(std::string("Input ID3D11Resource cast: ") + e.what());
    }
    try {
      input_view = video_->create_input_view(frame, *enumerator_);
    } catch (const GpuError& e) {
      throw ReplayError::encode_failed(std::string("CreateVideoProcessorInputView: ") + e.what());
    }
    if (!input_view) throw ReplayError::encode_failed("CreateVideoProcessorInputView: ");
    // A full cache is emptied rather than trimmed: with 8 views held, a ninth texture leaves just
    // its own view, and the others are made again when their textures return.
    if (input_views_.size() >= kMaxInputViews) input_views_.clear();
    input_views_.push_back({frame->id(), input_view});
  }
  try {
    video_->blt(*processor_, *output_view_, *input_view);
  } catch (const GpuError& e) {
    throw ReplayError::encode_failed(std::string("VideoProcessorBlt failed: ") + e.what());
  }
  // The same texture comes back until the next rebuild, so an encoder that registers inputs by
  // texture id can reuse its registration.
  return output_texture_;
}

}  // namespace pelko::encoder
