/*
 * Makes video devices, processors and views, and scales a BGRA texture into an NV12 one through
 * Nv12Scaler. A caller obtains the shared VideoDevice for a device, creates an enumerator from a
 * content description, then a processor and an input and an output view that fit it, and passes
 * these to blt(). Calls named by a VideoCall first go through check(), so an error set with fail()
 * comes before any other outcome. The switches and counters are shared between threads and guarded
 * by mutex_, which is taken for short stretches and not held during a conversion.
 */
#include "platform/gpu_video.h"

#include <map>
#include <stdexcept>

#include "platform/linux/nv12_convert/nv12_convert.h"

namespace pelko::platform {

// Holds its own copy of the content description next to a scaler built for the same sizes, so
// blt() can compare textures with exactly what the scaler expects.
class VideoProcessor {
 public:
  explicit VideoProcessor(const VideoProcessorContent& content)
      : content_(content),
        scaler_(content.input_width, content.input_height, content.output_width, content.output_height) {}
  const VideoProcessorContent& content() const { return content_; }
  Nv12Scaler& scaler() { return scaler_; }

 private:
  VideoProcessorContent content_;
  Nv12Scaler scaler_;
};

namespace {

// Thrown by blt() when the conversion itself fails, as opposed to a bad argument.
constexpr std::uint32_t kErrorFail = 0x80004005;

// The result subscripts switches_ without a bounds check, so a new VideoCall value needs an entry
// there.
std::size_t index(VideoCall call) { return static_cast<std::size_t>(call); }

}  // namespace

// Callers with the same Device share one VideoDevice, and with it the switches and counters, for
// as long as somebody holds it. The map keeps only weak references, so it does not prolong that
// life; after the last holder lets go, the next call builds a new one with fresh state.
std::shared_ptr<VideoDevice> VideoDevice::of(const DevicePtr& device) {
  static std::mutex mutex;
  static std::map<Device*, std::weak_ptr<VideoDevice>> known;
  std::lock_guard guard(mutex);
  // Expired entries are swept on every call. Otherwise the map would grow with each device ever
  // seen, and the weak references would keep the memory of ended objects allocated.
  for (auto it = known.begin(); it != known.end();) it = it->second.expired() ? known.erase(it) : std::next(it);
  auto& slot = known[device.get()];
  auto video = slot.lock();
  if (!video) {
    video = std::make_shared<VideoDevice>(device);
    slot = video;
  }
  return video;
}

// Throws the error set for this call, if there is one. With times = 2 the first two checks throw,
// the second also clears the error, and the third passes. With times at 0 or below the countdown
// is skipped and the error stays until it is replaced or reset.
void VideoDevice::check(VideoCall call) {
  std::lock_guard guard(mutex_);
  Switch& s = switches_[index(call)];
  if (!s.error) return;
  // Copied before the reset below, which destroys the stored error.
  GpuError error = *s.error;
  if (s.times > 0 && --s.times == 0) s.error.reset();
  throw error;
}

// Unlike an error, this switch is not used up by being read; it holds until return_null() or
// reset_switches() changes it.
bool VideoDevice::null_result(VideoCall call) {
  std::lock_guard guard(mutex_);
  return switches_[index(call)].null;
}

void VideoDevice::query_immediate_context() { check(VideoCall::ImmediateContext); }
void VideoDevice::query_video_device() { check(VideoCall::QueryVideoDevice); }
void VideoDevice::query_video_context() { check(VideoCall::QueryVideoContext); }

void VideoDevice::query_resource(const TexturePtr& texture) {
  check(VideoCall::ResourceCast);
  if (!texture) throw GpuError(kErrorNoInterface, "No such interface supported");
}

// The create methods share one order: the set error, the argument check, the null switch, then the
// count. Bad arguments therefore throw even when a null result is switched on, and the counters
// include only calls that got past all three.
std::shared_ptr<VideoProcessorEnumerator> VideoDevice::create_enumerator(const VideoProcessorContent& content) {
  check(VideoCall::CreateEnumerator);
  if (content.input_width == 0 || content.input_height == 0 || content.output_width == 0 ||
      content.output_height == 0 || content.input_fps == 0 || content.output_fps == 0)
    throw GpuError(kErrorInvalidArg, "The parameter is incorrect.");
  if (null_result(VideoCall::CreateEnumerator)) return nullptr;
  std::lock_guard guard(mutex_);
  ++counters_.enumerators;
  return std::make_shared<VideoProcessorEnumerator>(content);
}

std::shared_ptr<VideoProcessor> VideoDevice::create_processor(const VideoProcessorEnumerator& enumerator,
                                                              std::uint32_t rate_index) {
  check(VideoCall::CreateProcessor);
  // Only rate index 0 is accepted.
  if (rate_index != 0) throw GpuError(kErrorInvalidArg, "The parameter is incorrect.");
  if (null_result(VideoCall::CreateProcessor)) return nullptr;
  std::shared_ptr<VideoProcessor> processor;
  try {
    processor = std::make_shared<VideoProcessor>(enumerator.content());
  } catch (const std::runtime_error&) {
    throw GpuError(kErrorInvalidArg, "The parameter is incorrect.");
  }
  std::lock_guard guard(mutex_);
  ++counters_.processors;
  return processor;
}

// For content that goes from 1920x1080 to 1280x720, the input view needs a Bgra8 texture of
// exactly 1920x1080, and create_output_view() an Nv12 texture of exactly 1280x720.
std::shared_ptr<VideoView> VideoDevice::create_input_view(const TexturePtr& texture,
                                                          const VideoProcessorEnumerator& enumerator) {
  check(VideoCall::CreateInputView);
  const auto& content = enumerator.content();
  if (!texture || texture->format() != PixelFormat::Bgra8 || texture->width() != content.input_width ||
      texture->height() != content.input_height)
    throw GpuError(kErrorInvalidArg, "The parameter is incorrect.");
  if (null_result(VideoCall::CreateInputView)) return nullptr;
  std::lock_guard guard(mutex_);
  ++counters_.input_views;
  return std::make_shared<VideoView>(texture);
}

std::shared_ptr<VideoView> VideoDevice::create_output_view(const TexturePtr& texture,
                                                           const VideoProcessorEnumerator& enumerator) {
  check(VideoCall::CreateOutputView);
  const auto& content = enumerator.content();
  if (!texture || texture->format() != PixelFormat::Nv12 || texture->width() != content.output_width ||
      texture->height() != content.output_height)
    throw GpuError(kErrorInvalidArg, "The parameter is incorrect.");
  if (null_result(VideoCall::CreateOutputView)) return nullptr;
  std::lock_guard guard(mutex_);
  ++counters_.output_views;
  return std::make_shared<VideoView>(texture);
}

void VideoDevice::blt(VideoProcessor& processor, const VideoView& output, const VideoView& input) {
  check(VideoCall::Blt);
  const auto& content = processor.content();
  Texture& in = *input.texture();
  Texture& out = *output.texture();
  // The views may have been created with a different enumerator than the processor, so the sizes
  // are compared again here.
  if (in.width() != content.input_width || in.height() != content.input_height ||
      out.width() != content.output_width || out.height() != content.output_height)
    throw GpuError(kErrorInvalidArg, "The parameter is incorrect.");
  // The context is shared with the capture's copies; protection serialises them.
  std::unique_lock<std::recursive_mutex> context;
  if (device_->multithread_protected()) context = device_->lock();
  try {
    processor.scaler().convert({in.plane(0), in.pitch(), in.width(), in.height()},
                               {out.plane(0), out.pitch(), out.plane(1), out.pitch(), out.width(), out.height()});
  } catch (const std::exception&) {
    throw GpuError(kErrorFail, "Unspecified error");
  }
  std::lock_guard guard(mutex_);
  // Reached only after a successful conversion, so failed blits are not counted.
  ++counters_.blts;
}

VideoCounters VideoDevice::counters() const {
  std::lock_guard guard(mutex_);
  return counters_;
}

// Replaces an earlier error and its remaining count for this call; the null switch is left as it
// is.
void VideoDevice::fail(VideoCall call, const GpuError& error, int times) {
  std::lock_guard guard(mutex_);
  switches_[index(call)].error = error;
  switches_[index(call)].times = times;
}

void VideoDevice::return_null(VideoCall call, bool on) {
  std::lock_guard guard(mutex_);
  switches_[index(call)].null = on;
}

// Clears errors and null switches but leaves the counters running.
void VideoDevice::reset_switches() {
  std::lock_guard guard(mutex_);
  for (auto& s : switches_) s = Switch{};
}

}  // namespace pelko::platform
