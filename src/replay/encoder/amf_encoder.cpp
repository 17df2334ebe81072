/*
 * Drives AMD's AMF runtime to turn NV12 textures into H.264 packets. Opening loads the library,
 * creates a context on the given device and a component on that context, then sets the properties
 * and initialises it. Each encode submits one texture and asks once for output, so a call may
 * yield nothing. The parameter sets seen in the stream and the settings in force are kept between
 * calls, the first to describe packets and the second to undo a failed reconfiguration.
 */
#include "replay/encoder/amf_encoder.h"

#include <fmt/format.h>

#include <utility>

#include "platform/gpu_native.h"
#include "replay/engine_parts.h"
#include "replay/replay_error.h"

namespace pelko::encoder {

using namespace platform::amf;
using replay::ReplayError;

namespace {

[[noreturn]] void init_failed(const std::string& text) { throw ReplayError::encoder_init_failed(text); }
[[noreturn]] void encode_failed(const std::string& text) { throw ReplayError::encode_failed(text); }

// SubmitInput and QueryOutput succeed on OK and on "nothing yet".
bool accepted(AMF_RESULT result) { return result == AMF_OK || result == AMF_NO_OUTPUT_YET; }

}  // namespace

std::unique_ptr<AmfEncoder> AmfEncoder::open(const platform::DevicePtr& device, const core::ReplayConfig& config,
                                             platform::LibraryLoader& loader) {
  // `self` is declared before the AMF references and takes the library first, so if a later step
  // throws, those references are released while the library is still loaded.
  std::unique_ptr<AmfEncoder> self(new AmfEncoder());
  auto loaded = loader.load(kAmfLibraryName);
  if (!loaded.library) init_failed(fmt::format("{} unavailable: {}", kAmfLibraryName, loaded.error));
  self->library_ = std::move(loaded.library);

  std::string error;
  auto init = self->library_->function<AMFInit_Fn>(kAmfInitName, &error);
  if (init == nullptr) init_failed("AMFInit missing: " + error);
  AMFFactory* factory = nullptr;
  AMF_RESULT result = init(AMF_FULL_VERSION_1_4_33, &factory);
  if (result != AMF_OK || factory == nullptr) init_failed(fmt::format("AMFInit failed with code {}", result));

  AMFContext* context = nullptr;
  result = factory->CreateContext(&context);
  // Wrapped before the result is checked, so an object handed over along with a failure code is
  // still released.
  AmfRef<AMFContext> context_ref(context);
  if (result != AMF_OK || context == nullptr) init_failed(fmt::format("AMFFactory::CreateContext failed: {}", result));
  if (result = context->InitDX11(device.get(), AMF_DX11_0); result != AMF_OK)
    init_failed(fmt::format("AMFContext::InitDX11 failed: {}", result));

  AMFComponent* component = nullptr;
  result = factory->CreateComponent(context, kAvcEncoderComponent, &component);
  AmfRef<AMFComponent> component_ref(component);
  if (result != AMF_OK || component == nullptr) {
    // The context is not yet in `self`, so the destructor would not terminate it; this path has to
    // do so itself.
    context->Terminate();
    init_failed(fmt::format("AMFFactory::CreateComponent(VCE_AVC) failed: {}", result));
  }
  self->context_ = std::move(context_ref);
  self->component_ = std::move(component_ref);

  EncodeSize size = encode_size(config.resolution);
  self->width_ = size.width;
  self->height_ = size.height;
  self->fps_ = replay::frames_per_second(config.framerate);
  // Megabits to bits per second: 20 becomes 20,000,000.
  self->bitrate_ = config.bitrate_mbps * 1'000'000;
  self->apply_properties(self->width_, self->height_, self->fps_, self->bitrate_, false);
  return self;
}

// The component was created on the context, so it is shut down and released first. Either may be
// empty when opening failed part way.
AmfEncoder::~AmfEncoder() {
  if (component_) component_->Terminate();
  component_.reset();
  if (context_) context_->Terminate();
  context_.reset();
  // library_ goes last, as a member.
}

// Peak and target bitrate are equal, which leaves no room for bursts above the target. The IDR
// period and header spacing are counted in frames, so passing fps makes both one second: 60 at 60
// frames per second. The first refused property throws, leaving those before it set.
void AmfEncoder::set_properties(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) {
  const std::pair<const char*, AMFVariant> properties[] = {
      {"Usage", AMFVariant::of_int64(1)},  // ultra low latency
      {"FrameSize", AMFVariant::of_size(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height))},
      {"FrameRate", AMFVariant::of_rate(fps, 1)},
      {"RateControlMethod", AMFVariant::of_int64(2)},  // peak-constrained VBR
      {"TargetBitrate", AMFVariant::of_int64(bitrate)},
      {"PeakBitrate", AMFVariant::of_int64(bitrate)},
      {"IDRPeriod", AMFVariant::of_int64(fps)},
      {"BPicturesPattern", AMFVariant::of_int64(0)},
      {"HeaderInsertionSpacing", AMFVariant::of_int64(fps)},
      {"LowLatencyInternal", AMFVariant::of_bool(true)},
  };
  for (const auto& [name, value] : properties) {
    if (AMF_RESULT result = component_->SetProperty(name, value); result != AMF_OK)
      init_failed(fmt::format("AMF SetProperty('{}') failed: {}", name, result));
  }
}

