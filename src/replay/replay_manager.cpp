/*
 * Starts, reconfigures and stops the capture, audio and encoder of the instant replay, and saves
 * clips from their shared ring. Lifecycle requests become jobs on the blocking pool that run one
 * at a time under the lifecycle mutex, which the start, update and stop bodies expect to be held.
 * Capture passes frames to the encoder worker through a bounded channel, while settings and stop
 * requests reach that worker through a command channel. Status, clip saves and profile updates
 * skip the lifecycle mutex and read the running engine under the runtime mutex. That mutex is not
 * recursive, so it must be released before calling a method that takes it.
 */
#include "replay/replay_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>
#include <type_traits>
#include <variant>

#include "core/text.h"
#include "platform/environment.h"
#include "platform/memory.h"
#include "platform/runtime.h"
#include "replay/clip_writer.h"
#include "replay/ring_save.h"

namespace pelko::replay {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string_view resolution_label(core::Resolution resolution) {
  switch (resolution) {
    case core::Resolution::Native: return "Native";
    case core::Resolution::P720: return "720p";
    case core::Resolution::P1080: return "1080p";
    case core::Resolution::P1440: return "1440p";
    case core::Resolution::P4K: return "4K";
  }
  // Reached only by a value outside the enumerators, since each enumerator returns above.
  return "";
}

// The search is case-sensitive and the first match wins; a name that holds neither word becomes
// "GPU".
std::string encoder_label(const std::string& encoder_name) {
  if (encoder_name.find("NVENC") != std::string::npos) return "NVENC";
  if (encoder_name.find("AMF") != std::string::npos) return "AMF";
  return "GPU";
}

// Turns the exception of validate_config() into a yes or no for set_profile_configs(), which skips
// a bad profile instead of failing.
bool is_valid(const core::ReplayConfig& config) {
  try {
    validate_config(config);
    return true;
  } catch (const ReplayError&) {
    return false;
  }
}

// Runs job on the blocking pool and waits at most timeout; false when it has not ended by
// then (it keeps running and ends by itself).
bool run_bounded(std::function<void()> job, std::chrono::milliseconds timeout) {
  auto [done, finished] = platform::make_oneshot<bool>();
  // The task owns both the job and the sender, so it can go on after this function has given up
  // waiting and returned.
  platform::post_blocking([job = std::move(job), done = std::move(done)]() mutable {
    job();
    done.send(true);
  });
  return finished.wait_for(timeout).has_value();
}

// Waits for the thread on the blocking pool, so a hung thread costs the caller at most the
// timeout. The thread moves into a shared_ptr because std::function needs a copyable callable and
// because the join may outlast this call. The name is copied first, as the moved-from thread can
// no longer be relied on for the warning.
void join_bounded(platform::NamedThread thread, std::chrono::milliseconds timeout) {
  if (!thread.joinable()) return;
  const std::string name = thread.name();
  auto shared = std::make_shared<platform::NamedThread>(std::move(thread));
  if (!run_bounded([shared] { shared->join(); }, timeout)) {
    spdlog::warn("thread {} did not end within {} ms; it is left to end by itself", name, timeout.count());
  }
}

// Offers a command until the channel takes it, is closed, or the deadline passes; make()
// builds a fresh command for each try. Returns false when it was not sent.
template <class Make>
bool send_bounded(EncoderCommandChannel& channel, Make make, SteadyClock::time_point deadline) {
  for (;;) {
    // The command is a temporary and is gone after a refused try, together with any reply sender
    // in it, so each round needs a new one.
    switch (channel.try_send(make())) {
      case platform::SendResult::Sent: return true;
      case platform::SendResult::Closed: return false;
      case platform::SendResult::Full: break;
    }
    // Checked after the try, so a command is offered at least once even when the deadline has
    // already passed.
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Stops what a failed start had started, in start order.
void discard_parts(std::unique_ptr<CaptureRun> capture, std::unique_ptr<AudioRun> audio,
                   const std::shared_ptr<EncoderCommandChannel>& commands, platform::NamedThread worker,
                   std::chrono::milliseconds thread_end_timeout) {
  if (capture) capture->stop();
  if (audio) audio->stop();
  commands->close();  // a worker still waiting on anything ends now
  // The worker is an empty thread when spawning it failed; join_bounded() then returns at once.
  join_bounded(std::move(worker), thread_end_timeout);
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return core::lossy_utf8(path.string()); }

// Target, sound, buffer length and folder are left out because update_config_locked() applies them
// without an encoder reconfigure.
bool video_settings_differ(const core::ReplayConfig& a, const core::ReplayConfig& b) {
  return a.resolution != b.resolution || a.framerate != b.framerate || a.bitrate_mbps != b.bitrate_mbps ||
         a.preferred_encoder != b.preferred_encoder;
}

std::filesystem::path expand_home(const std::filesystem::path& folder) {
  const std::string& text = folder.native();
  // Only the user's own home is expanded: "~other/clips" matches neither form and is returned
  // unchanged.
  if (text != "~" && !text.starts_with("~/")) return folder;
  const std::optional<std::string> home = platform::environment_variable("USERPROFILE");
  if (!home || home->empty()) return folder;
  // Dropping just the "~" keeps the slash: with home "D:/home", "~/clips" becomes "D:/home/clips"
  // and "~" becomes "D:/home".
  return std::filesystem::path(*home + text.substr(1));
}

std::filesystem::path resolve_output_dir(const core::ReplayConfig& config) {
  if (config.output_directory) return expand_home(*config.output_directory);
  const std::optional<std::string> profile = platform::environment_variable("USERPROFILE");
  return std::filesystem::path(profile.value_or(".")) / "Videos" / "InstantReplays";
}

// Both ranges include their ends: 5 and 50 Mbps or 30 and 180 seconds pass, 4 Mbps or 181 seconds
// throw. The first broken rule decides the error. Of the targets only a window title is checked,
// for being blank; whether such a window exists is not looked up here.
void validate_config(const core::ReplayConfig& config) {
  if (config.bitrate_mbps < 5 || config.bitrate_mbps > 50) throw ReplayError::invalid_bitrate(config.bitrate_mbps);
  if (config.buffer_duration_secs < 30 || config.buffer_duration_secs > 180) {
    throw ReplayError::invalid_buffer_duration(config.buffer_duration_secs);
  }
  if (const auto* window = std::get_if<core::CaptureTarget::WindowByTitle>(&config.target.kind)) {
    if (core::is_blank(window->title)) throw ReplayError::target_not_found("Window title cannot be empty");
  }
}

// Without clip hotkeys a 60 s clip is assumed. A 45 s buffer without hotkeys gives 60; a 120 s
// buffer with a longest hotkey of 15 s gives max(120, 30) = 120; a 60 s buffer with a 600 s hotkey
// is capped at 180, so such a clip holds less than its hotkey asks for.
std::uint64_t ring_seconds(std::uint64_t buffer_duration_secs, const core::HotkeySettings& hotkeys) {
  std::uint64_t longest = 60;
  if (!hotkeys.clip_bindings.empty()) {
    longest = 0;
    for (const auto& slot : hotkeys.clip_bindings) longest = std::max(longest, slot.duration_secs);
  }
  const std::uint64_t slot_len = std::clamp<std::uint64_t>(longest, 30, 180);
  return std::min<std::uint64_t>(180, std::max(buffer_duration_secs, slot_len));
}

// The recovery callback keeps its own copy of the app handle instead of this. Copying app_ there
// relies on app_ being declared before recovery_, since members are built in declaration order.
InstantReplayState::InstantReplayState(platform::AppHandle app, ReplayServices services)
    : app_(std::move(app)),
      services_(std::move(services)),
      recovery_([app = app_](const std::filesystem::path& path) {
        if (app) app.emit_json("recording-recovered", core::Json(path_text(path)));
      }) {
  // Each run allocates its frames and encoder pictures anew on threads of its own; they go
  // back to the system when the run ends instead of staying in those threads' heap arenas.
  platform::return_large_blocks_to_system();
}

// Takes the runtime out under the mutex but tears it down after releasing it, so the bounded waits
// do not block a thread that wants the mutex. No stop command is sent as in stop_locked(); closing
// the command channel is what ends the worker.
InstantReplayState::~InstantReplayState() {
  std::optional<EngineRuntime> runtime;
  {
    std::lock_guard lock(runtime_mutex_);
    runtime.swap(runtime_);
  }
  if (runtime) {
    discard_parts(std::move(runtime->capture), std::move(runtime->audio), runtime->encoder_commands,
                  std::move(runtime->encoder_thread), services_.thread_end_timeout);
  }
  runtime.reset();  // a recording still running stays under its hidden name, for the next start
  // Those jobs use this object's members, so they must have ended before the members are
  // destroyed.
  background_.wait_idle();
}

// The job catches ReplayError and hands it back as a value in the variant; the coroutine then
// throws it again where the caller awaits. std::monostate takes the place of a void result, which
// a variant cannot hold. The lifecycle lock is taken inside the job, so waiting for another
// lifecycle step blocks a pool thread and not the awaiting one.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> InstantReplayState::serialised(F body) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Value, ReplayError>;
  auto job = [this, body = std::move(body)]() mutable -> Outcome {
    std::lock_guard lock(lifecycle_mutex_);
    try {
      if constexpr (std::is_void_v<R>) {
        body();
        return std::monostate{};
      } else {
        return body();
      }
    } catch (const ReplayError& error) {
      return error;
    }
  };
  Outcome outcome = co_await platform::run_blocking(std::move(job));
  if (auto* error = std::get_if<ReplayError>(&outcome)) throw *error;
  if constexpr (!std::is_void_v<R>) co_return std::get<Value>(std::move(outcome));
}

// These wrappers are plain functions: the work and its arguments go into the one coroutine,
// serialised(), by value.
asio::awaitable<void> InstantReplayState::start(core::ReplayConfig config, std::optional<BoundGame> bound_game,
                                                bool remember_as_clip_profile) {
  return serialised([this, config = std::move(config), bound_game = std::move(bound_game),
                     remember_as_clip_profile]() mutable {
    start_locked(std::move(config), std::move(bound_game), remember_as_clip_profile);
  });
}

asio::awaitable<void> InstantReplayState::update_config(core::ReplayConfig config, bool remember_as_clip_profile) {
  return serialised([this, config = std::move(config), remember_as_clip_profile]() mutable {
    update_config_locked(std::move(config), remember_as_clip_profile);
  });
}

asio::awaitable<void> InstantReplayState::stop() {
  return serialised([this] { stop_locked(); });
}

asio::awaitable<void> InstantReplayState::start_recording(core::ReplayConfig config) {
  return serialised([this, config = std::move(config)]() mutable { start_recording_locked(std::move(config)); });
}

asio::awaitable<std::filesystem::path> InstantReplayState::stop_recording() {
  return serialised([this] { return stop_recording_locked(); });
}

void InstantReplayState::remember_clip_profile(const core::ReplayConfig& config) {
  std::lock_guard lock(clip_mutex_);
  clip_profile_ = config;
}

std::uint64_t InstantReplayState::current_ring_seconds(std::uint64_t buffer_duration_secs) const {
  return hotkeys_->read([&](const core::HotkeySettings& s) { return ring_seconds(buffer_duration_secs, s); });
}

// Expects the lifecycle lock. Starts capture, sound and encoder worker in that order, waits until
// the worker reports its encoder, and only then stores the runtime, so other threads see either no
// engine or a complete one. Each failure after the capture has started stops what already runs
// before the error leaves.
void InstantReplayState::start_locked(core::ReplayConfig config, std::optional<BoundGame> bound_game, bool remember) {
  validate_config(config);
  // Stored before the check for a running engine, so a start refused with AlreadyRunning has still
  // replaced the clip profile.
  if (remember) remember_clip_profile(config);
  remove_save_leftovers(resolve_output_dir(config));
  {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_) throw ReplayError::already_running();
  }

  // The channels, counters and flags are shared pointers because the parts use them from their own
  // threads, and a thread that misses its bounded join still needs them after the runtime is gone.
  auto frames = std::make_shared<FrameChannel>(kFrameChannelCapacity);
  // The capture gets the sending end and the encoder worker the receiving end, so the encoder can
  // be set up on the device the capture uses.
  auto [device_sender, device_receiver] = platform::make_oneshot<platform::DevicePtr>();
  auto commands = std::make_shared<EncoderCommandChannel>(kEncoderCommandCapacity);
  auto [ready_sender, ready_receiver] = platform::make_oneshot<EncoderReady>();
  auto ring = RingBuffer::create(current_ring_seconds(config.buffer_duration_secs));
  auto frame_rate = std::make_shared<std::atomic<std::uint32_t>>(frames_per_second(config.framerate));
  auto encoded_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto dropped_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto hold_frame_size = std::make_shared<std::atomic<bool>>(false);
  // Capture and sound are given the same instant, so that their times count from one zero.
  const StartInstant start_instant = SteadyClock::now();

  auto capture_ended = std::make_shared<std::atomic<bool>>(false);
  // Called once, on the capture thread, if the capture dies after it started.
  auto on_capture_failed = [app = app_, capture_ended](const ReplayError& error) {
    spdlog::warn("{}", error.text());
    capture_ended->store(true);
    if (app) app.emit_json("replay-error", core::Json(error.text()));
  };

  EngineParts& parts = *services_.parts;
  std::unique_ptr<CaptureRun> capture =
      parts.start_capture({config, frames, std::move(device_sender), frame_rate, dropped_frames, start_instant,
                           std::move(bound_game), std::move(on_capture_failed)});
  std::unique_ptr<AudioRun> audio = parts.start_audio_pipeline(config.audio, ring, start_instant);

  ErrorReporter report_error = [app = app_](const std::string& text) {
    if (app) app.emit_json("replay-error", core::Json(text));
  };
  platform::NamedThread worker;
  // Other exceptions, such as a std::system_error from creating the thread, become a ReplayError
  // too, because serialised() carries only that type back as a value.
  try {
    worker = parts.spawn_encoder_worker({config, std::move(device_receiver), frames, commands, std::move(ready_sender),
                                         ring, encoded_frames, std::move(report_error), hold_frame_size});
  } catch (const ReplayError&) {
    discard_parts(std::move(capture), std::move(audio), commands, {}, services_.thread_end_timeout);
    throw;
  } catch (const std::exception& e) {
    discard_parts(std::move(capture), std::move(audio), commands, {}, services_.thread_end_timeout);
    throw ReplayError::encoder_init_failed(e.what());
  }

  std::optional<EncoderReady> ready = ready_receiver.wait_for(services_.ready_timeout);
  // A receiver that is ready but gave no value has lost its sender: the worker ended without
  // reporting. This is kept apart from a plain timeout so that the error text tells which of the
  // two happened.
  const bool dropped = !ready && ready_receiver.ready();
  if (!ready || std::holds_alternative<ReplayError>(*ready)) {
    discard_parts(std::move(capture), std::move(audio), commands, std::move(worker), services_.thread_end_timeout);
    if (ready) throw std::get<ReplayError>(*ready);
    if (dropped) throw ReplayError::encoder_init_failed("Encoder initialization channel dropped");
    throw ReplayError::encoder_init_failed("Timed out waiting for WGC D3D11 device & hardware encoder init");
  }

  {
    std::lock_guard lock(runtime_mutex_);
    runtime_.emplace(EngineRuntime{.capture = std::move(capture),
                                   .audio = std::move(audio),
                                   .encoder_name = std::get<std::string>(std::move(*ready)),
                                   .config = std::move(config),
                                   .recording = std::nullopt,
                                   .encoder_commands = std::move(commands),
                                   .ring = std::move(ring),
                                   .frame_rate = std::move(frame_rate),
                                   .encoded_frames = std::move(encoded_frames),
                                   .dropped_frames = std::move(dropped_frames),
                                   .encoder_thread = std::move(worker),
                                   .capture_ended = std::move(capture_ended),
                                   .hold_frame_size = std::move(hold_frame_size)});
  }
  // Called after the block above has released the runtime mutex, since publish_activity() locks it
  // again.
  publish_activity();
}

// Expects the lifecycle lock and takes one of three ways: with a recording running, the new
// settings are mostly put off; with another target, the engine is stopped and started; otherwise
// the running engine is adjusted in place, with the encoder involved only for a changed picture.
void InstantReplayState::update_config_locked(core::ReplayConfig config, bool remember) {
  validate_config(config);
  if (remember) remember_clip_profile(config);
  bool same_target = false;
  {
    std::lock_guard lock(runtime_mutex_);
    if (!runtime_) throw ReplayError::not_running();
    if (runtime_->recording) {
      // A recording keeps its picture until it ends, so that one file holds all of it; the
      // engine then returns to these settings. Sound and the clips folder apply now.
      runtime_->recording->restore_config = config;
      if (!(config.audio == runtime_->config.audio)) runtime_->audio->apply_settings(config.audio, *runtime_->ring);
      runtime_->config.audio = config.audio;
      runtime_->config.output_directory = config.output_directory;
      return;
    }
    same_target = runtime_->config.target == config.target;
  }
  // The runtime mutex is free here, as both calls lock it themselves. The lifecycle lock held
  // throughout keeps another start or stop from slipping in between. If the new start fails, the
  // engine stays stopped and the caller gets the start's error.
  if (!same_target) {
    stop_locked();
    start_locked(std::move(config), std::nullopt, remember);
    return;
  }

  // Shares ownership of the channel, so the waits below can run without the runtime mutex and
  // status() stays responsive meanwhile.
  std::shared_ptr<EncoderCommandChannel> commands;
  bool video_changed = false;
  {
    std::lock_guard lock(runtime_mutex_);
    if (!runtime_) throw ReplayError::not_running();
    const std::uint64_t seconds = current_ring_seconds(config.buffer_duration_secs);
    video_changed = video_settings_differ(config, runtime_->config);
    if (!(config.audio == runtime_->config.audio)) runtime_->audio->apply_settings(config.audio, *runtime_->ring);
    runtime_->config = config;
    runtime_->frame_rate->store(frames_per_second(config.framerate));
    runtime_->ring->set_max_duration(seconds);
    commands = runtime_->encoder_commands;
  }
  // Everything else has been applied above, so the encoder keeps running undisturbed when only
  // sound, folder or buffer length changed.
  if (!video_changed) return;

  // One deadline covers both sending the command and waiting for its answer: with 10 s in all, a
  // send that took 2 s leaves 8 s for the reply.
  const auto deadline = SteadyClock::now() + services_.reconfigure_timeout;
  std::optional<platform::OneShotReceiver<ReconfigureReply>> reply;
  const bool sent = send_bounded(
      *commands,
      [&] {
        auto [sender, receiver] = platform::make_oneshot<ReconfigureReply>();
        // Each try replaces the receiver, so the one kept at the end belongs to the command that
        // was really sent.
        reply.emplace(std::move(receiver));
        return EncoderCommand(EncoderReconfigure{config, std::move(sender)});
      },
      deadline);
  if (!sent) {
    if (commands->closed()) throw ReplayError::not_running();
    throw ReplayError::encoder_init_failed("Timed out waiting for the encoder worker to take the new settings");
  }
  std::optional<ReconfigureReply> outcome = reply->wait_for(deadline - SteadyClock::now());
  if (!outcome) {
    // Ready without a value again means that the sender is gone, not that time ran out.
    if (reply->ready()) throw ReplayError::encoder_init_failed("Encoder worker dropped reply");
    throw ReplayError::encoder_init_failed("Timed out waiting for the encoder worker to reconfigure");
  }
  // An empty reply means success; a filled one holds the ReplayError of the reconfigure.
  if (*outcome) throw **outcome;
  publish_activity();
}

// Expects the lifecycle lock. Finishes a recording, takes the runtime away from other threads,
// then stops capture, sound and encoder with bounded waits. With no engine running it throws
// NotRunning.
void InstantReplayState::stop_locked() {
  // Counted from the start of the stop, so the teardown uses up the same time: if it takes 400 of
  // 1000 ms, saves still being written get the remaining 600.
  const auto saves_deadline = SteadyClock::now() + services_.save_wait_timeout;
  // A running recording is finished in its file before the engine goes away. One that cannot be
  // finished stays a fragmented file under its hidden name, which the next start finishes.
  if (std::optional<EndingRecording> ending = take_recording()) {
    try {
      remember_saved(end_recording(*ending));
    } catch (const ReplayError& e) {
      spdlog::error("the running recording could not be finished as the engine stopped: {}", e.text());
    }
  }

  // From the swap on, status() reports a stopped engine and new clip saves are refused, while the
  // teardown goes on without the mutex.
  std::optional<EngineRuntime> runtime;
  {
    std::lock_guard lock(runtime_mutex_);
    runtime.swap(runtime_);
  }
  if (!runtime) throw ReplayError::not_running();

  runtime->capture->stop();
  auto audio_stopped = std::make_shared<platform::OneShotReceiver<bool>>(platform::make_oneshot<bool>().second);
  {
    auto [done, finished] = platform::make_oneshot<bool>();
    *audio_stopped = std::move(finished);
    // Stopping and destroying the sound run on the pool, side by side with the encoder's shutdown
    // below. The task owns the audio object and does not use this, so it can finish late without
    // harm to the manager.
    platform::post_blocking([audio = std::move(runtime->audio), done = std::move(done)]() mutable {
      audio->stop();
      audio.reset();
      done.send(true);
    });
  }

  const auto ack_deadline = SteadyClock::now() + services_.stop_ack_timeout;
  std::optional<platform::OneShotReceiver<std::monostate>> ack;
  const bool sent = send_bounded(
      *runtime->encoder_commands,
      [&] {
        auto [sender, receiver] = platform::make_oneshot<std::monostate>();
        ack.emplace(std::move(receiver));
        return EncoderCommand(EncoderStop{std::move(sender)});
      },
      ack_deadline);
  // The result is not needed: acknowledged or not, the channel is closed next and the join has its
  // own limit.
  if (sent) ack->wait_for(ack_deadline - SteadyClock::now());
  runtime->encoder_commands->close();
  join_bounded(std::move(runtime->encoder_thread), services_.thread_end_timeout);
  if (!audio_stopped->wait_for(services_.thread_end_timeout)) {
    spdlog::warn("audio threads did not end within {} ms; they are left to end by themselves",
                 services_.thread_end_timeout.count());
  }
  // Drops the engine's hold on the ring. A save in progress has its own, so saves are waited for
  // before free heap is handed back; otherwise the ring's memory could still be in use at that
  // point.
  runtime.reset();
  if (!saves_.wait_idle_until(saves_deadline)) {
    spdlog::warn("clip saves were still being written {} ms after the engine began to stop",
                 services_.save_wait_timeout.count());
  }
  // The run's frames, encoder state and ring were freed on threads that are gone now; the heap
  // keeps such memory in their arenas unless it is handed back, and the process rests for hours.
  platform::release_free_heap();
  publish_activity();
}

// A plain function, so the ring, the folder and the cut are fixed when it is called, not when the
// result is awaited; a hotkey clip therefore ends near the key press. The shared ring pointer lets
// the save go on while the engine stops. Without a duration there is no cut.
asio::awaitable<std::filesystem::path> InstantReplayState::save_clip(std::optional<std::uint64_t> duration_secs) {
  std::shared_ptr<RingBuffer> ring;
  std::filesystem::path folder;
  {
    std::lock_guard lock(runtime_mutex_);
    if (!runtime_) return not_running_save();
    ring = runtime_->ring;
    folder = resolve_output_dir(runtime_->config);
  }
  std::optional<std::uint64_t> cut;
  std::string label = "Replay";
  if (duration_secs) {
    const std::uint64_t newest = ring->newest_end_us();
    // The multiplication is guarded against overflow: a duration too large for microseconds
    // becomes the largest span, which reaches back to the beginning.
    const std::uint64_t span = *duration_secs > UINT64_MAX / 1'000'000 ? UINT64_MAX : *duration_secs * 1'000'000;
    // With the newest end at 100,000,000 us, a 30 s clip is cut at 70,000,000; with only
    // 10,000,000 us so far, the subtraction stops at 0 instead of wrapping round.
    cut = saturating_sub(newest, span);
    label = "Clip_" + std::to_string(*duration_secs) + "s";
  }
  // The ticket is taken here, before the coroutine first runs, so a stop that begins in between
  // already counts this save.
  return save_and_remember(saves_.enter(), cut, std::move(ring), std::move(folder), std::move(label));
}

// Being a coroutine, it throws when awaited, so callers of save_clip() meet this error in the same
// place as a failed save.
asio::awaitable<std::filesystem::path> InstantReplayState::not_running_save() {
  throw ReplayError::not_running();
  co_return std::filesystem::path();
}

// The ticket counts the save as in flight until the coroutine ends.
asio::awaitable<std::filesystem::path> InstantReplayState::save_and_remember(
    [[maybe_unused]] core::WorkCount::Ticket ticket, std::optional<std::uint64_t> cut, std::shared_ptr<RingBuffer> ring,
    std::filesystem::path folder, std::string label) {
  auto saving = save_ring(cut, std::move(ring), std::move(folder), std::move(label));
  std::filesystem::path path = co_await std::move(saving);
  remember_saved(path);
  if (services_.clip_saved_chime) services_.clip_saved_chime();
  co_return path;
}

void InstantReplayState::remember_saved(const std::filesystem::path& path) {
  std::lock_guard lock(saved_mutex_);
  last_saved_path_ = path_text(path);
}

// The last path and the recording error are filled in even when no engine runs. The two mutexes
// are taken one after the other and never nested, so this adds no lock order to respect.
ReplayStatus InstantReplayState::status() const {
  ReplayStatus status;
  {
    std::lock_guard lock(saved_mutex_);
    status.last_saved_path = last_saved_path_;
    status.recording_error = recording_error_;
  }
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_) return status;
  const RingTotals totals = runtime_->ring->totals();
  // The GOP still being filled counts as buffered too: 60,000,000 us of closed video and an open
  // GOP of 1,500,000 us give 61.5 seconds. The saturating subtraction keeps an end before the
  // start from turning into a huge span.
  const std::uint64_t open_span = totals.has_open_gop ? saturating_sub(totals.open_end_us, totals.open_start_us) : 0;
  status.running = true;
  status.buffered_duration_secs = static_cast<double>(totals.video_duration_us + open_span) / 1e6;
  status.buffered_bytes = totals.video_bytes + totals.open_bytes + totals.audio_bytes;
  status.gop_count = totals.closed_gops + (totals.has_open_gop ? 1 : 0);
  // A recording that failed is shown as inactive at once, even while its session is still attached
  // to the runtime.
  if (runtime_->recording && !runtime_->recording->recording->failed()) {
    status.recording_active = true;
    const auto elapsed = SteadyClock::now() - runtime_->recording->started_at;
    status.recording_elapsed_secs = elapsed.count() > 0 ? std::chrono::duration<double>(elapsed).count() : 0.0;
  }
  status.active_encoder = runtime_->encoder_name;
  status.active_capture_label = runtime_->capture->label();
  if (runtime_->capture_ended && runtime_->capture_ended->load()) *status.active_capture_label += " (capture stopped)";
  status.encoded_frames = runtime_->encoded_frames->load();
  status.dropped_frames = runtime_->dropped_frames->load();
  return status;
}

