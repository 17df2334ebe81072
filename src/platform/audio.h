#pragma once
// The computer's sound as the capture, listing and level code sees it: audio endpoints
// (outputs and microphones) found through a device enumerator, shared-mode capture streams on
// them (loopback of an output, or a microphone), capture of one process tree's sound, the
// audio sessions of an output and peak meters. Every call reports an HResult; data comes out
// through the reference arguments, as the capture loops expect.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/hresult.h"

namespace pelko::platform {

enum class DataFlow { Render, Capture };

// The sample layout of a stream.
struct WaveFormat {
  static constexpr std::uint16_t kTagPcm = 1;
  static constexpr std::uint16_t kTagIeeeFloat = 3;
  static constexpr std::uint16_t kTagExtensible = 0xFFFE;

  std::uint16_t format_tag = kTagIeeeFloat;
  std::uint16_t channels = 2;
  std::uint32_t samples_per_sec = 48000;
  std::uint16_t bits_per_sample = 32;
  bool subformat_float = false;  // only for kTagExtensible: the sub-format is IEEE float

  std::uint16_t block_align() const { return static_cast<std::uint16_t>(channels * bits_per_sample / 8); }
};

// Stream flags of AudioClient::initialize.
inline constexpr std::uint32_t kStreamFlagLoopback = 0x00020000;
inline constexpr std::uint32_t kStreamFlagSrcDefaultQuality = 0x08000000;
inline constexpr std::uint32_t kStreamFlagAutoConvertPcm = 0x80000000;

// Flags of a captured packet.
inline constexpr std::uint32_t kBufferFlagSilent = 0x2;

// One captured packet. data stays valid until release_buffer; it may be null (then, as with
// the silent flag, the packet stands for silence).
struct CapturePacket {
  const std::byte* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  // How long ago the packet's first frame was captured, when the stream knows. Negative for a
  // sink's monitor that hands out sound before the sink plays it.
  std::optional<std::chrono::microseconds> age;
};

class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  // Frames in the next packet, 0 when none waits. Fails with kAudioDeviceInvalidated once the
  // endpoint is gone.
  virtual HResult next_packet_size(std::uint32_t& frames) = 0;
  virtual HResult get_buffer(CapturePacket& packet) = 0;
  virtual HResult release_buffer(std::uint32_t frames) = 0;
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual HResult mix_format(WaveFormat& format) = 0;
  // Shared mode always; buffer_duration in units of 100 ns.
  virtual HResult initialize(std::uint32_t stream_flags, std::int64_t buffer_duration, const WaveFormat& format) = 0;
  virtual HResult capture_client(std::unique_ptr<AudioCaptureClient>& client) = 0;
  virtual HResult start() = 0;
  virtual HResult stop() = 0;
};

// Linear peak sample value, 0.0 to 1.0, of recent sound.
class PeakMeter {
 public:
  virtual ~PeakMeter() = default;
  virtual HResult peak_value(float& peak) = 0;
};

class AudioSession {
 public:
  virtual ~AudioSession() = default;
  virtual HResult process_id(std::uint32_t& pid) = 0;
  virtual HResult meter(std::unique_ptr<PeakMeter>& meter) = 0;
};

class AudioSessionManager {
 public:
  virtual ~AudioSessionManager() = default;
  virtual HResult session_count(int& count) = 0;
  virtual HResult session(int index, std::unique_ptr<AudioSession>& session) = 0;
};

class AudioEndpoint {
 public:
  virtual ~AudioEndpoint() = default;
  // The endpoint's id as UTF-8; fails when it cannot be read or is not valid text.
  virtual HResult id(std::string& id) = 0;
  virtual HResult friendly_name(std::string& name) = 0;
  virtual HResult activate_client(std::unique_ptr<AudioClient>& client) = 0;
  virtual HResult activate_meter(std::unique_ptr<PeakMeter>& meter) = 0;
  virtual HResult activate_session_manager(std::unique_ptr<AudioSessionManager>& manager) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // The default endpoint of a flow for the console role.
  virtual HResult default_endpoint(DataFlow flow, std::unique_ptr<AudioEndpoint>& endpoint) = 0;
  virtual HResult endpoint(const std::string& id, std::unique_ptr<AudioEndpoint>& endpoint) = 0;
  // The active endpoints of a flow in collection order; an entry that cannot be fetched is null.
  virtual HResult active_endpoints(DataFlow flow, std::vector<std::unique_ptr<AudioEndpoint>>& endpoints) = 0;
};

// The result of an activation of process-tree capture, readable once it has completed.
class LoopbackActivation {
 public:
  virtual ~LoopbackActivation() = default;
  // activation_result is the outcome of the activation itself; client is null when it failed.
  virtual HResult result(HResult& activation_result, std::unique_ptr<AudioClient>& client) = 0;
};

enum class ProcessLoopbackMode { IncludeTargetProcessTree, ExcludeTargetProcessTree };

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual HResult create_device_enumerator(std::unique_ptr<DeviceEnumerator>& enumerator) = 0;
  // Starts activating a capture client for the sound of process pid (and, in the default mode,
  // its descendants). on_completed is called once, on any thread (possibly before this returns),
  // when the activation has completed; it may never be called.
  virtual HResult activate_process_loopback(std::uint32_t pid, ProcessLoopbackMode mode,
                                            std::function<void()> on_completed,
                                            std::shared_ptr<LoopbackActivation>& activation) = 0;
};

// The sound system of this computer.
AudioSystem& audio_system();

}  // namespace pelko::platform
