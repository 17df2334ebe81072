/*
 * Paces empty frames by the wall clock, passes them through the frame channel and swaps them for
 * fixture pictures on the way into the ring, while sound reaches the ring from its own thread. The
 * encoder thread waits for the capture to hand over its device, here null, before it answers ready
 * and takes frames. Each part works from a copy of the script made when it starts. Stop flags end
 * the capture and audio threads; the encoder thread ends through its command channel.
 */
#include "replay/fake/fake_engine_parts.h"

#include <thread>

namespace pelko::replay::fake {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kAacFrameSamples = 1024;
constexpr auto kPoll = 2ms;

// Sleeps until the wall time at which `media_us` is reached, or the stop flag is set.
void sleep_until_media(StartInstant start, double speed, std::uint64_t media_us, const std::atomic<bool>& stop) {
  // Media time shrinks by the speed: at speed 4, media time 1,000,000 is due 250 ms after the
  // start.
  const auto due = start + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double, std::micro>(media_us / speed));
  while (!stop.load() && SteadyClock::now() < due) std::this_thread::sleep_for(std::min<SteadyClock::duration>(kPoll, due - SteadyClock::now()));
}

class FakeCapture final : public CaptureRun {
 public:
  FakeCapture(CaptureStart start, FakeMediaScript script, std::shared_ptr<FakeMediaStats> stats)
      : label_(script.capture_label), stats_(std::move(stats)) {
    ++stats_->captures_running;
    // An ActiveGame capture follows the game it was bound to.
    if (start.bound_game && std::holds_alternative<core::CaptureTarget::ActiveGame>(start.config.target.kind)) {
      game_window_ = start.bound_game->window;
    }
    // The thread body must be copyable; the one-shot sender is not.
    auto shared = std::make_shared<CaptureStart>(std::move(start));
    // The thread uses members through this, so the destructor has to join it before they go away.
    thread_ = platform::NamedThread("fake-capture", [this, shared, speed = script.speed, dies = script.capture_dies,
                                                     limit = script.frames_to_capture] {
      CaptureStart& start = *shared;
      // There is no real device; sending null ends the wait at the top of run_encoder.
      start.device_handoff.send(nullptr);
      std::uint64_t next_us = 0;
      std::uint64_t handed = 0;
      while (!stop_.load()) {
        sleep_until_media(start.start, speed, next_us, stop_);
        if (stop_.load()) break;
        // Frames arrive on a steady beat, as from a display refreshing at the frame rate; a
        // still screen sends nothing.
        if (!limit || handed < *limit) {
          // A refused frame counts as dropped and leaves handed alone, so the limit counts
          // accepted frames. The null slot is fine because CapturedFrame frees a slot only when it
          // has one.
          if (start.frames->try_send(CapturedFrame(nullptr, next_us, nullptr, 0, 0)) == platform::SendResult::Sent) {
            ++handed;
          } else {
            start.dropped_frames->fetch_add(1);
          }
        }
        // The rate is read again for each frame, so a change applies from the next beat: 33,333 us
        // at 30 fps, 16,666 at 60. The lower bound of 1 keeps a zero rate from dividing by zero.
        next_us += 1'000'000 / std::max(1u, start.frame_rate->load());
        if (dies) {
          if (start.on_capture_failed) start.on_capture_failed(*dies);
          break;
        }
      }
      start.frames->close();
    });
  }
  ~FakeCapture() override { stop(); }

  const std::string& label() const override { return label_; }
  std::optional<platform::WindowHandle> game_window() const override { return game_window_; }
  void stop() override {
    stop_.store(true);
    // A capture that died by itself is still joinable, so captures_running falls here and not when
    // the thread ends. After the join a second call finds nothing to do, which keeps the count
    // from falling twice.
    if (thread_.joinable()) {
      thread_.join();
      --stats_->captures_running;
    }
  }

 private:
  std::string label_;
  std::optional<platform::WindowHandle> game_window_;
  std::shared_ptr<FakeMediaStats> stats_;
  std::atomic<bool> stop_{false};
  platform::NamedThread thread_;
};

