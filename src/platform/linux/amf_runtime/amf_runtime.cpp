// The AMF runtime stand-in: AMFInit and the objects of amf_api.h, encoding NV12 surfaces on
// the CPU with libx264. A surface wraps a texture without copying; SubmitInput encodes at
// once (so the texture may be rewritten as soon as it returns) and queues the output for
// QueryOutput.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/amf_api.h"
#include "platform/gpu_native.h"
#include "platform/linux/h264_standin/fault_plan.h"
#include "platform/linux/h264_standin/x264_encoder.h"

// C linkage keeps the name unmangled and default visibility keeps it exported, so a program that
// loads the library can look it up by name.
#define RUNTIME_EXPORT extern "C" __attribute__((visibility("default")))

using namespace pelko::platform::amf;
using pelko::platform::NativeTexture;
using pelko::platform::PixelFormat;
using pelko::platform::standin::fault_plan;

namespace {

// AMFInit compares only the upper 32 bits with those of the caller's version.
inline constexpr std::uint64_t kRuntimeVersion = AMF_FULL_VERSION_1_4_33;

// The count starts at one, and that reference belongs to whoever receives the new object, so the
// creating calls do not call Acquire(). Objects must come from new, because the last Release()
// deletes them.
template <class Interface>
class RefCounted : public Interface {
 public:
  long Acquire() override { return ++references_; }
  long Release() override {
    // The result is kept in a local because the member no longer exists after the delete. As the
    // decrement is atomic, just one caller sees zero.
    long left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<long> references_{1};
};

// Owns the bytes of one encoded output. The pointer from GetNative() is valid until the last
// reference is released.
class Buffer final : public RefCounted<AMFBuffer> {
 public:
  explicit Buffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  AMF_RESULT SetProperty(const char*, AMFVariant) override { return AMF_OK; }
  AMFBuffer* AsBuffer() override { return this; }
  void* GetNative() override { return bytes_.empty() ? nullptr : bytes_.data(); }
  size_t GetSize() override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Copies the texture's descriptor but not its pixels, so the texture must stay alive until
// SubmitInput has returned.
class Surface final : public RefCounted<AMFSurface> {
 public:
  explicit Surface(const NativeTexture& texture) : texture_(texture) {}
  AMF_RESULT SetProperty(const char* name, AMFVariant value) override {
    if (name == nullptr) return AMF_INVALID_POINTER;
    // Every name is stored without a check, unlike in Component; only kForcePictureType is read
    // later.
    properties_[name] = value;
    return AMF_OK;
  }
  AMFBuffer* AsBuffer() override { return nullptr; }

  const NativeTexture& texture() const { return texture_; }
  bool idr_forced() const {
    // A missing property, another type or another picture type all leave the choice of picture to
    // the encoder.
    auto found = properties_.find(kForcePictureType);
    return found != properties_.end() && found->second.type == AMF_VARIANT_INT64 &&
           found->second.int64Value == AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR;
  }

 private:
  NativeTexture texture_;
  std::map<std::string, AMFVariant> properties_;
};

// Holds the device that gates the creation of surfaces and components. The pointer is only
// compared with null, never used to reach the device.
class Context final : public RefCounted<AMFContext> {
 public:
  AMF_RESULT SetProperty(const char*, AMFVariant) override { return AMF_OK; }

  AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) override {
    // A planned failure wins over the argument checks below it, so a test gets its code whatever
    // it passes.
    if (auto code = fault_plan().failure("InitDX11")) return *code;
    if (device == nullptr || version != AMF_DX11_0) return AMF_INVALID_ARG;
    device_ = device;
    return AMF_OK;
  }

  AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** surface, void*) override {
    // Checked first because the next line writes through the pointer. From there on, each early
    // return leaves the caller with a null surface.
    if (surface == nullptr) return AMF_INVALID_POINTER;
    *surface = nullptr;
    if (auto code = fault_plan().failure("CreateSurfaceFromDX11Native")) return *code;
    if (device_ == nullptr) return AMF_NOT_INITIALIZED;
    if (texture == nullptr) return AMF_INVALID_POINTER;
    // The cast cannot verify anything: the caller must pass a NativeTexture, whatever the
    // parameter's type suggests.
    const auto* native = static_cast<const NativeTexture*>(texture);
    if (native->format != static_cast<std::uint32_t>(PixelFormat::Nv12)) return AMF_NOT_SUPPORTED;
    // Lets a test see success without an object, so callers have to check the pointer as well as
    // the code.
    if (fault_plan().null("CreateSurfaceFromDX11Native")) return AMF_OK;
    *surface = new Surface(*native);
    return AMF_OK;
  }

