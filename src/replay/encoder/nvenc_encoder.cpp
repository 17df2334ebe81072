/*
 * Encodes Direct3D 11 textures to H.264 through NVIDIA's NVENC runtime, which is loaded at run
 * time. Opening goes from library to function table to session to initialized encoder to output
 * buffer, and each step needs the one before. A frame is then registered if its texture is new,
 * mapped, encoded and read back within one call, so a single output buffer serves the whole
 * session. The SPS and PPS seen last are remembered and attached to outgoing packets.
 * Reconfiguring changes size, rate and bitrate inside the same session.
 */
#include "replay/encoder/nvenc_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/gpu_native.h"
#include "replay/engine_parts.h"
#include "replay/replay_error.h"

namespace pelko::encoder {

using namespace platform::nvenc;
using replay::ReplayError;

namespace {

constexpr std::size_t kMaxRegistrations = 8;
// Bytes offered to the runtime for the SPS and PPS together.
constexpr std::uint32_t kSequenceBufferSize = 1024;

[[noreturn]] void init_failed(const std::string& text) { throw ReplayError::encoder_init_failed(text); }
[[noreturn]] void encode_failed(const std::string& text) { throw ReplayError::encode_failed(text); }

}  // namespace

// The object exists before the first step that can fail, so a throw at any point runs the
// destructor, which releases whatever had been acquired by then.
std::unique_ptr<NvencEncoder> NvencEncoder::open(const platform::DevicePtr& device, const core::ReplayConfig& config,
                                                 platform::LibraryLoader& loader) {
  std::unique_ptr<NvencEncoder> self(new NvencEncoder());
  auto loaded = loader.load(kNvencLibraryName);
  if (!loaded.library) init_failed(fmt::format("{} unavailable: {}", kNvencLibraryName, loaded.error));
  self->library_ = std::move(loaded.library);

  std::string error;
  auto max_version_fn =
      self->library_->function<PNVENCODEAPIGETMAXSUPPORTEDVERSION>("NvEncodeAPIGetMaxSupportedVersion", &error);
  if (max_version_fn == nullptr) init_failed("NvEncodeAPIGetMaxSupportedVersion missing: " + error);
  // The driver's highest version is kept only to be quoted if creating the function table fails.
  std::uint32_t max_version = 0;
  if (NVENCSTATUS status = max_version_fn(&max_version); status != NV_ENC_SUCCESS)
    init_failed(fmt::format("NvEncodeAPIGetMaxSupportedVersion failed: status={}", status));

  auto create_instance = self->library_->function<PNVENCODEAPICREATEINSTANCE>("NvEncodeAPICreateInstance", &error);
  if (create_instance == nullptr) init_failed("NvEncodeAPICreateInstance missing: " + error);
  self->functions_ = {};
  // NVENC structs carry a version that the runtime checks, so it has to be filled in before the
  // call; the same holds for the structs below.
  self->functions_.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  if (NVENCSTATUS status = create_instance(&self->functions_); status != NV_ENC_SUCCESS)
    init_failed(fmt::format("NvEncodeAPICreateInstance failed (driver max=0x{:x}): status={}", max_version, status));

  if (self->functions_.nvEncOpenEncodeSessionEx == nullptr) init_failed("nvEncOpenEncodeSessionEx missing");
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS session{};
  session.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  session.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
  session.device = device.get();
  session.apiVersion = NVENCAPI_VERSION;
  void* encoder = nullptr;
  NVENCSTATUS status = self->functions_.nvEncOpenEncodeSessionEx(&session, &encoder);
  if (status != NV_ENC_SUCCESS || encoder == nullptr)
    init_failed(fmt::format("nvEncOpenEncodeSessionEx failed: status={}", status));
  self->encoder_ = encoder;

  // No captured frame is at hand yet, so Native opens at 1920 × 1080; encode_captured_frame
  // reconfigures when the first frame calls for another size.
  EncodeSize size = encode_size(config.resolution);
  self->width_ = size.width;
  self->height_ = size.height;
  self->fps_ = replay::frames_per_second(config.framerate);
  // The setting is in megabits and NVENC takes bits per second: 20 becomes 20,000,000.
  self->bitrate_ = config.bitrate_mbps * 1'000'000;
  self->initialize();

  if (self->functions_.nvEncCreateBitstreamBuffer == nullptr) init_failed("nvEncCreateBitstreamBuffer missing");
  NV_ENC_CREATE_BITSTREAM_BUFFER buffer{};
  buffer.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  status = self->functions_.nvEncCreateBitstreamBuffer(self->encoder_, &buffer);
  if (status != NV_ENC_SUCCESS || buffer.bitstreamBuffer == nullptr)
    init_failed(fmt::format("nvEncCreateBitstreamBuffer failed ({}): {}", status, self->status_text()));
  self->bitstream_ = buffer.bitstreamBuffer;

  // Comes after initialize because the parameter sets describe an initialized encoder. With them
  // known here, even the first packet can carry headers.
  self->refresh_sequence_params();
  return self;
}

// Registrations and the output buffer belong to the session, so they go before it is destroyed.
// The null checks cover an open that stopped halfway, when the table or the handles may still be
// empty.
NvencEncoder::~NvencEncoder() {
  unregister_all();
  if (bitstream_ != nullptr && functions_.nvEncDestroyBitstreamBuffer != nullptr)
    functions_.nvEncDestroyBitstreamBuffer(encoder_, bitstream_);
  if (encoder_ != nullptr && functions_.nvEncDestroyEncoder != nullptr) functions_.nvEncDestroyEncoder(encoder_);
  // library_ goes last, as a member.
}

// Describes the session's most recent error, so it has to be called before any further NVENC call
// that could replace the text.
std::string NvencEncoder::status_text() const {
  if (functions_.nvEncGetLastErrorString != nullptr) {
    const char* text = functions_.nvEncGetLastErrorString(encoder_);
    if (text != nullptr && *text != '\0') return text;
  }
  return "unknown NVENC error";
}

// Starts from the fastest preset, P1, tuned for ultra low latency, and overrides what the replay
// needs. The returned params point at the caller's config, which must therefore stay alive until
// the runtime call that takes them has returned.
NV_ENC_INITIALIZE_PARAMS NvencEncoder::build_configuration(std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t fps, std::uint32_t bitrate,
                                                           NV_ENC_CONFIG& config) {
  if (functions_.nvEncGetEncodePresetConfigEx == nullptr) init_failed("nvEncGetEncodePresetConfigEx missing");
  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  NVENCSTATUS status = functions_.nvEncGetEncodePresetConfigEx(encoder_, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P1_GUID,
                                                               NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY, &preset);
  if (status != NV_ENC_SUCCESS)
    init_failed(fmt::format("nvEncGetEncodePresetConfigEx failed ({}): {}", status, status_text()));

  config = preset.presetCfg;
  config.version = NV_ENC_CONFIG_VER;
  config.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID;
  // One second of frames per group, the same length as gop_length in the worker's state: at 60
  // fps, 60 frames.
  config.gopLength = fps;
  // An interval of 1 means no B-frames, so frames come out in the order they went in and none
  // waits for a later one.
  config.frameIntervalP = 1;
  config.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  config.rcParams.version = NV_ENC_RC_PARAMS_VER;
  // Constant bitrate, with average and maximum equal. The buffer holds half a second of stream: at
  // 20,000,000 bits per second, 10,000,000 bits.
  config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  config.rcParams.averageBitRate = bitrate;
  config.rcParams.maxBitRate = bitrate;
  config.rcParams.vbvBufferSize = bitrate / 2;
  config.rcParams.vbvInitialDelay = bitrate / 2;
  // Together with a lookahead of 0 this keeps the encoder from holding frames back, which encode
  // relies on when it reads the output right after submitting.
  config.rcParams.zeroReorderDelay = 1;
  config.rcParams.lookaheadDepth = 0;
  config.encodeCodecConfig.h264Config.hierarchicalPFrames = 1;
  config.encodeCodecConfig.h264Config.hierarchicalBFrames = 0;
  config.encodeCodecConfig.h264Config.idrPeriod = fps;

  NV_ENC_INITIALIZE_PARAMS params{};
  params.version = NV_ENC_INITIALIZE_PARAMS_VER;
  params.encodeGUID = NV_ENC_CODEC_H264_GUID;
  params.presetGUID = NV_ENC_PRESET_P1_GUID;
  params.encodeWidth = params.darWidth = width;
  params.encodeHeight = params.darHeight = height;
  params.frameRateNum = fps;
  params.frameRateDen = 1;
  // Synchronous mode: no completion events are used, and encode gets its result by locking the
  // output buffer.
  params.enableEncodeAsync = 0;
  // The runtime chooses the picture types itself; encode only steps in by forcing an IDR frame.
  params.enablePTD = 1;
  params.encodeConfig = &config;
  // The ceiling for later reconfiguring, fixed when the session is initialized. It equals the
  // largest size encode_size gives for Native, so a growing capture needs no new session.
  params.maxEncodeWidth = 3840;
  params.maxEncodeHeight = 2160;
  params.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  return params;
}

void NvencEncoder::initialize() {
  NV_ENC_CONFIG config{};
  NV_ENC_INITIALIZE_PARAMS params = build_configuration(width_, height_, fps_, bitrate_, config);
  if (functions_.nvEncInitializeEncoder == nullptr) init_failed("nvEncInitializeEncoder missing");
  if (NVENCSTATUS status = functions_.nvEncInitializeEncoder(encoder_, &params); status != NV_ENC_SUCCESS)
    init_failed(fmt::format("nvEncInitializeEncoder failed ({}): {}", status, status_text()));
}

// Best effort: each early return leaves sps_ and pps_ as they were. Keyframes also ask for the
// sets in their output, so encode can pick them up from there.
void NvencEncoder::refresh_sequence_params() {
  if (functions_.nvEncGetSequenceParams == nullptr) return;
  std::array<std::uint8_t, kSequenceBufferSize> buffer{};
  std::uint32_t size = 0;
  NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
  payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
  payload.inBufferSize = kSequenceBufferSize;
  payload.spsppsBuffer = buffer.data();
  payload.outSPSPPSPayloadSize = &size;
  if (functions_.nvEncGetSequenceParams(encoder_, &payload) != NV_ENC_SUCCESS) return;
  // An empty payload or a size beyond the buffer is ignored, so the span below stays within the
  // array.
  if (size == 0 || size > kSequenceBufferSize) return;
  remember_parameter_sets(replay::parse_annex_b(std::span<const std::uint8_t>(buffer.data(), size)));
}

// A set missing from the unit does not erase the stored one, since ordinary frames between
// keyframes usually carry neither.
void NvencEncoder::remember_parameter_sets(const replay::ParsedAccessUnit& unit) {
  if (unit.sps) sps_ = unit.sps;
  if (unit.pps) pps_ = unit.pps;
}

// Entries leave the list even when the runtime has no unregister function. Iterators from first
// onwards are invalid afterwards.
void NvencEncoder::unregister(std::vector<Registration>::iterator first, std::vector<Registration>::iterator last) {
  if (functions_.nvEncUnregisterResource != nullptr) {
    for (auto it = first; it != last; ++it) functions_.nvEncUnregisterResource(encoder_, it->handle);
  }
  registrations_.erase(first, last);
}

void NvencEncoder::unregister_all() { unregister(registrations_.begin(), registrations_.end()); }

void NvencEncoder::drop_vanished_textures() {
  // Moves live entries to the front in their old order and expired ones to the tail, where they
  // can be cut off as one range: live A, gone B, live C becomes A, C, B, and only B is
  // unregistered. The list holds weak references, so it does not keep a texture alive itself.
  auto vanished = std::stable_partition(registrations_.begin(), registrations_.end(),
                                        [](const Registration& r) { return !r.texture.expired(); });
  unregister(vanished, registrations_.end());
}

std::optional<replay::EncodedPacket> NvencEncoder::encode_bgra(const platform::TexturePtr& texture,
                                                               std::uint64_t pts_us, std::uint32_t duration_us,
                                                               bool keyframe) {
  // NVENC names this format by its 32-bit word, alpha highest; in little-endian memory the bytes
  // lie as B, G, R, A, which is the BGRA layout.
  return encode(texture, NV_ENC_BUFFER_FORMAT_ARGB, pts_us, duration_us, keyframe);
}

std::optional<replay::EncodedPacket> NvencEncoder::encode_nv12(const platform::TexturePtr& texture,
                                                               std::uint64_t pts_us, std::uint32_t duration_us,
                                                               bool keyframe) {
  return encode(texture, NV_ENC_BUFFER_FORMAT_NV12, pts_us, duration_us, keyframe);
}

// Both public encode methods end up here. The order is fixed: register, map, encode, lock, parse,
// unlock, unmap. Once the resource is mapped, each explicit failure path unmaps it before
// throwing.
std::optional<replay::EncodedPacket> NvencEncoder::encode(const platform::TexturePtr& texture,
                                                          NV_ENC_BUFFER_FORMAT format, std::uint64_t pts_us,
                                                          std::uint32_t duration_us, bool keyframe) {
  // Textures that are gone (a rebuilt capture pool or converter target) are unregistered
  // first, so the runtime never holds a registration for freed memory.
  drop_vanished_textures();
  // The format is part of the key because a registration is made for one buffer format.
  auto found = std::find_if(registrations_.begin(), registrations_.end(), [&](const Registration& r) {
    return r.texture_id == texture->id() && r.format == format;
  });
  if (found == registrations_.end()) {
    // A full list is emptied, not trimmed: a ninth entry leaves only itself, and the other
    // textures register again when they next appear. Nothing is mapped at this point, so all
    // entries can go.
    if (registrations_.size() >= kMaxRegistrations) unregister_all();
    if (functions_.nvEncRegisterResource == nullptr) encode_failed("nvEncRegisterResource missing");
    platform::NativeTexture native = platform::native_texture(*texture);
    NV_ENC_REGISTER_RESOURCE request{};
    request.version = NV_ENC_REGISTER_RESOURCE_VER;
    request.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    request.width = width_;
    request.height = height_;
    request.pitch = 0;
    request.subResourceIndex = 0;
    request.resourceToRegister = &native;
    request.bufferFormat = format;
    request.bufferUsage = NV_ENC_INPUT_IMAGE;
    NVENCSTATUS status = functions_.nvEncRegisterResource(encoder_, &request);
    if (status != NV_ENC_SUCCESS || request.registeredResource == nullptr)
      encode_failed(fmt::format("nvEncRegisterResource failed ({}): {}", status, status_text()));
    registrations_.push_back({texture->id(), texture, format, request.registeredResource});
    found = registrations_.end() - 1;
  }
  void* registered = found->handle;

  // All entry points are checked before mapping, so a missing one cannot leave the resource
  // mapped.
  if (functions_.nvEncMapInputResource == nullptr) encode_failed("nvEncMapInputResource missing");
  if (functions_.nvEncUnmapInputResource == nullptr) encode_failed("nvEncUnmapInputResource missing");
  if (functions_.nvEncEncodePicture == nullptr) encode_failed("nvEncEncodePicture missing");
  if (functions_.nvEncLockBitstream == nullptr) encode_failed("nvEncLockBitstream missing");
  if (functions_.nvEncUnlockBitstream == nullptr) encode_failed("nvEncUnlockBitstream missing");

  NV_ENC_MAP_INPUT_RESOURCE map{};
  map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  map.registeredResource = registered;
  NVENCSTATUS status = functions_.nvEncMapInputResource(encoder_, &map);
  if (status != NV_ENC_SUCCESS || map.mappedResource == nullptr)
    encode_failed(fmt::format("nvEncMapInputResource failed ({}): {}", status, status_text()));

  NV_ENC_PIC_PARAMS picture{};
  picture.version = NV_ENC_PIC_PARAMS_VER;
  picture.inputWidth = width_;
  picture.inputHeight = height_;
  picture.inputPitch = 0;
  // A requested keyframe carries its SPS and PPS in the stream, which lets the parser below find
  // them and decoding start there.
  picture.encodePicFlags = keyframe ? (NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) : 0;
  // Counts on across reconfigurations, and also when the submission below fails.
  picture.frameIdx = frame_index_++;
  picture.inputTimeStamp = pts_us;
  picture.inputDuration = duration_us;
  picture.inputBuffer = map.mappedResource;
  picture.outputBitstream = bitstream_;
  picture.bufferFmt = format;
  picture.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  status = functions_.nvEncEncodePicture(encoder_, &picture);
  if (status != NV_ENC_SUCCESS) {
    // The text is fetched first because the unmap call could replace the last error. Unmapping
    // then leaves the registration free to be used or dropped later.
    std::string text = status_text();
    functions_.nvEncUnmapInputResource(encoder_, map.mappedResource);
    encode_failed(fmt::format("nvEncEncodePicture failed ({}): {}", status, text));
  }

  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = bitstream_;
  // With no do-not-wait flag set, this blocks until the frame's output is ready, so the call
  // returns this frame's packet and not an earlier one's.
  status = functions_.nvEncLockBitstream(encoder_, &lock);
  if (status != NV_ENC_SUCCESS) {
    std::string text = status_text();
    functions_.nvEncUnmapInputResource(encoder_, map.mappedResource);
    encode_failed(fmt::format("nvEncLockBitstream failed ({}): {}", status, text));
  }
  std::span<const std::uint8_t> output;
  if (lock.bitstreamBufferPtr != nullptr)
    output = {static_cast<const std::uint8_t*>(lock.bitstreamBufferPtr), lock.bitstreamSizeInBytes};
  // The span points into the runtime's locked memory, so parsing has to happen before the unlock
  // below.
  replay::ParsedAccessUnit unit = replay::parse_annex_b(output);
  // Either source is enough: the type the runtime reports or what the parser found in the stream.
  bool is_keyframe = lock.pictureType == NV_ENC_PIC_TYPE_IDR || unit.keyframe;
  remember_parameter_sets(unit);
  std::optional<replay::CodecHeaders> headers;
  // Headers go with each packet once both sets are known, not only with keyframes. The casts keep
  // the full value, as 3840 and 2160 fit in 16 bits.
  if (sps_ && pps_)
    headers = replay::CodecHeaders{*sps_, *pps_, static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_)};
  functions_.nvEncUnlockBitstream(encoder_, bitstream_);
  functions_.nvEncUnmapInputResource(encoder_, map.mappedResource);