void AmfEncoder::apply_properties(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                                  bool reinit) {
  set_properties(width, height, fps, bitrate);
  // Properties must be in place before this call. ReInit takes only the new size; the NV12 format
  // given to Init stays.
  AMF_RESULT result = reinit ? component_->ReInit(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height))
                             : component_->Init(AMF_SURFACE_NV12, static_cast<std::int32_t>(width),
                                                static_cast<std::int32_t>(height));
  if (result != AMF_OK) init_failed(fmt::format("AMFComponent::Init/ReInit failed: {}", result));
}

// Throws on every call; supports_bgra_input() tells callers to convert to NV12 first.
std::optional<replay::EncodedPacket> AmfEncoder::encode_bgra(const platform::TexturePtr&, std::uint64_t,
                                                             std::uint32_t, bool) {
  encode_failed("Direct BGRA unsupported");
}

std::optional<replay::EncodedPacket> AmfEncoder::encode_nv12(const platform::TexturePtr& texture,
                                                             std::uint64_t pts_us, std::uint32_t duration_us,
                                                             bool keyframe) {
  platform::NativeTexture native = platform::native_texture(*texture);
  AMFSurface* surface = nullptr;
  AMF_RESULT result = context_->CreateSurfaceFromDX11Native(&native, &surface, nullptr);
  AmfRef<AMFSurface> surface_ref(surface);
  if (result != AMF_OK || surface == nullptr)
    encode_failed(fmt::format("AMF CreateSurfaceFromDX11Native failed: {}", result));
  // The forced type is set on this surface alone, so later frames return to the regular IDR
  // period.
  if (keyframe) surface->SetProperty(kForcePictureType, AMFVariant::of_int64(AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR));
  result = component_->SubmitInput(surface);
  // Our reference is no longer needed once the surface is submitted, and goes before the result is
  // checked.
  surface_ref.reset();
  if (!accepted(result)) encode_failed(fmt::format("AMF SubmitInput failed: {}", result));

  AMFData* data = nullptr;
  result = component_->QueryOutput(&data);
  AmfRef<AMFData> output(data);
  // Missing data returns nullopt whatever the result code says; the code is examined only when
  // data came.
  if (!output) return std::nullopt;
  if (!accepted(result)) encode_failed(fmt::format("AMF QueryOutput failed: {}", result));
  std::span<const std::uint8_t> bytes;
  if (AMFBuffer* buffer = output->AsBuffer(); buffer != nullptr && buffer->GetNative() != nullptr)
    bytes = {static_cast<const std::uint8_t*>(buffer->GetNative()), buffer->GetSize()};
  replay::ParsedAccessUnit unit = replay::parse_annex_b(bytes);
  // The parsed unit is still used after this release, so it must own its bytes and not point into
  // the AMF buffer.
  output.reset();

  // The sets arrive only in some access units, so the latest of each is remembered. Once both are
  // known, every packet carries headers, including those whose own unit has none.
  if (unit.sps) sps_ = unit.sps;
  if (unit.pps) pps_ = unit.pps;
  std::optional<replay::CodecHeaders> headers;
  if (sps_ && pps_)
    headers = replay::CodecHeaders{*sps_, *pps_, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_)};
  // Reached too when the output had no readable buffer, since `bytes` is then empty. The parameter
  // sets above are kept even if no picture data came with them.
  if (replay::byte_size(unit.data) == 0) return std::nullopt;
  // The packet takes this call's times even when the output is an earlier input's.
  return replay::EncodedPacket{std::move(headers), {std::move(unit.data), pts_us, duration_us, unit.keyframe}};
}

// The size, rate and bitrate members change only after the component has accepted the new values,
// so on failure they still hold the old ones for the rollback.
void AmfEncoder::reconfigure(const core::ReplayConfig& config, std::uint32_t width, std::uint32_t height) {
  std::uint32_t fps = replay::frames_per_second(config.framerate);
  std::uint32_t bitrate = config.bitrate_mbps * 1'000'000;
  try {
    apply_properties(width, height, fps, bitrate, true);
  } catch (const ReplayError&) {
    // Properties set before the failure would otherwise wait in the component for the next
    // ReInit; put back the ones in force (best effort: the component may refuse them too).
    try {
      set_properties(width_, height_, fps_, bitrate_);
    } catch (const ReplayError&) {
    }
    // The inner handler has ended by now, so this rethrows the first failure, not one from the
    // rollback.
    throw;
  }
  width_ = width;
  height_ = height;
  fps_ = fps;
  bitrate_ = bitrate;
}

}  // namespace pelko::encoder
