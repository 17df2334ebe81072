/*
 * Declares the binary contract between an encoder client and the runtime library it loads; the
 * GUID comparison is the only function body. A client asks the runtime for its function list,
 * opens a session on a device, and passes the resulting encoder handle to the other calls. Setup
 * reads a preset configuration, initialises the encoder, creates bitstream buffers and registers
 * textures. Each picture is then mapped, encoded, locked for reading, unlocked and unmapped.
 * Resources are given back before the encoder is destroyed.
 */
#pragma once
// The NVENC encode interface (API 12.0) as Pelko uses it: the two exported entry points,
// the function list they fill, the structures those functions take with their version
// constants, and the status codes. Layouts and status numbers are our own; a runtime that
// loads under the driver's name "nvEncodeAPI64.dll" must be built against this header.
// Each structure starts with its version, which the runtime checks before anything else.
#include <cstdint>

namespace pelko::platform::nvenc {

using NVENCSTATUS = int32_t;
// Zero is the only success value, so a caller can test for anything else as failure.
inline constexpr NVENCSTATUS NV_ENC_SUCCESS = 0;
inline constexpr NVENCSTATUS NV_ENC_ERR_INVALID_PTR = 1;
inline constexpr NVENCSTATUS NV_ENC_ERR_INVALID_PARAM = 2;
inline constexpr NVENCSTATUS NV_ENC_ERR_INVALID_VERSION = 3;
inline constexpr NVENCSTATUS NV_ENC_ERR_INVALID_DEVICE = 4;
inline constexpr NVENCSTATUS NV_ENC_ERR_OUT_OF_MEMORY = 5;
inline constexpr NVENCSTATUS NV_ENC_ERR_ENCODER_NOT_INITIALIZED = 6;
inline constexpr NVENCSTATUS NV_ENC_ERR_UNSUPPORTED_PARAM = 7;
inline constexpr NVENCSTATUS NV_ENC_ERR_RESOURCE_NOT_REGISTERED = 8;
inline constexpr NVENCSTATUS NV_ENC_ERR_RESOURCE_NOT_MAPPED = 9;
inline constexpr NVENCSTATUS NV_ENC_ERR_GENERIC = 10;

// The API version a session is opened with; NvEncodeAPIGetMaxSupportedVersion reports the
// runtime's highest as (major << 4) | minor, 0xc0 for 12.0.
inline constexpr uint32_t NVENCAPI_VERSION = 12;
// This packs major and minor together, 12 * 16 + 0 = 192, while NVENCAPI_VERSION is the bare 12.
// The two forms must not be compared with each other; this one is for checking the runtime's
// reported maximum.
inline constexpr uint32_t NVENCAPI_MAX_VERSION_12_0 = 12 << 4;

// The caller stores the matching constant in a structure's version field before passing it. Nested
// structures carry their own: a preset configuration needs NV_ENC_PRESET_CONFIG_VER outside and
// NV_ENC_CONFIG_VER in presetCfg.
inline constexpr uint32_t NV_ENCODE_API_FUNCTION_LIST_VER = 0x7002000C;
inline constexpr uint32_t NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER = 0x7001000C;
inline constexpr uint32_t NV_ENC_PRESET_CONFIG_VER = 0xF004000C;
inline constexpr uint32_t NV_ENC_CONFIG_VER = 0xF008000C;
inline constexpr uint32_t NV_ENC_RC_PARAMS_VER = 0x7001000C;
inline constexpr uint32_t NV_ENC_INITIALIZE_PARAMS_VER = 0xF005000C;
inline constexpr uint32_t NV_ENC_RECONFIGURE_PARAMS_VER = 0xF001000C;
inline constexpr uint32_t NV_ENC_CREATE_BITSTREAM_BUFFER_VER = 0x7001000C;
inline constexpr uint32_t NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER = 0x7001000C;
inline constexpr uint32_t NV_ENC_REGISTER_RESOURCE_VER = 0x7004000C;
inline constexpr uint32_t NV_ENC_MAP_INPUT_RESOURCE_VER = 0x7004000C;
inline constexpr uint32_t NV_ENC_PIC_PARAMS_VER = 0xF006000C;
inline constexpr uint32_t NV_ENC_LOCK_BITSTREAM_VER = 0x7002000C;

// The fields add up to 4 + 2 + 2 + 8 = 16 bytes without padding, and the struct is passed by value
// in the preset call, so its layout is part of the interface.
struct NvGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
// Compares field by field, and being constexpr it also works on the constants below at compile
// time.
constexpr bool operator==(const NvGuid& a, const NvGuid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

// Codec, preset and profile are recognised by value, so client and runtime must hold identical
// bytes here.
inline constexpr NvGuid NV_ENC_CODEC_H264_GUID = {0x50454c01, 0x0264, 0x0001, {'c', 'o', 'd', 'e', 'c', 0, 0, 1}};
inline constexpr NvGuid NV_ENC_PRESET_P1_GUID = {0x50454c02, 0x0001, 0x0001, {'p', 'r', 'e', 's', 'e', 't', 0, 1}};
inline constexpr NvGuid NV_ENC_H264_PROFILE_HIGH_GUID = {0x50454c03, 0x0064, 0x0001, {'p', 'r', 'o', 'f', 'i', 'l', 'e', 1}};

// The enums fix uint32_t as their underlying type, so each takes four bytes inside the structures
// whatever the compiler would choose. Their numbers cross the library boundary and can't be
// renumbered on one side alone.
enum NV_ENC_DEVICE_TYPE : uint32_t { NV_ENC_DEVICE_TYPE_DIRECTX = 0 };
enum NV_ENC_TUNING_INFO : uint32_t { NV_ENC_TUNING_INFO_UNDEFINED = 0, NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY = 3 };
enum NV_ENC_PARAMS_FRAME_FIELD_MODE : uint32_t { NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME = 1 };
enum NV_ENC_PARAMS_RC_MODE : uint32_t { NV_ENC_PARAMS_RC_CONSTQP = 0, NV_ENC_PARAMS_RC_VBR = 1, NV_ENC_PARAMS_RC_CBR = 2 };
enum NV_ENC_INPUT_RESOURCE_TYPE : uint32_t { NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0 };
enum NV_ENC_BUFFER_USAGE : uint32_t { NV_ENC_INPUT_IMAGE = 0 };
enum NV_ENC_PIC_STRUCT : uint32_t { NV_ENC_PIC_STRUCT_FRAME = 1 };
enum NV_ENC_PIC_TYPE : uint32_t { NV_ENC_PIC_TYPE_P = 0, NV_ENC_PIC_TYPE_I = 2, NV_ENC_PIC_TYPE_IDR = 3 };
// ARGB is the word order: in memory a pixel is B, G, R, A, like a B8G8R8A8 texture.
enum NV_ENC_BUFFER_FORMAT : uint32_t { NV_ENC_BUFFER_FORMAT_UNDEFINED = 0, NV_ENC_BUFFER_FORMAT_NV12 = 1, NV_ENC_BUFFER_FORMAT_ARGB = 0x01000000 };

// The flags are single bits and may be combined: 0x2 | 0x4 = 0x6 asks for an IDR picture with the
// parameter sets in front, which lets a decoder start there.
inline constexpr uint32_t NV_ENC_PIC_FLAG_FORCEIDR = 0x2;
inline constexpr uint32_t NV_ENC_PIC_FLAG_OUTPUT_SPSPPS = 0x4;

// The device is an untyped pointer that deviceType tells the runtime how to read, so the two must
// agree.
struct NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
  uint32_t version;
  NV_ENC_DEVICE_TYPE deviceType;
  void* device;
  uint32_t apiVersion;
};

// Bit rates are in bits per second and the VBV figures in bits. At 8,000,000 bits per second and
// 30 frames per second, a buffer of one average frame is about 266,667 bits.
struct NV_ENC_RC_PARAMS {
  uint32_t version;
  NV_ENC_PARAMS_RC_MODE rateControlMode;
  uint32_t averageBitRate;
  uint32_t maxBitRate;
  uint32_t vbvBufferSize;
  uint32_t vbvInitialDelay;
  uint32_t zeroReorderDelay;
  uint32_t lookaheadDepth;
};

struct NV_ENC_CONFIG_H264 {
  uint32_t hierarchicalPFrames;
  uint32_t hierarchicalBFrames;
  uint32_t idrPeriod;
};

// The union has the size of its largest member. A bigger codec entry would enlarge NV_ENC_CONFIG
// and NV_ENC_PRESET_CONFIG, which embed it by value, and both sides would have to be rebuilt.
union NV_ENC_CODEC_CONFIG {
  NV_ENC_CONFIG_H264 h264Config;
};

struct NV_ENC_CONFIG {
  uint32_t version;
  NvGuid profileGUID;
  uint32_t gopLength;
  // The distance between P pictures: 1 gives no B pictures, 3 leaves room for two between them.
  int32_t frameIntervalP;
  NV_ENC_PARAMS_FRAME_FIELD_MODE frameFieldMode;
  NV_ENC_RC_PARAMS rcParams;
  NV_ENC_CODEC_CONFIG encodeCodecConfig;
};

struct NV_ENC_PRESET_CONFIG {
  uint32_t version;
  NV_ENC_CONFIG presetCfg;
};

// The frame rate is a fraction, so 30000 over 1001 expresses 29.97 exactly. encodeConfig is a
// plain pointer to the caller's configuration, which must stay alive during the call. The maximum
// size bounds what a later reconfiguration may ask for.
struct NV_ENC_INITIALIZE_PARAMS {
  uint32_t version;
  NvGuid encodeGUID;
  NvGuid presetGUID;
  uint32_t encodeWidth;
  uint32_t encodeHeight;
  uint32_t darWidth;
  uint32_t darHeight;
  uint32_t frameRateNum;
  uint32_t frameRateDen;
  uint32_t enableEncodeAsync;
  uint32_t enablePTD;
  NV_ENC_CONFIG* encodeConfig;
  uint32_t maxEncodeWidth;
  uint32_t maxEncodeHeight;
  NV_ENC_TUNING_INFO tuningInfo;
};

// Carries a full set of initialisation parameters by value, but its encodeConfig still points
// outside the structure.
struct NV_ENC_RECONFIGURE_PARAMS {
  uint32_t version;
  NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
  uint32_t resetEncoder;
  uint32_t forceIDR;
};

// The returned handle is what goes into outputBitstream when encoding and locking, and what the
// destroy call takes.
struct NV_ENC_CREATE_BITSTREAM_BUFFER {
  uint32_t version;
  void* bitstreamBuffer;  // out
};

// inBufferSize is the capacity of the caller's buffer; the size actually written comes back
// through the pointer, which must be valid.
struct NV_ENC_SEQUENCE_PARAM_PAYLOAD {
  uint32_t version;
  uint32_t inBufferSize;
  void* spsppsBuffer;
  uint32_t* outSPSPPSPayloadSize;
};

// Registration is done once per texture and yields a handle for mapping. That handle, not the
// texture, is what unregistering takes.
struct NV_ENC_REGISTER_RESOURCE {
  uint32_t version;
  NV_ENC_INPUT_RESOURCE_TYPE resourceType;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t subResourceIndex;
  void* resourceToRegister;  // the texture's native handle (see gpu.h)
  void* registeredResource;  // out
  NV_ENC_BUFFER_FORMAT bufferFormat;
  NV_ENC_BUFFER_USAGE bufferUsage;
};

// The mapped handle is a different one from the registered handle: it serves as inputBuffer for
// encoding and is later passed to the unmap call.
struct NV_ENC_MAP_INPUT_RESOURCE {
  uint32_t version;
  void* registeredResource;
  void* mappedResource;  // out
  NV_ENC_BUFFER_FORMAT mappedBufferFmt;  // out
};

struct NV_ENC_PIC_PARAMS {
  uint32_t version;
  uint32_t inputWidth;
  uint32_t inputHeight;
  uint32_t inputPitch;
  uint32_t encodePicFlags;
  uint32_t frameIdx;
  // Comes back as outputTimeStamp of the locked bitstream, which ties the output to its input
  // picture.
  uint64_t inputTimeStamp;
  uint64_t inputDuration;
  void* inputBuffer;
  void* outputBitstream;
  NV_ENC_BUFFER_FORMAT bufferFmt;
  NV_ENC_PIC_STRUCT pictureStruct;
};

// The data pointer belongs to the runtime and holds good only until the unlock, so the bytes must
// be used or copied before that.
struct NV_ENC_LOCK_BITSTREAM {
  uint32_t version;
  uint32_t doNotWait;
  void* outputBitstream;
  uint32_t bitstreamSizeInBytes;  // out
  void* bitstreamBufferPtr;       // out
  NV_ENC_PIC_TYPE pictureType;    // out
  uint64_t outputTimeStamp;       // out
};

extern "C" {
using PNVENCOPENENCODESESSIONEX = NVENCSTATUS (*)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS*, void** encoder);
using PNVENCGETENCODEPRESETCONFIGEX = NVENCSTATUS (*)(void* encoder, NvGuid encodeGUID, NvGuid presetGUID,
                                                      NV_ENC_TUNING_INFO tuningInfo, NV_ENC_PRESET_CONFIG*);
using PNVENCINITIALIZEENCODER = NVENCSTATUS (*)(void* encoder, NV_ENC_INITIALIZE_PARAMS*);
using PNVENCCREATEBITSTREAMBUFFER = NVENCSTATUS (*)(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER*);
using PNVENCDESTROYBITSTREAMBUFFER = NVENCSTATUS (*)(void* encoder, void* bitstreamBuffer);
using PNVENCGETSEQUENCEPARAMS = NVENCSTATUS (*)(void* encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD*);
using PNVENCREGISTERRESOURCE = NVENCSTATUS (*)(void* encoder, NV_ENC_REGISTER_RESOURCE*);
using PNVENCUNREGISTERRESOURCE = NVENCSTATUS (*)(void* encoder, void* registeredResource);
using PNVENCMAPINPUTRESOURCE = NVENCSTATUS (*)(void* encoder, NV_ENC_MAP_INPUT_RESOURCE*);
using PNVENCUNMAPINPUTRESOURCE = NVENCSTATUS (*)(void* encoder, void* mappedResource);
using PNVENCENCODEPICTURE = NVENCSTATUS (*)(void* encoder, NV_ENC_PIC_PARAMS*);
using PNVENCLOCKBITSTREAM = NVENCSTATUS (*)(void* encoder, NV_ENC_LOCK_BITSTREAM*);
using PNVENCUNLOCKBITSTREAM = NVENCSTATUS (*)(void* encoder, void* bitstreamBuffer);
using PNVENCRECONFIGUREENCODER = NVENCSTATUS (*)(void* encoder, NV_ENC_RECONFIGURE_PARAMS*);
using PNVENCDESTROYENCODER = NVENCSTATUS (*)(void* encoder);
using PNVENCGETLASTERRORSTRING = const char* (*)(void* encoder);
}

