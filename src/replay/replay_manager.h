#pragma once
// The replay manager: the one object through which commands, hotkeys and watchers reach the
// engine. It owns what outlives an engine run (the two profiles, the hotkeys, the last saved
// path) and, while the engine runs, the record of the running engine.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/settings.h"
#include "core/work_count.h"
#include "platform/shell.h"
#include "replay/engine_parts.h"
#include "replay/hotkey.h"
#include "replay/recording/recording.h"
#include "replay/recording/recording_recovery.h"
#include "replay/replay_error.h"
#include "replay/replay_status.h"
#include "replay/ring_buffer.h"

namespace pelko::replay {

// What the Discord presence is told about the engine.
struct ReplayActivity {
  bool active = false;
  bool recording = false;
  std::optional<std::string> game;
  std::optional<std::string> specs;  // "1080p • 60 FPS • NVENC"
  bool operator==(const ReplayActivity&) const = default;
};

struct ReplayServices {
  std::shared_ptr<EngineParts> parts;
  // Tells the presence what the engine does; empty when nobody listens.
  std::function<void(const ReplayActivity&)> set_replay_mode;
  // The recognised game in the foreground window, if any.
  std::function<std::optional<std::string>()> foreground_game;
  // Plays the clip-saved chime when it is switched on.
  std::function<void()> clip_saved_chime;
  std::chrono::milliseconds ready_timeout{5000};
  std::chrono::milliseconds stop_ack_timeout{3000};
  std::chrono::milliseconds reconfigure_timeout{10000};
  // How long a stop waits for a worker or the audio threads to end before leaving them to end
  // by themselves.
  std::chrono::milliseconds thread_end_timeout{10000};
  // How long a stop waits for clip saves that are still being written.
  std::chrono::milliseconds save_wait_timeout{1000};
  // The ring's length while a recording runs: how far back a clip saved meanwhile can reach. The
  // recording itself goes to disk and is as long as it runs.
  std::uint64_t recording_ring_seconds = 180;
  RecordingLimits recording_limits;
};

struct RecordingSession {
  std::shared_ptr<Recording> recording;
  // The configuration the engine returns to when the recording ends; none when the recording
  // changed nothing of the engine.
  std::optional<core::ReplayConfig> restore_config;
  std::chrono::steady_clock::time_point started_at;
  bool started_engine = false;  // the recording started the engine and stops it again
};

struct EngineRuntime {
  std::unique_ptr<CaptureRun> capture;
  std::unique_ptr<AudioRun> audio;
  std::string encoder_name;
  core::ReplayConfig config;
  std::optional<RecordingSession> recording;
  std::shared_ptr<EncoderCommandChannel> encoder_commands;
  std::shared_ptr<RingBuffer> ring;
  FrameRateCell frame_rate;
  FrameCounter encoded_frames;
  FrameCounter dropped_frames;
  platform::NamedThread encoder_thread;
  // Set when the capture ended by itself (its window closed, frames failed): the engine keeps
  // the buffered media, and the status says the capture stopped.
  std::shared_ptr<std::atomic<bool>> capture_ended;
  FrameSizeHold hold_frame_size;  // held while a recording runs
};

// A folder as the user types it: "~" alone, or followed by "/", stands for the home folder (the
// user's profile folder, where the default clips folder lies); any other text is the folder as
// it is. Without a known home folder the text stays as it is.
std::filesystem::path expand_home(const std::filesystem::path& folder);

// The clips folder: output_directory when set (with expand_home), else Videos/InstantReplays in
// the user's profile folder ("." when none is known).
std::filesystem::path resolve_output_dir(const core::ReplayConfig& config);

// Whether the two differ in what the encoder makes of the picture (resolution, framerate,
// bitrate, encoder).
bool video_settings_differ(const core::ReplayConfig& a, const core::ReplayConfig& b);

// Checks the ranges the engine accepts. Throws ReplayError.
void validate_config(const core::ReplayConfig& config);

// The path as UTF-8 text, each malformed byte sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The ring length for a buffer length: never shorter than the longest clip hotkey, 30..180 s.
std::uint64_t ring_seconds(std::uint64_t buffer_duration_secs, const core::HotkeySettings& hotkeys);

// A running engine that captures the active game and records nothing: what the active-game
// watcher may restart, with the capture's game window (none while it waits for a game).
struct ActiveGameCapture {
  core::ReplayConfig config;
  std::optional<platform::WindowHandle> game_window;
};

class InstantReplayState {
 public:
  InstantReplayState(platform::AppHandle app, ReplayServices services);
  ~InstantReplayState();
  InstantReplayState(const InstantReplayState&) = delete;
  InstantReplayState& operator=(const InstantReplayState&) = delete;

