#pragma once
// The AMF interface (version 1.4.33) as Pelko uses it: the exported AMFInit, the factory,
// context, component, surface and buffer objects with the methods the encoder calls, and
// the result codes. Layouts and result numbers are our own; a runtime that loads under the
// driver's name "amfrt64.dll" must be built against this header. Objects are reference
// counted: whoever receives one through an out-parameter owns one reference and calls
// Release.
#include <cstddef>
#include <cstdint>

namespace pelko::platform::amf {

using AMF_RESULT = int32_t;
inline constexpr AMF_RESULT AMF_OK = 0;
inline constexpr AMF_RESULT AMF_FAIL = 1;
inline constexpr AMF_RESULT AMF_INVALID_ARG = 2;
inline constexpr AMF_RESULT AMF_INVALID_POINTER = 3;
inline constexpr AMF_RESULT AMF_NOT_INITIALIZED = 4;
inline constexpr AMF_RESULT AMF_NOT_SUPPORTED = 5;
inline constexpr AMF_RESULT AMF_NOT_FOUND = 6;
inline constexpr AMF_RESULT AMF_OUT_OF_MEMORY = 7;
inline constexpr AMF_RESULT AMF_WRONG_VERSION = 8;
// The component has nothing for this call yet (no output ready); not a failure.
inline constexpr AMF_RESULT AMF_NO_OUTPUT_YET = 9;
inline constexpr AMF_RESULT AMF_INPUT_FULL = 10;
inline constexpr AMF_RESULT AMF_REPEAT = 11;

constexpr uint64_t AMF_MAKE_FULL_VERSION(uint64_t major, uint64_t minor, uint64_t release, uint64_t build) {
  return (major << 48) | (minor << 32) | (release << 16) | build;
}
inline constexpr uint64_t AMF_FULL_VERSION_1_4_33 = AMF_MAKE_FULL_VERSION(1, 4, 33, 0);
static_assert(AMF_FULL_VERSION_1_4_33 == 0x0001000400210000);

enum AMF_DX_VERSION : int32_t { AMF_DX11_0 = 110 };
enum AMF_SURFACE_FORMAT : int32_t { AMF_SURFACE_UNKNOWN = 0, AMF_SURFACE_NV12 = 1 };
inline constexpr int64_t AMF_VIDEO_ENCODER_PICTURE_TYPE_IDR = 2;
inline constexpr const char* kAvcEncoderComponent = "AMFVideoEncoderVCE_AVC";
inline constexpr const char* kForcePictureType = "ForcePictureType";

struct AMFSize {
  int32_t width;
  int32_t height;
};
struct AMFRate {
  uint32_t num;
  uint32_t den;
};

enum AMF_VARIANT_TYPE : int32_t {
  AMF_VARIANT_EMPTY = 0,
  AMF_VARIANT_BOOL = 1,
  AMF_VARIANT_INT64 = 2,
  AMF_VARIANT_SIZE = 3,
  AMF_VARIANT_RATE = 4,
};

struct AMFVariant {
  AMF_VARIANT_TYPE type = AMF_VARIANT_EMPTY;
  union {
    bool boolValue;
    int64_t int64Value;
    AMFSize sizeValue;
    AMFRate rateValue;
  };

  static AMFVariant of_bool(bool v) { AMFVariant r; r.type = AMF_VARIANT_BOOL; r.boolValue = v; return r; }
  static AMFVariant of_int64(int64_t v) { AMFVariant r; r.type = AMF_VARIANT_INT64; r.int64Value = v; return r; }
  static AMFVariant of_size(int32_t w, int32_t h) { AMFVariant r; r.type = AMF_VARIANT_SIZE; r.sizeValue = {w, h}; return r; }
  static AMFVariant of_rate(uint32_t num, uint32_t den) { AMFVariant r; r.type = AMF_VARIANT_RATE; r.rateValue = {num, den}; return r; }
};

class AMFInterface {
 public:
  virtual long Acquire() = 0;
  virtual long Release() = 0;

 protected:
  virtual ~AMFInterface() = default;
};

class AMFPropertyStorage : public AMFInterface {
 public:
  // Property names are ASCII.
  virtual AMF_RESULT SetProperty(const char* name, AMFVariant value) = 0;
};

class AMFBuffer;

// Output of a component, or input to one (an AMFSurface).
class AMFData : public AMFPropertyStorage {
 public:
  // The same object seen as a buffer (no new reference), or null when it is none.
  virtual AMFBuffer* AsBuffer() = 0;
};

class AMFBuffer : public AMFData {
 public:
  virtual void* GetNative() = 0;
  virtual size_t GetSize() = 0;
};

class AMFSurface : public AMFData {};

class AMFContext : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT InitDX11(void* device, AMF_DX_VERSION version) = 0;
  // texture is the native handle of a texture on the context's device (see gpu.h).
  virtual AMF_RESULT CreateSurfaceFromDX11Native(void* texture, AMFSurface** surface, void* observer) = 0;
  virtual AMF_RESULT Terminate() = 0;
};

class AMFComponent : public AMFPropertyStorage {
 public:
  virtual AMF_RESULT Init(AMF_SURFACE_FORMAT format, int32_t width, int32_t height) = 0;
  virtual AMF_RESULT ReInit(int32_t width, int32_t height) = 0;
  virtual AMF_RESULT SubmitInput(AMFData* input) = 0;
  virtual AMF_RESULT QueryOutput(AMFData** output) = 0;
  virtual AMF_RESULT Terminate() = 0;
};

// The factory lives as long as the runtime library; it is not reference counted.
class AMFFactory {
 public:
  virtual AMF_RESULT CreateContext(AMFContext** context) = 0;
  virtual AMF_RESULT CreateComponent(AMFContext* context, const char* id, AMFComponent** component) = 0;

 protected:
  virtual ~AMFFactory() = default;
};

extern "C" {
using AMFInit_Fn = AMF_RESULT (*)(uint64_t version, AMFFactory** factory);
}
inline constexpr const char* kAmfLibraryName = "amfrt64.dll";
inline constexpr const char* kAmfInitName = "AMFInit";

}  // namespace pelko::platform::amf
