// The replay manager's side of a continuous recording: starting one (with the engine on the
// recording's settings), ending it (its file finished and named), ending one that stopped by
// itself, and putting the engine back as it was before.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "replay/clip_writer.h"
#include "replay/replay_manager.h"

namespace pelko::replay {

using SteadyClock = std::chrono::steady_clock;

void InstantReplayState::start_recording_locked(core::ReplayConfig config) {
  validate_config(config);
  {
    std::lock_guard lock(record_mutex_);
    record_profile_ = config;
  }
  end_failed_recording_locked();  // one that stopped by itself is done with first
  std::optional<core::ReplayConfig> previous;
  {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_ && runtime_->recording) return;  // it goes on as it is
    if (runtime_) previous = runtime_->config;
  }

  EndingRecording way_back;  // what a failed start puts back
  config.buffer_duration_secs = std::clamp<std::uint64_t>(services_.recording_ring_seconds, 30, 180);
  if (!previous) {
    start_locked(config, std::nullopt, false);
    way_back.session.started_engine = true;
  } else if (video_settings_differ(config, *previous) || !(config.target == previous->target) ||
             !(config.audio == previous->audio)) {
    update_config_locked(config, false);
    way_back.session.restore_config = previous;
  }

  std::filesystem::path folder;
  bool sound = false;
  {
    std::lock_guard lock(runtime_mutex_);
    if (!runtime_) throw ReplayError::not_running();
    way_back.ring = runtime_->ring;
    way_back.hold_frame_size = runtime_->hold_frame_size;
    way_back.own_ring_seconds = current_ring_seconds(runtime_->config.buffer_duration_secs);
    folder = resolve_output_dir(runtime_->config);
    const core::AudioCaptureConfig& audio = runtime_->config.audio;
    sound = audio.desktop_enabled || audio.mic_enabled || audio.discord_enabled || audio.game_enabled;
  }
  std::shared_ptr<Recording> recording;
  try {
    recording = Recording::create(folder, unix_time_ms(), sound, services_.recording_limits,
                                  [this](const std::string& text) { recording_failed(text); });
  } catch (const ReplayError&) {
    put_engine_back_locked(way_back);
    throw;
  }
  // The encoder keeps its frame size before the first group the recording takes is made.
  way_back.hold_frame_size->store(true);
  way_back.ring->set_max_duration(services_.recording_ring_seconds);
  recording->begin(way_back.ring->attach(recording));
  {
    std::lock_guard lock(saved_mutex_);
    recording_error_.reset();
  }
  {
    std::lock_guard lock(runtime_mutex_);
    way_back.session.recording = recording;
    way_back.session.started_at = SteadyClock::now();
    runtime_->recording = way_back.session;
  }
  publish_activity();
}

std::optional<InstantReplayState::EndingRecording> InstantReplayState::take_recording(bool only_failed) {
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_ || !runtime_->recording) return std::nullopt;
  if (only_failed && !runtime_->recording->recording->failed()) return std::nullopt;
  EndingRecording ending{*std::move(runtime_->recording), runtime_->ring, runtime_->hold_frame_size,
                         current_ring_seconds(runtime_->config.buffer_duration_secs)};
  runtime_->recording.reset();
  return ending;
}

std::filesystem::path InstantReplayState::end_recording(EndingRecording& ending) {
  Recording& recording = *ending.session.recording;
  FollowEnd end = ending.ring->detach(recording);
  ending.hold_frame_size->store(false);
  return recording.finish(std::move(end));
}

void InstantReplayState::put_engine_back_locked(const EndingRecording& ending) {
  if (ending.session.started_engine) {
    try {
      stop_locked();
    } catch (const ReplayError& e) {
      spdlog::warn("stopping the engine after a recording failed: {}", e.text());
    }
  } else if (!ending.session.restore_config) {
    ending.ring->set_max_duration(ending.own_ring_seconds);
  } else {
    try {
      update_config_locked(*ending.session.restore_config, false);
    } catch (const ReplayError& e) {
      spdlog::warn("restoring the engine after a recording failed: {}", e.text());
    }
  }
}

std::filesystem::path InstantReplayState::stop_recording_locked() {
  std::optional<EndingRecording> ending = take_recording();
  if (!ending) {
    // A recording that stopped by itself is not reported as saved by a later Stop.
    std::lock_guard lock(saved_mutex_);
    if (recording_error_) throw ReplayError::muxing_failed(*recording_error_);
    throw ReplayError::not_running();
  }
  std::optional<ReplayError> error;
  std::filesystem::path path;
  try {
    path = end_recording(*ending);
    remember_saved(path);
  } catch (const ReplayError& e) {
    error = e;
  }
  put_engine_back_locked(*ending);
  publish_activity();
  if (error) throw *error;
  return path;
}

void InstantReplayState::recording_failed(const std::string& text) {
  {
    std::lock_guard lock(saved_mutex_);
    recording_error_ = text;
  }
  if (app_) app_.emit_json("replay-error", core::Json(text));
  platform::post_blocking([this, ticket = background_.enter()] { end_failed_recording(); });
}

void InstantReplayState::end_failed_recording() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  end_failed_recording_locked();
}

void InstantReplayState::end_failed_recording_locked() {
  std::optional<EndingRecording> ending = take_recording(/*only_failed=*/true);
  if (!ending) return;  // a stop took it first
  try {
    end_recording(*ending);
  } catch (const ReplayError&) {
    // Its failure was told already.
  }
  put_engine_back_locked(*ending);
  publish_activity();
}

}  // namespace pelko::replay