  // Checked only after unlocking and unmapping, so a frame without output leaves nothing held.
  // Parameter sets found in it have already been remembered.
  if (replay::byte_size(unit.data) == 0) return std::nullopt;
  return replay::EncodedPacket{std::move(headers), {std::move(unit.data), pts_us, duration_us, is_keyframe}};
}

// The new values stay in locals until the runtime accepts them, so a failure leaves the members
// describing the settings still in force. resize in the worker relies on this when it puts the
// converter back.
void NvencEncoder::reconfigure(const core::ReplayConfig& config, std::uint32_t width, std::uint32_t height) {
  if (functions_.nvEncReconfigureEncoder == nullptr) init_failed("nvEncReconfigureEncoder missing");
  std::uint32_t fps = replay::frames_per_second(config.framerate);
  std::uint32_t bitrate = config.bitrate_mbps * 1'000'000;
  NV_ENC_CONFIG encode_config{};
  NV_ENC_RECONFIGURE_PARAMS params{};
  params.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  params.reInitEncodeParams = build_configuration(width, height, fps, bitrate, encode_config);
  // The encoder starts afresh with an IDR frame, so nothing after the change refers to pictures
  // from before it. This matches the worker, which sets frame_counter back to 0 and clears the
  // ring.
  params.resetEncoder = 1;
  params.forceIDR = 1;
  if (NVENCSTATUS status = functions_.nvEncReconfigureEncoder(encoder_, &params); status != NV_ENC_SUCCESS)
    init_failed(fmt::format("nvEncReconfigureEncoder failed ({}): {}", status, status_text()));
  // Registrations were made with the old width and height, so a new size makes them unusable. A
  // change of bitrate or rate alone keeps them.
  if (width != width_ || height != height_) unregister_all();
  width_ = width;
  height_ = height;
  fps_ = fps;
  bitrate_ = bitrate;
  // The SPS carries the picture size, so the stored sets must be read again after the change.
  refresh_sequence_params();
}

}  // namespace pelko::encoder
