#pragma once
// The failures of the replay engine. The text is what the pages see: the failure reply of an
// engine command and the payload of the "replay-error" event.

#include <cstdint>
#include <exception>
#include <string>

namespace pelko::replay {

// A value that can also be thrown; what() is its text.
class ReplayError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    InvalidBitrate,
    InvalidBufferDuration,
    NoHardwareEncoder,
    EncoderInitFailed,
    EncodeFailed,
    CaptureFailed,
    TargetNotFound,
    MuxingFailed,
    AlreadyRunning,
    NotRunning,
  };

  static ReplayError invalid_bitrate(std::uint32_t mbps);
  static ReplayError invalid_buffer_duration(std::uint64_t secs);
  static ReplayError no_hardware_encoder();
  static ReplayError encoder_init_failed(const std::string& detail);
  static ReplayError encode_failed(const std::string& detail);
  static ReplayError capture_failed(const std::string& detail);
  static ReplayError target_not_found(const std::string& detail);
  static ReplayError muxing_failed(const std::string& detail);
  static ReplayError already_running();
  static ReplayError not_running();

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  bool operator==(const ReplayError& other) const {
    return kind_ == other.kind_ && text_ == other.text_;
  }

 private:
  ReplayError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace pelko::replay