  AMF_RESULT Terminate() override {
    // Blocks new surfaces and components, while those already made keep working because they do
    // not consult the device.
    device_ = nullptr;
    return AMF_OK;
  }

  bool initialized() const { return device_ != nullptr; }

 private:
  void* device_ = nullptr;
};

// The encoder properties and the types they take.
const std::map<std::string, AMF_VARIANT_TYPE>& known_properties() {
  // Component::SetProperty admits only these names with these types, which is what lets start()
  // and integer() read a stored value without looking at its type.
  static const std::map<std::string, AMF_VARIANT_TYPE> properties = {
      {"Usage", AMF_VARIANT_INT64},           {"FrameSize", AMF_VARIANT_SIZE},
      {"FrameRate", AMF_VARIANT_RATE},        {"RateControlMethod", AMF_VARIANT_INT64},
      {"TargetBitrate", AMF_VARIANT_INT64},   {"PeakBitrate", AMF_VARIANT_INT64},
      {"IDRPeriod", AMF_VARIANT_INT64},       {"BPicturesPattern", AMF_VARIANT_INT64},
      {"HeaderInsertionSpacing", AMF_VARIANT_INT64}, {"LowLatencyInternal", AMF_VARIANT_BOOL},
  };
  return properties;
}

// Expects a value whose type already matches, since it reads the member that belongs to the name.
bool valid_value(const std::string& name, const AMFVariant& value) {
  if (name == "FrameSize") return value.sizeValue.width > 0 && value.sizeValue.height > 0;
  // A rate below one per second is refused because start() divides in whole numbers: 1/2 would
  // give 0 frames per second, while 30000/1001 gives 29.
  if (name == "FrameRate") return value.rateValue.num > 0 && value.rateValue.den > 0 && value.rateValue.num >= value.rateValue.den;
  // The upper bound also keeps the later conversion to 32 bits from overflowing.
  if (name == "TargetBitrate" || name == "PeakBitrate") return value.int64Value > 0 && value.int64Value <= 1'000'000'000;
  if (name == "Usage" || name == "RateControlMethod") return value.int64Value >= 0 && value.int64Value <= 5;
  if (name == "IDRPeriod" || name == "HeaderInsertionSpacing") return value.int64Value >= 0 && value.int64Value <= 1000;
  return true;
}

class Component;

#ifdef PELKO_RUNTIME_FAULTS
// Test build only: the newest live component, whose properties tests can read back.
std::mutex newest_mutex;
// Does not own the component; newest_mutex guards each access.
Component* newest_component = nullptr;
#endif

// Properties are set first, Init opens the encoder from them, and then each SubmitInput may queue
// an output for QueryOutput. A property changed later takes effect at the next Init or ReInit,
// because only start() reads them.
class Component final : public RefCounted<AMFComponent> {
 public:
  explicit Component(Context* context) : context_(context) {
    // The component's own reference keeps the context alive even if the caller releases it first.
    context_->Acquire();
#ifdef PELKO_RUNTIME_FAULTS
    std::lock_guard lock(newest_mutex);
    newest_component = this;
#endif
  }
  ~Component() override {
    context_->Release();
#ifdef PELKO_RUNTIME_FAULTS
    std::lock_guard lock(newest_mutex);
    // An older component must not clear the entry of a newer one. Waiting for the lock also keeps
    // this object intact while PelkoRuntimeProperty reads it.
    if (newest_component == this) newest_component = nullptr;
#endif
  }

  std::optional<AMFVariant> property(const std::string& name) const {
    auto found = properties_.find(name);
    if (found == properties_.end()) return std::nullopt;
    return found->second;
  }

  AMF_RESULT SetProperty(const char* name, AMFVariant value) override {
    if (name == nullptr) return AMF_INVALID_POINTER;
    // Faults are planned per property, for example under "SetProperty.IDRPeriod".
    if (auto code = fault_plan().failure(std::string("SetProperty.") + name)) return *code;
    auto known = known_properties().find(name);
    if (known == known_properties().end()) return AMF_NOT_FOUND;
    // The type is compared first, so valid_value() never sees a value of the wrong kind.
    if (known->second != value.type || !valid_value(name, value)) return AMF_INVALID_ARG;
    // B pictures would delay output; this encoder never makes them.
    if (std::string(name) == "BPicturesPattern" && value.int64Value != 0) return AMF_NOT_SUPPORTED;
    properties_[name] = value;
    return AMF_OK;
  }