// Must be called without the runtime mutex, which it takes and holds across the callbacks. Those
// must therefore not call status() or another method that locks it. With no engine running, the
// default activity is sent, which clears the earlier one.
void InstantReplayState::publish_activity() const {
  if (!services_.set_replay_mode) return;
  std::lock_guard lock(runtime_mutex_);
  ReplayActivity activity;
  if (runtime_) {
    static constexpr std::string_view kActiveGamePrefix = "Active Game: ";
    const std::string& label = runtime_->capture->label();
    activity.active = true;
    activity.recording = runtime_->recording.has_value();
    activity.specs = std::string(resolution_label(runtime_->config.resolution)) + " \u2022 " +
                     std::to_string(frames_per_second(runtime_->config.framerate)) + " FPS \u2022 " +
                     encoder_label(runtime_->encoder_name);
    // The text after the prefix is the game, so "Active Game: Chess" yields "Chess"; for other
    // capture labels the foreground window is asked instead.
    if (label.size() >= kActiveGamePrefix.size() && label.starts_with(kActiveGamePrefix)) {
      activity.game = label.substr(kActiveGamePrefix.size());
    } else if (services_.foreground_game) {
      activity.game = services_.foreground_game();
    }
  }
  services_.set_replay_mode(activity);
}

core::HotkeySettings InstantReplayState::hotkey_settings() const {
  return hotkeys_->get();
}

