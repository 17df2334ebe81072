#pragma once
// A continuous recording, written to disk as it is made. It follows the ring (RingFollower): each
// group of pictures the ring closes goes out, with the sound up to its end, as one fragment of a
// fragmented MP4, written by a thread of its own ("recording-writer"), so the file grows with the
// recording while memory does not, and a file cut short by a crash reads up to its last fragment.
// While it runs the file is hidden in the clips folder as ".Recording_{unix_ms}.mp4.recording";
// finish() writes the open group as the last fragment, makes the file a plain MP4 in place and
// names it "Recording_{unix_ms}.mp4".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/thread.h"
#include "replay/replay_error.h"
#include "replay/ring_buffer.h"

namespace pelko::media::mp4 {
class FragmentedMp4Writer;
}

namespace pelko::replay {

// The hidden name of a running recording, with "_2", "_3", … after unix_ms for the n-th name tried.
std::string recording_file_name(std::uint64_t unix_ms, int attempt = 1);
// The start time in a running recording's name, or none when `name` is not one.
std::optional<std::uint64_t> recording_file_time(std::string_view name);
// The name a finished recording takes: "Recording_{unix_ms}.mp4", "…_2.mp4" for the second try, ….
std::string finished_recording_name(std::uint64_t unix_ms, int attempt = 1);
// Renames a finished recording to the first free such name in `folder` (never replacing a file)
// and makes the new name durable. Throws platform::FileError.
std::filesystem::path name_finished_recording(const std::filesystem::path& file, const std::filesystem::path& folder,
                                              std::uint64_t unix_ms);

// Whether `path` is the file of a recording this process is still writing or finishing.
bool is_running_recording(const std::filesystem::path& path);

struct RecordingLimits {
  // How far, in media time, the writer may fall behind the encoder before the recording ends with
  // an error instead of holding more in memory.
  std::uint64_t max_backlog_us = 30'000'000;
  // How long finish() waits for what the ring handed before its detach to arrive.
  std::chrono::milliseconds handing_wait{1000};
  // Called on the writer thread after each fragment is written (benchmarks).
  std::function<void()> after_fragment;
};

class Recording final : public RingFollower {
 public:
  // Told once, on the writer thread, when the recording ended by itself: why, and where what it
  // recorded is kept.
  using FailureReport = std::function<void(const std::string& text)>;

  // Creates the folder with its parents and the hidden file in it, and starts the writer. With
  // `sound`, the file has a sound track even if no packet has come by its first fragment. Throws
  // ReplayError (MuxingFailed).
  static std::shared_ptr<Recording> create(const std::filesystem::path& folder, std::uint64_t unix_ms, bool sound,
                                           RecordingLimits limits, FailureReport on_failure);
  ~Recording() override;  // stops the writer; an unfinished file stays under its hidden name
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // What the ring held when it attached this recording; the writer starts with it.
  void begin(FollowStart start);
  void take_group(SharedGop gop, std::uint64_t handing) override;
  void take_audio(AudioPacket packet, std::uint64_t handing) override;
  void take_headers(CodecHeaders headers, std::uint64_t handing) override;

  // Ends the recording once the ring has detached it: the open group and the remaining sound go
  // out as the last fragment, the file becomes a plain MP4 and takes its final name (never
  // replacing a file), which is returned. Throws ReplayError (MuxingFailed): the failure of a
  // recording that ended by itself, or why this one could not be finished; a recording that
  // holds no frame leaves no file.
  std::filesystem::path finish(FollowEnd end);

  const std::filesystem::path& hidden_path() const { return hidden_path_; }
  // The recording ended by itself (see FailureReport).
  bool failed() const;

 private:
  class Writer;  // the file's side, used on the writer thread only

  Recording(std::filesystem::path hidden_path, std::unique_ptr<Writer> writer, RecordingLimits limits,
            FailureReport on_failure);

  // What the ring handed and the writer has not written yet, under mutex_.
  struct Queue {
    bool begun = false;
    std::optional<CodecHeaders> headers;
    std::uint32_t audio_bitrate = 0;
    std::deque<SharedGop> groups;   // closed, oldest first
    std::deque<AudioPacket> audio;  // by timestamp
    std::uint64_t backlog_us = 0;   // media time of the groups waiting
    std::uint64_t handings = 0;     // received
    std::optional<FollowEnd> end;   // finish() asked
    std::chrono::steady_clock::time_point end_asked;
    bool quit = false;         // the destructor asked
    bool fell_behind = false;  // the backlog reached its bound: nothing more is taken
    bool failed = false;       // the recording ended by itself
    std::optional<std::string> failure_text;
    bool done = false;  // the writer has ended
    std::optional<std::filesystem::path> finished_path;
    std::optional<ReplayError> finish_error;
  };

  void run_writer();
  // Writes every group handed so far, then, once finish() asked and what the ring handed before
  // its detach has come, the last fragment. Returns with the lock held when the writer is to end.
  void write_until_done(std::unique_lock<std::mutex>& lock);
  bool ready_to_end_locked() const;

  const std::filesystem::path hidden_path_;
  std::unique_ptr<Writer> writer_;
  const RecordingLimits limits_;
  const FailureReport on_failure_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Queue queue_;
  std::atomic<bool> ended_by_itself_{false};  // read without the lock by the status
  platform::NamedThread writer_thread_;
};

}  // namespace pelko::replay