  AMF_RESULT Init(AMF_SURFACE_FORMAT format, std::int32_t width, std::int32_t height) override {
    if (auto code = fault_plan().failure("Init")) return *code;
    // A running encoder is restarted through ReInit; Init works again only after Terminate.
    if (encoder_) return AMF_FAIL;
    if (format != AMF_SURFACE_NV12) return AMF_NOT_SUPPORTED;
    return start(width, height);
  }

  AMF_RESULT ReInit(std::int32_t width, std::int32_t height) override {
    if (auto code = fault_plan().failure("ReInit")) return *code;
    if (!encoder_) return AMF_NOT_INITIALIZED;
    // Opens a new encoder with the current properties, discards waiting outputs and counts frames
    // from 0 again.
    return start(width, height);
  }

  AMF_RESULT SubmitInput(AMFData* input) override {
    if (auto code = fault_plan().failure("SubmitInput")) return *code;
    if (!encoder_) return AMF_NOT_INITIALIZED;
    // Yields null for a null input and for data that is not a Surface, such as a Buffer.
    auto* surface = dynamic_cast<Surface*>(input);
    if (surface == nullptr) return AMF_INVALID_ARG;
    const NativeTexture& texture = surface->texture();
    // The encoder's picture size is fixed when it opens, so textures of a new size need a ReInit
    // first.
    if (texture.width != encoder_->settings().width || texture.height != encoder_->settings().height)
      return AMF_INVALID_ARG;
    // NV12 has a luma plane and a plane of interleaved chroma, and both use the same pitch here.
    pelko::platform::standin::Nv12Input picture{texture.planes[0], texture.pitch, texture.planes[1], texture.pitch};
    std::string error;
    // The frame number advances even when encoding fails, so a number is never given to two
    // pictures.
    if (!encoder_->encode(picture, frames_++, surface->idr_forced(), output_, &error)) return AMF_FAIL;
    // A picture may succeed without producing bytes; then nothing is queued.
    if (!output_.annex_b.empty()) pending_.push_back(std::move(output_.annex_b));
    return AMF_OK;
  }

  AMF_RESULT QueryOutput(AMFData** output) override {
    if (output == nullptr) return AMF_INVALID_POINTER;
    *output = nullptr;
    // Unlike elsewhere, a planned code does not end the call. It replaces the normal code below,
    // so it can arrive together with an output.
    auto code = fault_plan().failure("QueryOutput");
    // A test build may hold outputs back by a number of frames, as a deeper pipeline would.
    auto held = static_cast<std::size_t>(fault_plan().value("delay").value_or(0));
    // With a delay of 2, the first output is released once three are queued; with 0 this is a
    // plain test for an empty queue.
    if (pending_.size() <= held || fault_plan().empty("QueryOutput")) return code.value_or(AMF_NO_OUTPUT_YET);
    *output = new Buffer(std::move(pending_.front()));
    pending_.pop_front();
    return code.value_or(AMF_OK);
  }

  AMF_RESULT Terminate() override {
    // The properties survive, so a following Init starts with the same configuration.
    encoder_.reset();
    pending_.clear();
    return AMF_OK;
  }

 private:
  std::int64_t integer(const char* name, std::int64_t fallback) const {
    auto found = properties_.find(name);
    return found == properties_.end() ? fallback : found->second.int64Value;
  }

  // Shared by Init and ReInit. Sizes must be even because NV12 stores chroma at half resolution:
  // 1920x1080 passes, 1921x1080 does not.
  AMF_RESULT start(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0 || width % 2 || height % 2 || width > 4096 || height > 4096) return AMF_INVALID_ARG;
    // Used when no FrameRate was set. Otherwise the quotient is rounded down, so 60000/1001
    // becomes 59.
    std::uint32_t fps = 30;
    if (auto rate = properties_.find("FrameRate"); rate != properties_.end())
      fps = rate->second.rateValue.num / rate->second.rateValue.den;
    pelko::platform::standin::H264Settings settings;
    settings.width = static_cast<std::uint32_t>(width);
    settings.height = static_cast<std::uint32_t>(height);
    settings.fps = fps;
    settings.bitrate = static_cast<std::uint32_t>(integer("TargetBitrate", 20'000'000));
    // Rate control 2 is peak-constrained VBR; anything else holds the target as the peak.
    settings.max_bitrate = integer("RateControlMethod", 2) == 2
                               ? static_cast<std::uint32_t>(integer("PeakBitrate", settings.bitrate))
                               : settings.bitrate;
    // Without a period there is one IDR picture per second of frames; an explicit 0 is treated the
    // same way below.
    settings.idr_period = static_cast<std::uint32_t>(integer("IDRPeriod", fps));
    if (settings.idr_period == 0) settings.idr_period = fps;
    std::string error;
    // Opened into a local first, so that a failed ReInit leaves the old encoder and its queued
    // outputs in place.
    auto encoder = pelko::platform::standin::X264Encoder::open(settings, &error);
    if (!encoder) return AMF_FAIL;
    encoder_ = std::move(encoder);
    pending_.clear();
    frames_ = 0;
    return AMF_OK;
  }