// The hotkeys are replaced first because current_ring_seconds() reads them to find the longest
// clip. During a recording the ring keeps its fixed recording length, whatever the hotkeys say.
void InstantReplayState::set_hotkey_settings(core::HotkeySettings settings) {
  hotkeys_->replace(normalize_hotkey_settings(std::move(settings)));
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_) return;
  runtime_->ring->set_max_duration(runtime_->recording ? services_.recording_ring_seconds
                                                       : current_ring_seconds(runtime_->config.buffer_duration_secs));
}

// Despite the name it returns only the target: that of the running engine, or that of the stored
// clip profile when none runs.
core::CaptureTarget InstantReplayState::current_config() const {
  {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_) return runtime_->config.target;
  }
  std::lock_guard lock(clip_mutex_);
  return clip_profile_.target;
}

core::ReplayConfig InstantReplayState::clip_profile() const {
  std::lock_guard lock(clip_mutex_);
  return clip_profile_;
}

core::ReplayConfig InstantReplayState::record_profile() const {
  std::lock_guard lock(record_mutex_);
  return record_profile_;
}

// A profile that fails validation is skipped without an error and the stored one stays. Sound
// settings reach a running engine at once, while picture settings wait for an update or a start.
// The runtime mutex is released before output_folders(), which locks it itself.
void InstantReplayState::set_profile_configs(const core::ReplayConfig& clip, const core::ReplayConfig& record) {
  if (is_valid(clip)) remember_clip_profile(clip);
  if (is_valid(record)) {
    std::lock_guard lock(record_mutex_);
    record_profile_ = record;
  }
  {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_) {
      // The record profile's sound is in force while a recording runs, the clip profile's
      // otherwise. Equal settings are not applied again.
      const core::AudioCaptureConfig& active = runtime_->recording ? record.audio : clip.audio;
      if (!(active == runtime_->config.audio)) {
        runtime_->audio->apply_settings(active, *runtime_->ring);
        runtime_->config.audio = active;
      }
    }
  }
  // The clips folders are known now: recordings a crash left unfinished in them are finished.
  recovery_.scan_once(output_folders());
}

// Each source is copied under its own mutex, and no two are held together. A folder is compared
// after resolving, so an unset folder and the default written out in the same form count once.
std::vector<std::filesystem::path> InstantReplayState::output_folders() const {
  std::vector<std::filesystem::path> folders;
  auto add = [&](const core::ReplayConfig& config) {
    auto folder = resolve_output_dir(config);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  };
  add(clip_profile());
  add(record_profile());
  std::optional<core::ReplayConfig> running;
  {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_) running = runtime_->config;
  }
  if (running) add(*running);
  return folders;
}

std::optional<platform::WindowHandle> InstantReplayState::captured_game_window() const {
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_) return std::nullopt;
  return runtime_->capture->game_window();
}

// Copies the settings and the window under one lock, so both belong to the same run. A running
// recording rules the engine out, as a restart through stop() would end that recording.
std::optional<ActiveGameCapture> InstantReplayState::active_game_capture() const {
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_ || runtime_->recording || !std::holds_alternative<core::CaptureTarget::ActiveGame>(runtime_->config.target.kind)) {
    return std::nullopt;
  }
  return ActiveGameCapture{runtime_->config, runtime_->capture->game_window()};
}

}  // namespace pelko::replay
