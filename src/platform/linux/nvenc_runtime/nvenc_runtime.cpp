// The NVENC runtime stand-in: the two exports and the function list of nvenc_api.h,
// encoding on the CPU with libx264. Sessions, registrations, mapped inputs and bitstream
// buffers are handles checked on every call, so a misuse by the caller is an error status
// with a last-error text, never a crash. Output is synchronous: a picture's bitstream is
// ready when nvEncEncodePicture returns.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu_native.h"
#include "platform/linux/h264_standin/fault_plan.h"
#include "platform/linux/h264_standin/x264_encoder.h"
#include "platform/linux/nv12_convert/nv12_convert.h"
#include "platform/nvenc_api.h"

// The loader looks these functions up by plain name, so they need C linkage, and default
// visibility keeps them exported even when the library is built with hidden symbols. Everything
// else sits in the anonymous namespace and is reached through the function list.
#define RUNTIME_EXPORT extern "C" __attribute__((visibility("default")))

using namespace pelko::platform::nvenc;
using pelko::platform::NativeTexture;
using pelko::platform::PixelFormat;
using pelko::platform::standin::fault_plan;

namespace {

// One registered input texture. Its address serves both as the registered handle and, while mapped
// is true, as the mapped handle, so map and unmap only flip the flag and no second object exists.
struct Registration {
  // A copy of the caller's texture description taken at registration; encode_picture reads size,
  // pitch and planes from here and not from the caller's structure.
  NativeTexture texture;
  NV_ENC_BUFFER_FORMAT format;
  bool mapped = false;
};

// The latest picture written to one output buffer. encode_picture fills it and lock_bitstream
// hands out a pointer into data, so nothing may replace data while the caller is still reading it.
struct Bitstream {
  std::vector<std::uint8_t> data;
  NV_ENC_PIC_TYPE picture_type = NV_ENC_PIC_TYPE_P;
  std::uint64_t timestamp = 0;
};

// State behind one encoder handle. The registrations and bitstreams maps own their objects and are
// keyed by the object's own address, so a handle from the caller is only compared with keys and is
// never dereferenced until it has been found.
struct Session {
  void* device = nullptr;
  std::string last_error;
  std::unique_ptr<pelko::platform::standin::X264Encoder> encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool force_idr = false;  // set by a reconfiguration that asks for one
  std::map<Registration*, std::unique_ptr<Registration>> registrations;
  std::map<Bitstream*, std::unique_ptr<Bitstream>> bitstreams;
  // Built on the first ARGB picture and dropped by start_encoder, because a converter fits one
  // picture size only. A session fed with NV12 never creates it.
  std::unique_ptr<pelko::platform::Nv12Scaler> argb_converter;
  std::vector<std::uint8_t> nv12;  // ARGB input converted for the encoder
  pelko::platform::standin::H264Output output;
};

// Live sessions; a handle not in here is refused.
std::mutex sessions_mutex;
std::map<Session*, std::unique_ptr<Session>> sessions;

// Turns the caller's handle into a live session, or null for one that was never opened or is
// already destroyed. The lock covers the lookup alone, not the work done with the result, so a
// session must not be destroyed while another call on it is still running.
Session* find_session(void* encoder) {
  std::lock_guard guard(sessions_mutex);
  auto found = sessions.find(static_cast<Session*>(encoder));
  return found == sessions.end() ? nullptr : found->second.get();
}

// Stores the text for last_error_string and passes the status through, so callers can write return
// fail(...). Successful calls do not clear the text; it stays until the next failure replaces it.
NVENCSTATUS fail(Session& session, NVENCSTATUS status, std::string text) {
  session.last_error = std::move(text);
  return status;
}

// A failure the test build was told to show for this call, if any.
std::optional<NVENCSTATUS> injected(Session* session, const char* call) {
  // Calls made before a session exists pass null here: the status is still returned, but there is
  // nowhere to keep a text.
  auto code = fault_plan().failure(call);
  if (code && session != nullptr) session->last_error = std::string("injected failure of ") + call;
  return code;
}

// Declares the local variable session that CHECK_VERSION and INJECT rely on, so it must come
// first. These macros can return from the enclosing function and some expand to several
// statements, so they belong directly in the function body and not under an unbraced if.
#define CHECK_SESSION(encoder)                                \
  Session* session = find_session(encoder);                   \
  if (session == nullptr) return NV_ENC_ERR_INVALID_DEVICE;

// The null test has to precede the version test, which reads through the pointer. Both failures
// leave a text in the session.
#define CHECK_VERSION(structure, expected)                                                        \
  if ((structure) == nullptr) return fail(*session, NV_ENC_ERR_INVALID_PTR, "null parameter");    \
  if ((structure)->version != (expected))                                                         \
    return fail(*session, NV_ENC_ERR_INVALID_VERSION, "structure version not supported");

// Placed after the argument checks in the entry points, so a call with bad arguments reports its
// own error rather than the injected one. The calls that release something (destroy, unregister,
// unmap, unlock) do not use it.
#define INJECT(call) \
  if (auto code = injected(session, call)) return *code;

// A starting point that read_settings does not accept as it stands: the caller must choose CBR or
// VBR, a bit rate and a finite IDR period first. Both version fields are filled in because
// read_settings checks both when the configuration comes back.
NV_ENC_CONFIG preset_config() {
  NV_ENC_CONFIG config{};
  config.version = NV_ENC_CONFIG_VER;
  config.gopLength = 0xffffffff;  // infinite, the low-latency default
  config.frameIntervalP = 1;
  config.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  config.rcParams.version = NV_ENC_RC_PARAMS_VER;
  config.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
  config.encodeCodecConfig.h264Config.idrPeriod = 0xffffffff;
  return config;
}

// The encoder settings an initialization asks for, or a status and text.
NVENCSTATUS read_settings(Session& session, const NV_ENC_INITIALIZE_PARAMS& params,
                          pelko::platform::standin::H264Settings& settings) {
  // Shared by initialize_encoder and reconfigure_encoder, so both accept exactly the same
  // parameters. The settings are written only after the last check, which means a refused request
  // leaves them as they were.
  if (params.version != NV_ENC_INITIALIZE_PARAMS_VER)
    return fail(session, NV_ENC_ERR_INVALID_VERSION, "initialize params version not supported");
  if (!(params.encodeGUID == NV_ENC_CODEC_H264_GUID) || !(params.presetGUID == NV_ENC_PRESET_P1_GUID))
    return fail(session, NV_ENC_ERR_INVALID_PARAM, "only H.264 with preset P1 is supported");
  const NV_ENC_CONFIG* config = params.encodeConfig;
  if (config == nullptr) return fail(session, NV_ENC_ERR_INVALID_PTR, "no encode config");
  // The rate control block carries a version of its own inside the configuration, and each of the
  // two must match.
  if (config->version != NV_ENC_CONFIG_VER || config->rcParams.version != NV_ENC_RC_PARAMS_VER)
    return fail(session, NV_ENC_ERR_INVALID_VERSION, "config version not supported");
  if (!(config->profileGUID == NV_ENC_H264_PROFILE_HIGH_GUID))
    return fail(session, NV_ENC_ERR_UNSUPPORTED_PARAM, "only the High profile is supported");
  // Without B frames pictures come out in the order they went in, which lets encode_picture pair
  // each input with one output buffer.
  if (config->frameIntervalP != 1 || config->encodeCodecConfig.h264Config.hierarchicalBFrames != 0)
    return fail(session, NV_ENC_ERR_UNSUPPORTED_PARAM, "B frames are not supported");
  // Asynchronous mode is refused because the bitstream is already complete when encode_picture
  // returns. Picture type decision must be on since the encoder chooses between IDR and P here;
  // the caller can only ask for an IDR picture.
  if (params.enableEncodeAsync != 0 || params.enablePTD != 1)
    return fail(session, NV_ENC_ERR_UNSUPPORTED_PARAM, "only synchronous encoding with picture type decision");
  const NV_ENC_RC_PARAMS& rc = config->rcParams;
  if (rc.rateControlMode != NV_ENC_PARAMS_RC_CBR && rc.rateControlMode != NV_ENC_PARAMS_RC_VBR)
    return fail(session, NV_ENC_ERR_UNSUPPORTED_PARAM, "only CBR and VBR rate control");
  // NV12 holds one chroma pair for every 2x2 block of pixels, so odd sides cannot be represented.
  // The size must also fit the declared maximum, itself at most 4096: 1920x1080 with a maximum of
  // 1920x1080 passes, while 1920x1081 is refused.
  if (params.encodeWidth == 0 || params.encodeHeight == 0 || params.encodeWidth % 2 || params.encodeHeight % 2 ||
      params.encodeWidth > params.maxEncodeWidth || params.encodeHeight > params.maxEncodeHeight ||
      params.maxEncodeWidth > 4096 || params.maxEncodeHeight > 4096)
    return fail(session, NV_ENC_ERR_INVALID_PARAM, "unsupported encode size");
  // The zero tests come first so that the division is defined. The last test refuses rates below
  // one picture per second, such as 1/2, which would become 0 in whole numbers.
  if (params.frameRateNum == 0 || params.frameRateDen == 0 || params.frameRateNum / params.frameRateDen == 0)
    return fail(session, NV_ENC_ERR_INVALID_PARAM, "unsupported frame rate");
  // Zero and 0xffffffff both count as no period given, and the GOP length then takes over:
  // idrPeriod 0xffffffff with gopLength 120 gives 120. When both are unset or infinite the request
  // is refused, since the encoder settings need a finite period.
  std::uint32_t idr_period = config->encodeCodecConfig.h264Config.idrPeriod;
  if (idr_period == 0 || idr_period == 0xffffffff) idr_period = config->gopLength;
  if (idr_period == 0 || idr_period == 0xffffffff) return fail(session, NV_ENC_ERR_INVALID_PARAM, "no IDR period");
  if (rc.averageBitRate == 0) return fail(session, NV_ENC_ERR_INVALID_PARAM, "no bit rate");
  settings.width = params.encodeWidth;
  settings.height = params.encodeHeight;
  // The fraction is dropped: 60000/1001 becomes 59 and 30000/1001 becomes 29.
  settings.fps = params.frameRateNum / params.frameRateDen;
  settings.bitrate = rc.averageBitRate;
  // With CBR the peak equals the average and maxBitRate is ignored; with VBR the caller's
  // maxBitRate is passed on unchanged.
  settings.max_bitrate = rc.rateControlMode == NV_ENC_PARAMS_RC_CBR ? rc.averageBitRate : rc.maxBitRate;
  settings.vbv_size = rc.vbvBufferSize;
  settings.idr_period = idr_period;
  return NV_ENC_SUCCESS;
}

// Opens the new encoder before touching the session, so when that fails during a reconfiguration
// the old encoder, its size and its converter all stay in use.
NVENCSTATUS start_encoder(Session& session, const pelko::platform::standin::H264Settings& settings) {
  std::string error;
  auto encoder = pelko::platform::standin::X264Encoder::open(settings, &error);
  if (!encoder) return fail(session, NV_ENC_ERR_GENERIC, error);
  session.encoder = std::move(encoder);
  session.width = settings.width;
  session.height = settings.height;
  // The size may have changed, so the next ARGB picture must build a new converter and resize the
  // nv12 buffer with it.
  session.argb_converter.reset();
  return NV_ENC_SUCCESS;
}

// Creates a session without an encoder; initialize_encoder supplies that later. Failures here
// return a bare status, because there is no session yet to hold an error text.
NVENCSTATUS open_session(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
  if (params == nullptr || encoder == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (params->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER || params->apiVersion != NVENCAPI_VERSION)
    return NV_ENC_ERR_INVALID_VERSION;
  if (params->deviceType != NV_ENC_DEVICE_TYPE_DIRECTX || params->device == nullptr) return NV_ENC_ERR_INVALID_DEVICE;
  if (auto code = injected(nullptr, "nvEncOpenEncodeSessionEx")) return *code;
  // Test hook for a call that reports success yet hands back a null handle, so the caller's own
  // check of the result can be exercised. The other uses of null() below do the same for their
  // handles.
  if (fault_plan().null("nvEncOpenEncodeSessionEx")) {
    *encoder = nullptr;
    return NV_ENC_SUCCESS;
  }
  auto session = std::make_unique<Session>();
  session->device = params->device;
  std::lock_guard guard(sessions_mutex);
  *encoder = session.get();
  // session.get() is read while the arguments are evaluated, and std::move is only a cast, so the
  // key is the real address: ownership moves inside emplace, after both arguments exist. The same
  // pattern is used for bitstreams and registrations.
  sessions.emplace(session.get(), std::move(session));
  return NV_ENC_SUCCESS;
}

NVENCSTATUS get_preset_config(void* encoder, NvGuid codec, NvGuid preset, NV_ENC_TUNING_INFO tuning,
                              NV_ENC_PRESET_CONFIG* config) {
  CHECK_SESSION(encoder);
  CHECK_VERSION(config, NV_ENC_PRESET_CONFIG_VER);
  // The nested configuration is an input as well as an output: the caller must set its version
  // before the call, and the whole structure is then overwritten.
  if (config->presetCfg.version != NV_ENC_CONFIG_VER)
    return fail(*session, NV_ENC_ERR_INVALID_VERSION, "config version not supported");
  INJECT("nvEncGetEncodePresetConfigEx");
  if (!(codec == NV_ENC_CODEC_H264_GUID) || !(preset == NV_ENC_PRESET_P1_GUID) ||
      tuning == NV_ENC_TUNING_INFO_UNDEFINED)
    return fail(*session, NV_ENC_ERR_INVALID_PARAM, "unsupported codec, preset or tuning");
  config->presetCfg = preset_config();
  return NV_ENC_SUCCESS;
}

// Only the null test is done here, as read_settings checks the version itself. An injected failure
// therefore comes before a version error in this call.
NVENCSTATUS initialize_encoder(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
  CHECK_SESSION(encoder);
  if (params == nullptr) return fail(*session, NV_ENC_ERR_INVALID_PTR, "null parameter");
  INJECT("nvEncInitializeEncoder");
  // A session is initialized once; later changes go through reconfigure_encoder, which replaces
  // the encoder while keeping registrations and bitstream buffers.
  if (session->encoder) return fail(*session, NV_ENC_ERR_GENERIC, "encoder already initialized");
  pelko::platform::standin::H264Settings settings;
  if (auto status = read_settings(*session, *params, settings); status != NV_ENC_SUCCESS) return status;
  return start_encoder(*session, settings);
}

// The session owns the new buffer until destroy_bitstream_buffer or the end of the session. It
// starts empty, so locking it before any picture was encoded gives size 0 and a null pointer.
NVENCSTATUS create_bitstream_buffer(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
  CHECK_SESSION(encoder);
  CHECK_VERSION(params, NV_ENC_CREATE_BITSTREAM_BUFFER_VER);
  INJECT("nvEncCreateBitstreamBuffer");
  if (!session->encoder) return fail(*session, NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialized");
  if (fault_plan().null("nvEncCreateBitstreamBuffer")) {
    params->bitstreamBuffer = nullptr;
    return NV_ENC_SUCCESS;
  }
  auto buffer = std::make_unique<Bitstream>();
  params->bitstreamBuffer = buffer.get();
  session->bitstreams.emplace(buffer.get(), std::move(buffer));
  return NV_ENC_SUCCESS;
}

// Erasing the map entry frees the data too, so a pointer obtained from lock_bitstream must not be
// used after this.
NVENCSTATUS destroy_bitstream_buffer(void* encoder, void* buffer) {
  CHECK_SESSION(encoder);
  if (session->bitstreams.erase(static_cast<Bitstream*>(buffer)) == 0)
    return fail(*session, NV_ENC_ERR_INVALID_PARAM, "unknown bitstream buffer");
  return NV_ENC_SUCCESS;
}

NVENCSTATUS get_sequence_params(void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD* payload) {
  CHECK_SESSION(encoder);
  CHECK_VERSION(payload, NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER);
  INJECT("nvEncGetSequenceParams");
  if (!session->encoder) return fail(*session, NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialized");
  if (payload->spsppsBuffer == nullptr || payload->outSPSPPSPayloadSize == nullptr)
    return fail(*session, NV_ENC_ERR_INVALID_PTR, "null buffer");
  const auto& headers = session->encoder->sequence_headers();
  // Test hook for a success without any header bytes. It sits before the size check, so it works
  // whatever buffer size the caller passes.
  if (fault_plan().empty("nvEncGetSequenceParams")) {
    *payload->outSPSPPSPayloadSize = 0;
    return NV_ENC_SUCCESS;
  }
  // Nothing is written when the buffer is too small, and outSPSPPSPayloadSize keeps its old value;
  // the needed size is not reported.
  if (headers.size() > payload->inBufferSize) return fail(*session, NV_ENC_ERR_INVALID_PARAM, "buffer too small");
  std::copy(headers.begin(), headers.end(), static_cast<std::uint8_t*>(payload->spsppsBuffer));
  *payload->outSPSPPSPayloadSize = static_cast<std::uint32_t>(headers.size());
  return NV_ENC_SUCCESS;
}

NVENCSTATUS register_resource(void* encoder, NV_ENC_REGISTER_RESOURCE* params) {
  CHECK_SESSION(encoder);
  CHECK_VERSION(params, NV_ENC_REGISTER_RESOURCE_VER);
  INJECT("nvEncRegisterResource");
  if (params->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX || params->bufferUsage != NV_ENC_INPUT_IMAGE ||
      params->subResourceIndex != 0)
    return fail(*session, NV_ENC_ERR_INVALID_PARAM, "unsupported resource");
  const auto* texture = static_cast<const NativeTexture*>(params->resourceToRegister);
  if (texture == nullptr) return fail(*session, NV_ENC_ERR_INVALID_PTR, "no resource");
  // The API's ARGB format is paired with a Bgra8 texture, since it names a 32-bit word whose bytes
  // lie in memory as B, G, R, A. A mismatch must be caught here, because encode_picture picks its
  // path from the registered format alone.
  bool format_matches =
      (params->bufferFormat == NV_ENC_BUFFER_FORMAT_ARGB && texture->format == static_cast<std::uint32_t>(PixelFormat::Bgra8)) ||
      (params->bufferFormat == NV_ENC_BUFFER_FORMAT_NV12 && texture->format == static_cast<std::uint32_t>(PixelFormat::Nv12));
  if (!format_matches) return fail(*session, NV_ENC_ERR_INVALID_PARAM, "buffer format does not match the texture");
  if (texture->width != params->width || texture->height != params->height)
    return fail(*session, NV_ENC_ERR_INVALID_PARAM, "resource size does not match the texture");
  if (fault_plan().null("nvEncRegisterResource")) {
    params->registeredResource = nullptr;
    return NV_ENC_SUCCESS;
  }
  // mapped keeps its default of false, so a fresh registration cannot be encoded before
  // map_input_resource.
  auto registration = std::make_unique<Registration>(Registration{*texture, params->bufferFormat});
  params->registeredResource = registration.get();
  session->registrations.emplace(registration.get(), std::move(registration));
  return NV_ENC_SUCCESS;
}

// Takes any registered handle, mapped or not. The mapped handle is the same pointer, so it stops
// being valid at the same moment.
NVENCSTATUS unregister_resource(void* encoder, void* registered) {
  CHECK_SESSION(encoder);
  if (session->registrations.erase(static_cast<Registration*>(registered)) == 0)
    return fail(*session, NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "resource not registered");
  return NV_ENC_SUCCESS;
}

// Serves registered and mapped handles alike. Callers that need a mapped one must test the flag
// themselves, as unmap_input_resource and encode_picture do.
Registration* find_registration(Session& session, void* handle) {
  auto found = session.registrations.find(static_cast<Registration*>(handle));
  return found == session.registrations.end() ? nullptr : found->second.get();
}

NVENCSTATUS map_input_resource(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* params) {
  CHECK_SESSION(encoder);
  CHECK_VERSION(params, NV_ENC_MAP_INPUT_RESOURCE_VER);
  INJECT("nvEncMapInputResource");
  Registration* registration = find_registration(*session, params->registeredResource);
  if (registration == nullptr) return fail(*session, NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "resource not registered");
  if (fault_plan().null("nvEncMapInputResource")) {
    params->mappedResource = nullptr;
    return NV_ENC_SUCCESS;
  }
  // A flag and not a count: mapping twice succeeds and returns the same handle, and a single unmap
  // ends both.
  registration->mapped = true;
  params->mappedResource = registration;
  params->mappedBufferFmt = registration->format;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS unmap_input_resource(void* encoder, void* mapped) {
  CHECK_SESSION(encoder);
  Registration* registration = find_registration(*session, mapped);
  if (registration == nullptr || !registration->mapped)
    return fail(*session, NV_ENC_ERR_RESOURCE_NOT_MAPPED, "resource not mapped");
  registration->mapped = false;
  return NV_ENC_SUCCESS;
}

// Checks every handle and size first, converts ARGB input to NV12, encodes, and only then changes
// the output buffer. A picture that fails thus leaves the buffer's earlier contents in place.
NVENCSTATUS encode_picture(void* encoder, NV_ENC_PIC_PARAMS* params) {
  CHECK_SESSION(encoder);
  CHECK_VERSION(params, NV_ENC_PIC_PARAMS_VER);
  INJECT("nvEncEncodePicture");
  if (!session->encoder) return fail(*session, NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialized");
  Registration* input = find_registration(*session, params->inputBuffer);
  if (input == nullptr || !input->mapped) return fail(*session, NV_ENC_ERR_RESOURCE_NOT_MAPPED, "input not mapped");
  auto bitstream = session->bitstreams.find(static_cast<Bitstream*>(params->outputBitstream));
  if (bitstream == session->bitstreams.end()) return fail(*session, NV_ENC_ERR_INVALID_PARAM, "unknown bitstream buffer");
  // The size given in the call and the size of the texture must both equal the current encode
  // size. After a reconfiguration to another size, textures registered at the old size are refused
  // and new ones must be registered.
  if (params->inputWidth != session->width || params->inputHeight != session->height ||
      input->texture.width != session->width || input->texture.height != session->height)
    return fail(*session, NV_ENC_ERR_INVALID_PARAM, "input size differs from the encode size");
  if (params->bufferFmt != input->format || params->pictureStruct != NV_ENC_PIC_STRUCT_FRAME)
    return fail(*session, NV_ENC_ERR_INVALID_PARAM, "unsupported input format or picture structure");

  const NativeTexture& texture = input->texture;
  // Both NV12 planes share one pitch, because a chroma row has half as many U, V pairs of two
  // bytes each and so is as long as a luma row. For ARGB input this value is replaced below.
  pelko::platform::standin::Nv12Input picture{texture.planes[0], texture.pitch, texture.planes[1], texture.pitch};
  if (input->format == NV_ENC_BUFFER_FORMAT_ARGB) {
    std::uint32_t w = session->width, h = session->height;
    std::uint8_t* luma = nullptr;
    std::uint8_t* chroma = nullptr;
    try {
      if (!session->argb_converter) {
        session->argb_converter = std::make_unique<pelko::platform::Nv12Scaler>(w, h, w, h);
        // Luma takes w * h bytes and chroma half of that. For 1280x720 this is 921,600 + 460,800 =
        // 1,382,400 bytes, with chroma starting at offset 921,600. The product is computed in
        // size_t.
        session->nv12.resize(std::size_t{w} * h * 3 / 2);
      }
      luma = session->nv12.data();
      chroma = luma + std::size_t{w} * h;
      session->argb_converter->convert({texture.planes[0], texture.pitch, w, h}, {luma, w, chroma, w, w, h});
    } catch (const std::exception& e) {
      // Exceptions from the converter or an allocation become an error status here, because the
      // caller reached this function through a C interface and cannot catch them.
      return fail(*session, NV_ENC_ERR_GENERIC, e.what());
    }
    picture = {luma, w, chroma, w};
  }
  // Either the flag on this picture or a pending request from reconfigure_encoder is enough.
  bool force_idr = (params->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0 || session->force_idr;
  std::string error;
  if (!session->encoder->encode(picture, static_cast<std::int64_t>(params->inputTimeStamp), force_idr,
                                session->output, &error))
    return fail(*session, NV_ENC_ERR_GENERIC, error);
  // Cleared only after a successful encode, so a failed picture does not lose the pending request.
  session->force_idr = false;
  Bitstream& out = *bitstream->second;
  // Swapping avoids copying the picture: the buffer takes the new bytes, and its old storage goes
  // back to session->output.
  out.data.swap(session->output.annex_b);
  out.picture_type = session->output.idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
  out.timestamp = params->inputTimeStamp;
  // The picture has still been encoded, so the encoder's state moves on as usual and only the
  // delivered bytes are missing.
  if (fault_plan().empty("nvEncEncodePicture")) out.data.clear();
  return NV_ENC_SUCCESS;
}

// Copies nothing: the caller gets a pointer straight into the buffer's data and must finish
// reading before encoding into the same buffer again or destroying it.
NVENCSTATUS lock_bitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* params) {
  CHECK_SESSION(encoder);
  CHECK_VERSION(params, NV_ENC_LOCK_BITSTREAM_VER);
  INJECT("nvEncLockBitstream");
  auto bitstream = session->bitstreams.find(static_cast<Bitstream*>(params->outputBitstream));
  if (bitstream == session->bitstreams.end()) return fail(*session, NV_ENC_ERR_INVALID_PARAM, "unknown bitstream buffer");
  Bitstream& out = *bitstream->second;
  params->bitstreamSizeInBytes = static_cast<std::uint32_t>(out.data.size());
  params->bitstreamBufferPtr = out.data.empty() ? nullptr : out.data.data();
  params->pictureType = out.picture_type;
  params->outputTimeStamp = out.timestamp;
  return NV_ENC_SUCCESS;
}

// No lock state is kept, so this only checks that the buffer exists and succeeds even when it was
// never locked.
NVENCSTATUS unlock_bitstream(void* encoder, void* buffer) {
  CHECK_SESSION(encoder);
  if (session->bitstreams.count(static_cast<Bitstream*>(buffer)) == 0)
    return fail(*session, NV_ENC_ERR_INVALID_PARAM, "unknown bitstream buffer");
  return NV_ENC_SUCCESS;
}

// Replaces the encoder with one opened from the full new parameters, even when only the bit rate
// differs. Registrations, mappings and bitstream buffers survive.
NVENCSTATUS reconfigure_encoder(void* encoder, NV_ENC_RECONFIGURE_PARAMS* params) {
  CHECK_SESSION(encoder);
  CHECK_VERSION(params, NV_ENC_RECONFIGURE_PARAMS_VER);
  INJECT("nvEncReconfigureEncoder");
  if (!session->encoder) return fail(*session, NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialized");
  pelko::platform::standin::H264Settings settings;
  if (auto status = read_settings(*session, params->reInitEncodeParams, settings); status != NV_ENC_SUCCESS)
    return status;
  if (auto status = start_encoder(*session, settings); status != NV_ENC_SUCCESS) return status;
  // Set only once the new encoder is in place, and held until the next picture that encodes
  // successfully. A refused reconfiguration leaves an earlier request as it was.
  session->force_idr = params->resetEncoder != 0 || params->forceIDR != 0;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS destroy_encoder(void* encoder) {
  // Declared outside the locked block so that the session, with its encoder and buffers, is torn
  // down after the mutex is released and does not hold up lookups for other sessions.
  std::unique_ptr<Session> session;
  {
    std::lock_guard guard(sessions_mutex);
    auto found = sessions.find(static_cast<Session*>(encoder));
    if (found == sessions.end()) return NV_ENC_ERR_INVALID_DEVICE;
    session = std::move(found->second);
    sessions.erase(found);
  }
  return NV_ENC_SUCCESS;
}

// The pointer refers to the session's own string, so it holds only until the next failing call on
// the session or its destruction. An unknown handle gives null.
const char* last_error_string(void* encoder) {
  Session* session = find_session(encoder);
  return session == nullptr ? nullptr : session->last_error.c_str();
}

// The fault plan can replace the number through maxver to imitate an older driver;
// NvEncodeAPICreateInstance reads the same value, so the two exports agree.
std::uint32_t max_supported_version() {
  return static_cast<std::uint32_t>(fault_plan().value("maxver").value_or(NVENCAPI_MAX_VERSION_12_0));
}

}  // namespace

RUNTIME_EXPORT NVENCSTATUS NvEncodeAPIGetMaxSupportedVersion(std::uint32_t* version) {
  if (version == nullptr) return NV_ENC_ERR_INVALID_PTR;
  if (auto code = injected(nullptr, "NvEncodeAPIGetMaxSupportedVersion")) return *code;
  *version = max_supported_version();
  return NV_ENC_SUCCESS;
}

RUNTIME_EXPORT NVENCSTATUS NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  if (list == nullptr) return NV_ENC_ERR_INVALID_PTR;
  // A list version newer than the runtime's API is refused, as an older driver does.
  if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER || max_supported_version() < NVENCAPI_MAX_VERSION_12_0)
    return NV_ENC_ERR_INVALID_VERSION;
  if (auto code = injected(nullptr, "NvEncodeAPICreateInstance")) return *code;
  // A function the plan lists as missing becomes a null pointer of the same type, so the test of
  // each entry in the caller can be exercised. This is decided once, when the list is filled; a
  // later change of plan does not alter lists already handed out.
  auto entry = [](const char* name, auto function) {
    return fault_plan().missing(name) ? decltype(function){} : function;
  };
  list->nvEncOpenEncodeSessionEx = entry("nvEncOpenEncodeSessionEx", &open_session);
  list->nvEncGetEncodePresetConfigEx = entry("nvEncGetEncodePresetConfigEx", &get_preset_config);
  list->nvEncInitializeEncoder = entry("nvEncInitializeEncoder", &initialize_encoder);
  list->nvEncCreateBitstreamBuffer = entry("nvEncCreateBitstreamBuffer", &create_bitstream_buffer);
  list->nvEncDestroyBitstreamBuffer = entry("nvEncDestroyBitstreamBuffer", &destroy_bitstream_buffer);
  list->nvEncGetSequenceParams = entry("nvEncGetSequenceParams", &get_sequence_params);
  list->nvEncRegisterResource = entry("nvEncRegisterResource", &register_resource);
  list->nvEncUnregisterResource = entry("nvEncUnregisterResource", &unregister_resource);
  list->nvEncMapInputResource = entry("nvEncMapInputResource", &map_input_resource);
  list->nvEncUnmapInputResource = entry("nvEncUnmapInputResource", &unmap_input_resource);
  list->nvEncEncodePicture = entry("nvEncEncodePicture", &encode_picture);
  list->nvEncLockBitstream = entry("nvEncLockBitstream", &lock_bitstream);
  list->nvEncUnlockBitstream = entry("nvEncUnlockBitstream", &unlock_bitstream);
  list->nvEncReconfigureEncoder = entry("nvEncReconfigureEncoder", &reconfigure_encoder);
  list->nvEncDestroyEncoder = entry("nvEncDestroyEncoder", &destroy_encoder);
  list->nvEncGetLastErrorString = entry("nvEncGetLastErrorString", &last_error_string);
  return NV_ENC_SUCCESS;
}

#ifdef PELKO_RUNTIME_FAULTS
// Test build only: replaces the fault plan; 0 on success, -1 when the text is not understood.
RUNTIME_EXPORT int PelkoRuntimeFaults(const char* spec) {
  // A plan that cannot be parsed is signalled by an exception, which must not cross the C
  // interface and so becomes -1.
  try {
    fault_plan().set(spec == nullptr ? "" : spec);
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}
#endif