  // A counted reference, taken in the constructor and given back in the destructor.
  Context* context_;
  std::map<std::string, AMFVariant> properties_;
  std::unique_ptr<pelko::platform::standin::X264Encoder> encoder_;
  pelko::platform::standin::H264Output output_;
  std::deque<std::vector<std::uint8_t>> pending_;
  std::int64_t frames_ = 0;
};

class Factory final : public AMFFactory {
 public:
  AMF_RESULT CreateContext(AMFContext** context) override {
    if (context == nullptr) return AMF_INVALID_POINTER;
    *context = nullptr;
    if (auto code = fault_plan().failure("CreateContext")) return *code;
    if (fault_plan().null("CreateContext")) return AMF_OK;
    *context = new Context();
    return AMF_OK;
  }

  AMF_RESULT CreateComponent(AMFContext* context, const char* id, AMFComponent** component) override {
    if (component == nullptr || context == nullptr || id == nullptr) return AMF_INVALID_POINTER;
    *component = nullptr;
    if (auto code = fault_plan().failure("CreateComponent")) return *code;
    // Refuses a context that was not made by this runtime, whose state could not be read.
    auto* ours = dynamic_cast<Context*>(context);
    if (ours == nullptr) return AMF_INVALID_ARG;
    // InitDX11 must have succeeded before a component can be created.
    if (!ours->initialized()) return AMF_NOT_INITIALIZED;
    if (std::string(id) != kAvcEncoderComponent) return AMF_NOT_SUPPORTED;
    if (fault_plan().null("CreateComponent")) return AMF_OK;
    *component = new Component(ours);
    return AMF_OK;
  }
};

}  // namespace

// Hands each caller the same factory, which is not reference counted and must not be deleted.
RUNTIME_EXPORT AMF_RESULT AMFInit(std::uint64_t version, AMFFactory** factory) {
  if (factory == nullptr) return AMF_INVALID_POINTER;
  *factory = nullptr;
  if (auto code = fault_plan().failure("AMFInit")) return *code;
  // A caller built for a newer interface than this runtime's is refused.
  if ((version >> 32) > (kRuntimeVersion >> 32)) return AMF_WRONG_VERSION;
  if (fault_plan().null("AMFInit")) return AMF_OK;
  static Factory instance;
  *factory = &instance;
  return AMF_OK;
}

#ifdef PELKO_RUNTIME_FAULTS
// Test build only: replaces the fault plan; 0 on success, -1 when the text is not understood.
RUNTIME_EXPORT int PelkoRuntimeFaults(const char* spec) {
  // Exceptions must not leave a function with C linkage that foreign callers use, so they become a
  // return code.
  try {
    fault_plan().set(spec == nullptr ? "" : spec);
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

// Test build only: the value the newest live component holds for a property, as two numbers
// (an integer or a boolean and 0, a size's width and height, a rate's numerator and
// denominator); 0 on success, -1 when there is no such component or property.
RUNTIME_EXPORT int PelkoRuntimeProperty(const char* name, std::int64_t* first, std::int64_t* second) {
  // Held until the return, so the component cannot be destroyed during the read.
  std::lock_guard lock(newest_mutex);
  if (name == nullptr || first == nullptr || second == nullptr || newest_component == nullptr) return -1;
  auto value = newest_component->property(name);
  if (!value) return -1;
  *second = 0;
  // A FrameRate of 30000/1001 comes back as 30000 and 1001, and an IDRPeriod of 60 as 60 and 0.
  switch (value->type) {
    case AMF_VARIANT_BOOL: *first = value->boolValue; break;
    case AMF_VARIANT_INT64: *first = value->int64Value; break;
    case AMF_VARIANT_SIZE: *first = value->sizeValue.width, *second = value->sizeValue.height; break;
    case AMF_VARIANT_RATE: *first = value->rateValue.num, *second = value->rateValue.den; break;
    default: return -1;
  }
  return 0;
}
#endif
