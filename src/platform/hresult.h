/*
 * The sign bit alone separates failure from success, so callers test failed() or succeeded() and
 * compare with a single code only when they handle that case specially. Functions return an
 * HResult built from a bare constant, or from a constant and a text. Where no text was given,
 * system_message() can supply a general one for the codes it lists, and an empty string for the
 * others.
 */
#pragma once
// Status codes of the Windows-shaped audio and media interfaces. A call reports its outcome
// as an HResult: a 32-bit code (negative for failures) and, for a failure, the layer's own
// account of what went wrong, which error texts prefer over the generic message of the code.
#include <cstdint>
#include <string>

namespace pelko::platform {

// Keeps the bit pattern of the customary hexadecimal form and turns a set top bit into the sign:
// 0x80004005 becomes -2147467259, which failed() recognises.
constexpr std::int32_t hresult_code(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }

namespace hr {
inline constexpr std::int32_t kOk = 0;
// A success that differs from kOk, so a test for equality with kOk would take it for a failure.
inline constexpr std::int32_t kFalse = 1;
inline constexpr std::int32_t kNotImplemented = hresult_code(0x80004001);
inline constexpr std::int32_t kPointer = hresult_code(0x80004003);
inline constexpr std::int32_t kAbort = hresult_code(0x80004004);
inline constexpr std::int32_t kFail = hresult_code(0x80004005);
inline constexpr std::int32_t kOutOfMemory = hresult_code(0x8007000E);
inline constexpr std::int32_t kBufferTooSmall = hresult_code(0x8007007A);
inline constexpr std::int32_t kInvalidArg = hresult_code(0x80070057);
inline constexpr std::int32_t kNotFound = hresult_code(0x80070490);
inline constexpr std::int32_t kAudioNotInitialized = hresult_code(0x88890001);
inline constexpr std::int32_t kAudioAlreadyInitialized = hresult_code(0x88890002);
inline constexpr std::int32_t kAudioWrongEndpointType = hresult_code(0x88890003);
inline constexpr std::int32_t kAudioDeviceInvalidated = hresult_code(0x88890004);
inline constexpr std::int32_t kAudioOutOfOrder = hresult_code(0x88890007);
inline constexpr std::int32_t kAudioUnsupportedFormat = hresult_code(0x88890008);
inline constexpr std::int32_t kAudioInvalidSize = hresult_code(0x88890009);
inline constexpr std::int32_t kAudioServiceNotRunning = hresult_code(0x88890010);
// Differs from kAudioNotInitialized only in the top bit, which is clear here, so the value stays
// positive.
inline constexpr std::int32_t kAudioBufferEmpty = hresult_code(0x08890001);  // a success
inline constexpr std::int32_t kMediaInvalidType = hresult_code(0xC00D36B4);
inline constexpr std::int32_t kMediaNotAccepting = hresult_code(0xC00D36B5);
inline constexpr std::int32_t kTransformTypeNotSet = hresult_code(0xC00D6D60);
// Negative, so failed() is true, yet the AAC transform returns it whenever its output queue is
// empty. Callers must check for it before they report an error.
inline constexpr std::int32_t kTransformNeedMoreInput = hresult_code(0xC00D6D72);
}  // namespace hr

struct HResult {
  std::int32_t code = hr::kOk;
  std::string description;  // empty for successes and for failures without an account

  HResult() = default;
  // Being implicit, it lets a function write `return hr::kInvalidArg;` or return a braced code and
  // text.
  HResult(std::int32_t c, std::string text = {}) : code(c), description(std::move(text)) {}  // NOLINT implicit
  // Looks at the code alone; a description on a success does not make it a failure.
  bool failed() const { return code < 0; }
  bool succeeded() const { return code >= 0; }
};

// The system's message for a code, as FormatMessage would give it; "" for an unknown code.
inline std::string system_message(std::int32_t code) {
  // kFalse and kAudioBufferEmpty, the successes besides kOk, have no case and get the empty text
  // of an unknown code.
  switch (code) {
    case hr::kOk: return "The operation completed successfully.";
    case hr::kNotImplemented: return "Not implemented";
    case hr::kPointer: return "Invalid pointer";
    case hr::kAbort: return "Operation aborted";
    case hr::kFail: return "Unspecified error";
    case hr::kOutOfMemory: return "Not enough memory resources are available to complete this operation.";
    case hr::kBufferTooSmall: return "The data area passed to a system call is too small.";
    case hr::kInvalidArg: return "The parameter is incorrect.";
    case hr::kNotFound: return "Element not found.";
    case hr::kAudioNotInitialized: return "The audio stream has not been successfully initialized.";
    case hr::kAudioAlreadyInitialized: return "The audio stream has already been initialized.";
    case hr::kAudioWrongEndpointType: return "The audio endpoint does not support this kind of stream.";
    case hr::kAudioDeviceInvalidated: return "The audio endpoint device has been unplugged or disabled.";
    case hr::kAudioOutOfOrder: return "A buffer was requested before the previous one was released.";
    case hr::kAudioUnsupportedFormat: return "The requested sound format is not supported.";
    case hr::kAudioInvalidSize: return "The released buffer size does not match the acquired one.";
    case hr::kAudioServiceNotRunning: return "The audio service is not running.";
    case hr::kMediaInvalidType: return "The data specified for the media type is invalid, inconsistent, or not "
                                       "supported by this object.";
    case hr::kMediaNotAccepting: return "The object is not accepting input right now.";
    case hr::kTransformTypeNotSet: return "A valid type has not been set for this stream.";
    case hr::kTransformNeedMoreInput: return "The transform cannot produce output until it gets more input.";
    default: return {};
  }
}

}  // namespace pelko::platform
