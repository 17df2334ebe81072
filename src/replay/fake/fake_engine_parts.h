#pragma once
// Scripted stand-ins for the capture, the audio pipeline and the encoder worker. They run real
// threads over the real channels and push the fixture's H.264 and AAC into the ring, so the
// replay manager, its commands and saved clips can be exercised without a screen, a sound
// card or a graphics card. Media time can run faster than the wall clock.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "replay/engine_parts.h"
#include "replay/fake/fixture_media.h"

namespace pelko::replay::fake {

struct FakeMediaScript {
  enum class Ready { Answer, Fail, NeverAnswer, DropReply };
  Ready ready = Ready::Answer;
  std::string encoder_name = "Fake NVENC";
  // Sent for Ready::Fail.
  ReplayError ready_error = ReplayError::no_hardware_encoder();
  // start_capture throws this when set.
  std::optional<ReplayError> capture_error;
  // When set, the capture ends by itself after its first frame and reports this.
  std::optional<ReplayError> capture_dies;
  // Reconfigure answers with this when set.
  std::optional<ReplayError> reconfigure_error;
  // The capture hands the engine this many frames and then none (a screen that stopped), when
  // set; frames the engine had no room for meanwhile do not count.
  std::optional<std::uint64_t> frames_to_capture;
  // Every frame fails to encode and is reported instead of pushed.
  bool fail_encodes = false;
  // The worker never acknowledges Stop; it ends only when the engine closes its command channel.
  bool ignore_stop = false;
  std::string capture_label = "Entire Screen (Primary)";
  // Media time runs this many times faster than the wall clock.
  double speed = 1.0;
};

// What the doubles did, for tests to check.
struct FakeMediaStats {
  std::atomic<int> captures_started{0};
  std::atomic<int> captures_running{0};
  std::atomic<int> audio_running{0};
  std::atomic<int> encoders_running{0};
  std::atomic<int> audio_settings_applied{0};
  std::atomic<int> reconfigures{0};                  // asked of the encoder worker, taken or refused
  std::atomic<std::uint32_t> encoder_bitrate_mbps{0};  // what the newest worker encodes at
};

class FakeEngineParts final : public EngineParts {
 public:
  explicit FakeEngineParts(FakeMediaScript script = {},
                           std::shared_ptr<const FixtureMedia> media = nullptr);

  // The script of the parts started from now on.
  void set_script(FakeMediaScript script);
  FakeMediaScript script() const;
  FakeMediaStats& stats() { return *stats_; }
  // The ring of the newest engine started on these parts (null before the first).
  std::shared_ptr<RingBuffer> ring() const;

  std::unique_ptr<CaptureRun> start_capture(CaptureStart start) override;
  std::unique_ptr<AudioRun> start_audio_pipeline(const core::AudioCaptureConfig& audio,
                                                 std::shared_ptr<RingBuffer> ring, StartInstant start) override;
  platform::NamedThread spawn_encoder_worker(EncoderWorkerStart start) override;

 private:
  mutable std::mutex mutex_;
  FakeMediaScript script_;
  std::shared_ptr<const FixtureMedia> media_;
  std::shared_ptr<RingBuffer> ring_;
  std::shared_ptr<FakeMediaStats> stats_ = std::make_shared<FakeMediaStats>();
};

}  // namespace pelko::replay::fake
