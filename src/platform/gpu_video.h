#pragma once
// The video processor of a graphics device: colour conversion and scaling of a BGRA texture
// into an NV12 texture in one blit, with the objects the processor works through (an
// enumerator describing the content, the processor, input and output views). Every call can
// be made to fail for tests, and creations are counted so caching rules can be checked.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/gpu.h"

namespace pelko::platform {

struct VideoProcessorContent {
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t input_fps = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t output_fps = 0;
};

class VideoProcessorEnumerator {
 public:
  explicit VideoProcessorEnumerator(const VideoProcessorContent& content) : content_(content) {}
  const VideoProcessorContent& content() const { return content_; }

 private:
  VideoProcessorContent content_;
};

class VideoProcessor;

// A view of one texture as processor input or output; it keeps the texture alive.
class VideoView {
 public:
  explicit VideoView(TexturePtr texture) : texture_(std::move(texture)) {}
  const TexturePtr& texture() const { return texture_; }

 private:
  TexturePtr texture_;
};

enum class VideoCall {
  ImmediateContext,
  ResourceCast,
  QueryVideoDevice,
  QueryVideoContext,
  CreateEnumerator,
  CreateProcessor,
  CreateInputView,
  CreateOutputView,
  Blt,
  Count,
};

struct VideoCounters {
  std::uint64_t enumerators = 0;
  std::uint64_t processors = 0;
  std::uint64_t input_views = 0;
  std::uint64_t output_views = 0;
  std::uint64_t blts = 0;
};

// The video interfaces of one device. `of` gives every caller the same object for a device
// while someone holds it, so a test can set switches on the object a converter uses.
class VideoDevice {
 public:
  static std::shared_ptr<VideoDevice> of(const DevicePtr& device);
  explicit VideoDevice(DevicePtr device) : device_(std::move(device)) {}

  const DevicePtr& device() const { return device_; }

  // The device's immediate context, and the video interfaces of the device and of that
  // context; GpuError when missing.
  void query_immediate_context();
  void query_video_device();
  void query_video_context();
  // The texture as a plain resource, as views and blits take it; GpuError when it is not one.
  void query_resource(const TexturePtr& texture);

  // Each throws GpuError on failure; a null result is a success without an object.
  std::shared_ptr<VideoProcessorEnumerator> create_enumerator(const VideoProcessorContent& content);
  std::shared_ptr<VideoProcessor> create_processor(const VideoProcessorEnumerator& enumerator, std::uint32_t rate_index);
  std::shared_ptr<VideoView> create_input_view(const TexturePtr& texture, const VideoProcessorEnumerator& enumerator);
  std::shared_ptr<VideoView> create_output_view(const TexturePtr& texture, const VideoProcessorEnumerator& enumerator);
  // Converts and scales the whole input into the whole output, under the device lock when the
  // device is multithread protected.
  void blt(VideoProcessor& processor, const VideoView& output, const VideoView& input);

  VideoCounters counters() const;

  // Test switches: a call fails with `error` (its next `times` calls, or always when 0), or
  // succeeds without its object.
  void fail(VideoCall call, const GpuError& error, int times = 0);
  void return_null(VideoCall call, bool on);
  void reset_switches();

 private:
  struct Switch {
    std::optional<GpuError> error;
    int times = 0;
    bool null = false;
  };
  void check(VideoCall call);
  bool null_result(VideoCall call);

  DevicePtr device_;
  mutable std::mutex mutex_;
  Switch switches_[static_cast<std::size_t>(VideoCall::Count)];
  VideoCounters counters_;
};

}  // namespace pelko::platform