class FakeAudio final : public AudioRun {
 public:
  FakeAudio(const core::AudioCaptureConfig& audio, std::shared_ptr<RingBuffer> ring, StartInstant start,
            std::shared_ptr<const FixtureMedia> media, double speed, std::shared_ptr<FakeMediaStats> stats)
      : stats_(std::move(stats)) {
    ++stats_->audio_running;
    ring->set_audio_bitrate(core::aac_bitrate_tier(audio.bitrate_kbps));
    // The fixture has a single sound track, so the four sources fold into one flag: sound flows
    // while at least one is on.
    enabled_.store(audio.desktop_enabled || audio.mic_enabled || audio.discord_enabled || audio.game_enabled);
    thread_ = platform::NamedThread("audio-mixer-aac", [this, ring, start, media, speed] {
      for (std::uint64_t i = 0; !stop_.load(); ++i) {
        const AudioPacket packet = media->audio_at(i);
        // A packet is due once its last sample has played: 1024 samples at 48 kHz last 21,333.3
        // us, rounded up.
        sleep_until_media(start, speed, packet.pts_us + 21'334, stop_);
        // The sleep also returns early on stop, hence the second check. While sound is off the
        // index keeps advancing, so sound switched on again resumes at the current media time,
        // leaving a gap instead of a shift.
        if (!stop_.load() && enabled_.load()) ring->push_audio(packet);
      }
    });
  }
  ~FakeAudio() override { stop(); }

  void apply_settings(const core::AudioCaptureConfig& audio, RingBuffer& ring) override {
    ++stats_->audio_settings_applied;
    ring.set_audio_bitrate(core::aac_bitrate_tier(audio.bitrate_kbps));
    enabled_.store(audio.desktop_enabled || audio.mic_enabled || audio.discord_enabled || audio.game_enabled);
  }
  void stop() override {
    stop_.store(true);
    if (thread_.joinable()) {
      thread_.join();
      --stats_->audio_running;
    }
  }

 private:
  std::shared_ptr<FakeMediaStats> stats_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> enabled_{true};
  platform::NamedThread thread_;
};

void run_encoder(EncoderWorkerStart start, FakeMediaScript script, std::shared_ptr<const FixtureMedia> media,
                 FakeMediaStats& stats) {
  // Closes the command channel on every way out of the function, including the early returns
  // below.
  struct CloseOnExit {
    EncoderCommandChannel& commands;
    ~CloseOnExit() { commands.close(); }
  } close_on_exit{*start.commands};

  // Wait for the capture's device, answering Stop meanwhile.
  while (!start.device_handoff.ready()) {
    if (start.commands->closed()) return;
    if (auto command = start.commands->try_recv(); command && std::holds_alternative<EncoderStop>(*command)) {
      std::get<EncoderStop>(*command).ack.send({});
      return;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The wait also ends when the sender was dropped, so this tells a delivered device from a
  // capture that stopped first.
  if (!start.device_handoff.wait_for(0s)) {
    start.ready.send(ReplayError::encoder_init_failed("the capture ended before handing over its device"));
    return;
  }

  switch (script.ready) {
    case FakeMediaScript::Ready::Answer: start.ready.send(script.encoder_name); break;
    case FakeMediaScript::Ready::Fail: start.ready.send(script.ready_error); return;
    // Returning destroys start and the ready sender in it, which the waiting side sees as a
    // dropped reply.
    case FakeMediaScript::Ready::DropReply: return;
    case FakeMediaScript::Ready::NeverAnswer: break;  // keeps the sender, answers nothing
  }

  std::uint32_t frame_duration_us = 1'000'000 / frames_per_second(start.config.framerate);
  stats.encoder_bitrate_mbps = start.config.bitrate_mbps;
  // Holds the acknowledgement of an ignored Stop. Destroying it would tell the caller the worker
  // is done, which is what ignore_stop must avoid.
  std::optional<platform::OneShotSender<std::monostate>> ignored_stop;
  for (std::uint64_t index = 0;;) {
    // Commands go before frames, and each continue below looks for another command first. The
    // frame wait is limited to kPoll so that a command is noticed even when no frames come.
    if (auto command = start.commands->try_recv()) {
      if (auto* reconfigure = std::get_if<EncoderReconfigure>(&*command)) {
        ++stats.reconfigures;
        if (script.reconfigure_error) {
          reconfigure->reply.send(script.reconfigure_error);
        } else {
          frame_duration_us = 1'000'000 / frames_per_second(reconfigure->config.framerate);
          stats.encoder_bitrate_mbps = reconfigure->config.bitrate_mbps;
          // The emptied ring has to start with a decodable picture, so the index returns to
          // fixture frame 0, which load_fixture_media requires to be a keyframe. The reply comes
          // last, when the new settings are already in force.
          start.ring->clear();
          index = 0;  // the next frame is a keyframe again
          reconfigure->reply.send(std::nullopt);
        }
        continue;
      }
      if (!script.ignore_stop) {
        std::get<EncoderStop>(*command).ack.send({});
        return;
      }
      ignored_stop = std::move(std::get<EncoderStop>(*command).ack);  // held, never answered
      continue;
    }
    if (start.commands->closed()) return;  // the engine gave up on this worker
    std::optional<CapturedFrame> captured = start.frames->recv_for(kPoll);
    // A worker that never answers still takes frames off the channel and destroys them.
    if (!captured || script.ready == FakeMediaScript::Ready::NeverAnswer) continue;
    if (script.fail_encodes) {
      start.report_error(ReplayError::encode_failed("scripted encode failure").text());
      continue;
    }
    // The index counts pushed pictures, not captured frames. A dropped capture therefore leaves a
    // gap in time but skips no picture that later ones may refer to. The fixture's own timing is
    // replaced by the captured time and the current frame duration.
    EncodedFrame frame = media->frame_at(index++);
    frame.pts_us = captured->pts_us;
    frame.duration_us = frame_duration_us;
    // The headers go in before the keyframe that needs them.
    if (frame.keyframe) start.ring->set_codec_headers(media->headers);
    start.ring->push_video(std::move(frame));
    // Counted after the push, so a caller who sees the new count knows the frame was already
    // handed to the ring.
    start.encoded_frames->fetch_add(1);
  }
}

}  // namespace

// Without given media the fixture files are read here, so an unreadable one throws from the
// constructor.
FakeEngineParts::FakeEngineParts(FakeMediaScript script, std::shared_ptr<const FixtureMedia> media)
    : script_(std::move(script)), media_(media ? std::move(media) : std::make_shared<const FixtureMedia>(load_fixture_media())) {}

void FakeEngineParts::set_script(FakeMediaScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

FakeMediaScript FakeEngineParts::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

std::unique_ptr<CaptureRun> FakeEngineParts::start_capture(CaptureStart start) {
  const FakeMediaScript s = script();
  // Counted before the scripted error is thrown, so failed starts are included.
  ++stats_->captures_started;
  if (s.capture_error) throw *s.capture_error;
  return std::make_unique<FakeCapture>(std::move(start), s, stats_);
}

std::unique_ptr<AudioRun> FakeEngineParts::start_audio_pipeline(const core::AudioCaptureConfig& audio,
                                                                std::shared_ptr<RingBuffer> ring, StartInstant start) {
  {
    // The lock must end before script() below, which takes the same non-recursive mutex and would
    // deadlock.
    std::lock_guard lock(mutex_);
    ring_ = ring;
  }
  return std::make_unique<FakeAudio>(audio, std::move(ring), start, media_, script().speed, stats_);
}

std::shared_ptr<RingBuffer> FakeEngineParts::ring() const {
  std::lock_guard lock(mutex_);
  return ring_;
}

platform::NamedThread FakeEngineParts::spawn_encoder_worker(EncoderWorkerStart start) {
  auto shared = std::make_shared<EncoderWorkerStart>(std::move(start));
  // The script is copied on the calling thread. Holding media and stats by shared pointer lets the
  // worker outlive this object.
  return platform::NamedThread("hw-encoder-worker", [shared, script = script(), media = media_, stats = stats_] {
    ++stats->encoders_running;
    // Moving the start out makes its channel ends die with the run, before encoders_running falls.
    run_encoder(std::move(*shared), script, media, *stats);
    --stats->encoders_running;
  });
}

}  // namespace pelko::replay::fake