  // Start, update_config, stop, start_recording and stop_recording are serialised with each
  // other; every wait inside them is bounded. They throw ReplayError.
  asio::awaitable<void> start(core::ReplayConfig config, std::optional<BoundGame> bound_game,
                              bool remember_as_clip_profile);
  // While a recording runs, the engine's video settings and target stay as they are: the new
  // configuration is what the engine returns to when the recording ends. Sound settings and the
  // clips folder apply at once.
  asio::awaitable<void> update_config(core::ReplayConfig config, bool remember_as_clip_profile);
  // A running recording is finished first, and clip saves still being written are waited for a
  // while (services' save_wait_timeout).
  asio::awaitable<void> stop();
  asio::awaitable<std::filesystem::path> save_clip(std::optional<std::uint64_t> duration_secs);
  // A recording goes to disk as it runs (Recording). Starting one while one runs keeps the
  // running one and only stores the record profile.
  asio::awaitable<void> start_recording(core::ReplayConfig config);
  asio::awaitable<std::filesystem::path> stop_recording();

  ReplayStatus status() const;
  void publish_activity() const;

  core::HotkeySettings hotkey_settings() const;
  // Normalises and stores the settings and re-sizes a running ring.
  void set_hotkey_settings(core::HotkeySettings settings);
  std::shared_ptr<SharedHotkeySettings> shared_hotkeys() const { return hotkeys_; }

  core::CaptureTarget current_config() const;
  core::ReplayConfig clip_profile() const;
  core::ReplayConfig record_profile() const;
  void set_profile_configs(const core::ReplayConfig& clip, const core::ReplayConfig& record);
  // The folders the engine writes clips into: those of both profiles and, while it runs, of the
  // settings in force (each once, in that order).
  std::vector<std::filesystem::path> output_folders() const;
  std::optional<platform::WindowHandle> captured_game_window() const;
  // Read in one step under the runtime mutex; none unless the engine runs an ActiveGame capture
  // without a recording.
  std::optional<ActiveGameCapture> active_game_capture() const;
  std::atomic<bool>& rebind_in_progress() { return rebind_in_progress_; }
  const platform::AppHandle& app() const { return app_; }

 private:
  void start_locked(core::ReplayConfig config, std::optional<BoundGame> bound_game, bool remember);
  void update_config_locked(core::ReplayConfig config, bool remember);
  void stop_locked();
  void start_recording_locked(core::ReplayConfig config);
  std::filesystem::path stop_recording_locked();

  // A recording taken out of the running engine, with what ending it needs.
  struct EndingRecording {
    RecordingSession session;
    std::shared_ptr<RingBuffer> ring;
    FrameSizeHold hold_frame_size;
    std::uint64_t own_ring_seconds = 0;  // the ring length of the configuration in force
  };
  // None when no recording runs (or, with only_failed, when it has not ended by itself).
  std::optional<EndingRecording> take_recording(bool only_failed = false);
  // Detaches it from the ring and frees the encoder's frame size; then, unless it ended by
  // itself, finishes its file. Throws ReplayError.
  static std::filesystem::path end_recording(EndingRecording& ending);
  // Puts the engine back as it was before the recording.
  void put_engine_back_locked(const EndingRecording& ending);
  // Ends a recording that stopped by itself (a write failed), unless a stop took it first.
  void end_failed_recording();  // takes the lifecycle lock
  void end_failed_recording_locked();
  void recording_failed(const std::string& text);

  std::uint64_t current_ring_seconds(std::uint64_t buffer_duration_secs) const;
  void remember_saved(const std::filesystem::path& path);
  static asio::awaitable<std::filesystem::path> not_running_save();
  asio::awaitable<std::filesystem::path> save_and_remember(core::WorkCount::Ticket ticket,
                                                           std::optional<std::uint64_t> cut,
                                                           std::shared_ptr<RingBuffer> ring,
                                                           std::filesystem::path folder, std::string label);
  void remember_clip_profile(const core::ReplayConfig& config);

  // Runs body on the blocking pool under the lifecycle lock; ReplayError reaches the caller.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> serialised(F body);

  platform::AppHandle app_;
  ReplayServices services_;
  std::shared_ptr<SharedHotkeySettings> hotkeys_ = std::make_shared<SharedHotkeySettings>();

  // Outer lock: taken before the runtime mutex, held across the waits of one lifecycle step.
  std::mutex lifecycle_mutex_;
  mutable std::mutex runtime_mutex_;
  std::optional<EngineRuntime> runtime_;

  mutable std::mutex saved_mutex_;
  std::optional<std::string> last_saved_path_;
  std::optional<std::string> recording_error_;  // why the last recording stopped by itself
  mutable std::mutex clip_mutex_;
  core::ReplayConfig clip_profile_;
  mutable std::mutex record_mutex_;
  core::ReplayConfig record_profile_;
  std::atomic<bool> rebind_in_progress_{false};

  core::WorkCount saves_;       // clip saves being written
  core::WorkCount background_;  // jobs that use this object from the blocking pool
  RecoveryScans recovery_;      // last: its scans end before the rest goes
};

}  // namespace pelko::replay