// Filled by NvEncodeAPICreateInstance; an entry the runtime lacks stays null.
struct NV_ENCODE_API_FUNCTION_LIST {
  // With reserved, this fills eight bytes, so 64-bit pointers follow without padding. The order of
  // the entries is the interface: inserting or swapping one would make calls land in the wrong
  // function.
  uint32_t version;
  uint32_t reserved;
  PNVENCOPENENCODESESSIONEX nvEncOpenEncodeSessionEx;
  PNVENCGETENCODEPRESETCONFIGEX nvEncGetEncodePresetConfigEx;
  PNVENCINITIALIZEENCODER nvEncInitializeEncoder;
  PNVENCCREATEBITSTREAMBUFFER nvEncCreateBitstreamBuffer;
  PNVENCDESTROYBITSTREAMBUFFER nvEncDestroyBitstreamBuffer;
  PNVENCGETSEQUENCEPARAMS nvEncGetSequenceParams;
  PNVENCREGISTERRESOURCE nvEncRegisterResource;
  PNVENCUNREGISTERRESOURCE nvEncUnregisterResource;
  PNVENCMAPINPUTRESOURCE nvEncMapInputResource;
  PNVENCUNMAPINPUTRESOURCE nvEncUnmapInputResource;
  PNVENCENCODEPICTURE nvEncEncodePicture;
  PNVENCLOCKBITSTREAM nvEncLockBitstream;
  PNVENCUNLOCKBITSTREAM nvEncUnlockBitstream;
  PNVENCRECONFIGUREENCODER nvEncReconfigureEncoder;
  PNVENCDESTROYENCODER nvEncDestroyEncoder;
  PNVENCGETLASTERRORSTRING nvEncGetLastErrorString;
};

// The two exports, looked up by these names.
extern "C" {
using PNVENCODEAPIGETMAXSUPPORTEDVERSION = NVENCSTATUS (*)(uint32_t* version);
using PNVENCODEAPICREATEINSTANCE = NVENCSTATUS (*)(NV_ENCODE_API_FUNCTION_LIST*);
}
inline constexpr const char* kNvencLibraryName = "nvEncodeAPI64.dll";

}  // namespace pelko::platform::nvenc
