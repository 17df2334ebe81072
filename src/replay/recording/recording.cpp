/*
 * Writes a running recording to disk as a fragmented MP4 under a hidden name and turns it into a
 * plain MP4 with its final name at the end. The take_ methods and begin() only queue groups, sound
 * and headers under the mutex, and a single writer thread writes each group as one fragment with
 * the lock released. finish() hands over the open group and waits for that thread. If writing
 * fails, the folder vanishes or the writer falls behind, the thread saves what it can and reports
 * the text. Destroying the object without finish() leaves the fragmented file as it is.
 */
#include "replay/recording/recording.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/text.h"
#include "media/mp4/fragmented_writer.h"
#include "platform/durable_file.h"
#include "replay/clip_writer.h"
#include "replay/replay_error.h"
#include "replay/sample_timing.h"

namespace pelko::replay {
namespace fs = std::filesystem;
namespace mp4 = media::mp4;

namespace {

// recording_file_name builds names from these two and recording_file_time takes them apart, so
// files left by an earlier run are recognised only while both stay the same.
constexpr std::string_view kHiddenPrefix = ".Recording_";
constexpr std::string_view kHiddenSuffix = ".mp4.recording";
constexpr int kMaxNameAttempts = 1000;
// One tick per microsecond lets the frame times, which are in microseconds too, go into the video
// track without conversion or rounding.
constexpr std::uint32_t kMovieTimescale = 1'000'000;  // the video track's too: microseconds
// open() adds the video track first and the sound track second, in the order of these numbers.
constexpr std::uint32_t kVideoTrack = 1;
constexpr std::uint32_t kSoundTrack = 2;
constexpr std::size_t kCopyChunk = 8 * 1024 * 1024;

std::string text_of(const fs::path& path) { return core::lossy_utf8(path.string()); }

// The files of the recordings alive in this process, as resolved paths: never recovered under them.
struct RunningFiles {
  std::mutex mutex;
  std::set<fs::path> paths;
};
RunningFiles& running_files() {
  static RunningFiles files;
  return files;
}
// Makes two spellings of one path compare equal. A path that cannot be resolved is used as given.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path : out;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Creates the first free hidden name for a recording that began at unix_ms.
std::pair<fs::path, platform::OutputFile> create_hidden_file(const fs::path& folder, std::uint64_t unix_ms) {
  // The name is claimed by creating the file, not by looking first, so two recordings begun in the
  // same millisecond get different names. Only "already exists" leads to the next attempt; other
  // errors, and the thousandth collision, are thrown.
  for (int attempt = 1;; ++attempt) {
    fs::path path = folder / recording_file_name(unix_ms, attempt);
    try {
      return {path, platform::OutputFile::create_new(path)};
    } catch (const platform::FileError& e) {
      if (e.error_number != EEXIST || attempt >= kMaxNameAttempts) throw;
    }
  }
}

}  // namespace

// Time 1700000000000 gives ".Recording_1700000000000.mp4.recording", and attempt 2 puts "_2" after
// the time.
std::string recording_file_name(std::uint64_t unix_ms, int attempt) {
  std::string name = std::string(kHiddenPrefix) + std::to_string(unix_ms);
  if (attempt > 1) name += "_" + std::to_string(attempt);
  return name + std::string(kHiddenSuffix);
}

// The inverse of recording_file_name: gives the time back and ignores the attempt number, but
// insists that it consists of digits, so "123_" and "123_x" between prefix and suffix are refused.
std::optional<std::uint64_t> recording_file_time(std::string_view name) {
  if (!name.starts_with(kHiddenPrefix) || !name.ends_with(kHiddenSuffix)) return std::nullopt;
  name = name.substr(kHiddenPrefix.size(), name.size() - kHiddenPrefix.size() - kHiddenSuffix.size());
  const std::string_view time = name.substr(0, name.find('_'));
  // Nineteen digits always fit into 64 bits, so stoull below cannot overflow and throw.
  if (!all_digits(time) || time.size() > 19) return std::nullopt;
  if (time.size() < name.size() && !all_digits(name.substr(time.size() + 1))) return std::nullopt;
  return std::stoull(std::string(time));
}

bool is_running_recording(const fs::path& path) {
  // Resolved before locking, so the file system is not consulted under the mutex.
  const fs::path wanted = resolved(path);
  std::lock_guard lock(running_files().mutex);
  return running_files().paths.contains(wanted);
}

std::string finished_recording_name(std::uint64_t unix_ms, int attempt) {
  return clip_file_name("Recording", unix_ms, attempt);
}

// Renames first and flushes the folder afterwards. A failed flush is only logged because the file
// already has its name; a failed rename is thrown as FileError, and the file then still has its
// hidden name.
fs::path name_finished_recording(const fs::path& file, const fs::path& folder, std::uint64_t unix_ms) {
  fs::path path = platform::rename_to_free_name(file, folder,
                                                [&](int attempt) { return finished_recording_name(unix_ms, attempt); });
  try {
    platform::sync_folder(folder);
  } catch (const platform::FileError& e) {
    spdlog::warn("the folder of the recording {} could not be flushed: {}", text_of(path), e.what());
  }
  return path;
}

// The file's side of a recording: its MP4 writer, made at the first fragment (it needs the
// encoder's headers), and what each way of ending leaves on disk. Used on the writer thread only.
class Recording::Writer {
 public:
  // Decides how the recording is saved: in place for WriteFailed and FellBehind, by copying for
  // FolderGone. The cause is filled in for WriteFailed only.
  struct Failure {
    enum class Kind { WriteFailed, FolderGone, FellBehind } kind;
    std::string cause;
  };

  Writer(fs::path folder, fs::path hidden, std::uint64_t unix_ms, bool sound, platform::OutputFile file,
         platform::InputFile reader)
      : folder_(std::move(folder)),
        hidden_(std::move(hidden)),
        unix_ms_(unix_ms),
        sound_(sound),
        file_(std::move(file)),
        reader_(std::move(reader)),
        registered_(resolved(hidden_)) {
    std::lock_guard lock(running_files().mutex);
    running_files().paths.insert(registered_);
  }

  // The file is closed or removed before its path leaves the set, so is_running_recording stays
  // true until this object is finished with it.
  ~Writer() {
    mp4_.reset();  // closed as it is: it still reads up to its last fragment
    if (file_) {   // nothing was written: no file is left behind
      file_.reset();
      std::error_code ec;
      fs::remove(hidden_, ec);
    }
    std::lock_guard lock(running_files().mutex);
    running_files().paths.erase(registered_);
  }

  // One fragment: the group and the sound given (what lies before the recording's first frame
  // is left out).
  std::optional<Failure> write_group(const Gop& gop, const std::vector<AudioPacket>& sound,
                                     const std::optional<CodecHeaders>& headers, std::uint32_t audio_bitrate) {
    // An empty group is no failure. It does not open the file either, so it cannot set the origin.
    if (gop.frames.empty()) return std::nullopt;
    if (!mp4_) {
      if (!headers) {
        spdlog::warn("recording: a group of pictures came before the encoder's headers and is left out");
        return std::nullopt;
      }
      try {
        open(*headers, audio_bitrate, !sound.empty());
      } catch (const std::exception& e) {
        return Failure{Failure::Kind::WriteFailed, e.what()};
      }
      // The first written group fixes the file's zero; later times are counted from it. With an
      // origin of 5,000,000, a group starting at 7,000,000 gets decode time 2,000,000.
      origin_us_ = gop.start_us;
    }

    std::vector<const EncodedFrame*> frames;
    frames.reserve(gop.frames.size());
    for (const EncodedFrame& frame : gop.frames) frames.push_back(&frame);
    std::vector<const AudioPacket*> packets;
    if (has_sound_track_) {
      for (const AudioPacket& packet : sound)
        if (packet.pts_us >= origin_us_) packets.push_back(&packet);
    }

    std::vector<mp4::FragmentRun> runs;
    runs.push_back(run_of(kVideoTrack, saturating_sub(gop.start_us, origin_us_), video_samples(frames)));
    // Without packets the fragment carries video alone; front() below relies on this check.
    if (!packets.empty()) {
      const std::vector<TimedSample> timed = audio_samples(packets, origin_us_);
      runs.push_back(run_of(kSoundTrack, timed.front().start, timed));
    }
    try {
      mp4_->write_fragment(runs);
    } catch (const std::exception& e) {
      return Failure{Failure::Kind::WriteFailed, e.what()};
    }
    // finish() uses this as the end of the video when no group is open.
    end_us_ = gop.end_us;
    // On POSIX systems writes to a deleted file still succeed, so a removed folder would go
    // unnoticed without asking after each fragment.
    if (!mp4_->still_named()) return Failure{Failure::Kind::FolderGone, {}};
    return std::nullopt;
  }

  // The last fragment, then the plain MP4 under its final name. Throws ReplayError.
  fs::path finish(const std::optional<Gop>& open_gop, std::vector<AudioPacket> sound,
                  const std::optional<CodecHeaders>& headers, std::uint32_t audio_bitrate) {
    // Sound further behind the last picture than kSoundTailUs is cut, so the sound track does not
    // run on long after the video. The remaining sound is written together with the open group.
    const std::uint64_t video_end = open_gop ? open_gop->end_us : end_us_;
    std::erase_if(sound, [&](const AudioPacket& p) { return p.pts_us > saturating_add(video_end, kSoundTailUs); });
    std::optional<Failure> failure;
    if (open_gop) failure = write_group(*open_gop, sound, headers, audio_bitrate);
    // No MP4 writer and no failure means that no group was ever written, so the empty hidden file
    // is removed and the caller gets an error instead of a path.
    if (!failure && !mp4_) {
      file_.reset();
      std::error_code ec;
      fs::remove(hidden_, ec);
      throw ReplayError::muxing_failed("No encoded frames captured yet");
    }
    if (!failure) {
      try {
        mp4_->finish();
      } catch (const std::exception& e) {
        failure = Failure{Failure::Kind::WriteFailed, e.what()};
      }
    }
    // mp4_ is still set if a fragment had been written, which is how keep_after knows there is
    // something to keep.
    if (failure) throw ReplayError::muxing_failed("The recording could not be finished: " + keep_after(*failure));
    // Closes the file before it is renamed.
    mp4_.reset();
    try {
      return name_finished_recording(hidden_, folder_, unix_ms_);
    } catch (const platform::FileError& e) {
      throw ReplayError::muxing_failed("The finished recording could not be named: " + std::string(e.what()) +
                                       ". It is kept in " + text_of(hidden_) + ".");
    }
  }

  // Ends a recording that cannot go on: keeps what it wrote and says why and where.
  std::string give_up(const Failure& failure) { return "Recording stopped: " + keep_after(failure); }

 private:
  void open(const CodecHeaders& headers, std::uint32_t audio_bitrate, bool sound_now) {
    // Fixed for the whole file at the first fragment: a sound track exists if sound was asked for
    // or has already arrived. Without one, later sound is left out by write_group.
    has_sound_track_ = sound_ || sound_now;
    std::vector<mp4::TrackSpec> tracks;
    tracks.push_back({.timescale = kMovieTimescale,
                      .entry = mp4::AvcSampleEntry{headers.width, headers.height, headers.sps, headers.pps}});
    if (has_sound_track_) {
      tracks.push_back({.timescale = kAudioTrackRate, .entry = mp4::AacSampleEntry{.bitrate = audio_bitrate}});
    }
    platform::OutputFile file = std::move(*file_);
    // Moving from an optional's value leaves the optional engaged. Without this reset the
    // destructor would take the file for unwritten and delete the recording.
    file_.reset();
    mp4_ = std::make_unique<mp4::FragmentedMp4Writer>(std::move(file), mp4::clip_file_type(), kMovieTimescale,
                                                      std::move(tracks));
  }

  static mp4::FragmentRun run_of(std::uint32_t track, std::uint64_t decode_time,
                                 const std::vector<TimedSample>& timed) {
    mp4::FragmentRun run{.track_id = track, .decode_time = decode_time, .samples = {}};
    run.samples.reserve(timed.size());
    for (const TimedSample& s : timed) run.samples.push_back({sample_bytes(s), s.duration, s.sync, 0});
    return run;
  }

  // "{why}. {where what was written is kept}"
  std::string keep_after(const Failure& failure) {
    switch (failure.kind) {
      case Failure::Kind::WriteFailed:
        return "writing to " + text_of(folder_) + " failed: " + failure.cause + ". " + keep_written();
      case Failure::Kind::FellBehind:
        return "writing to " + text_of(folder_) + " could not keep up with the encoder. " + keep_written();
      case Failure::Kind::FolderGone: return "its folder " + text_of(folder_) + " was removed. " + save_again();
    }
    return {};
  }

  // Finishes what was written where it is, if the disk lets it; else it stays a fragmented file
  // under its hidden name, which the next start finishes.
  std::string keep_written() {
    // Reached when the first fragment could not even open the MP4 writer, or the writer fell
    // behind before any group was written.
    if (!mp4_) {
      file_.reset();
      std::error_code ec;
      fs::remove(hidden_, ec);
      return "Nothing had been recorded yet.";
    }
    try {
      mp4_->finish();
    } catch (const std::exception& e) {
      spdlog::warn("the recording {} could not be finished: {}", text_of(hidden_), e.what());
      // Closed without an index of the whole, but readable up to its last fragment; the hidden
      // name lets the next start find it.
      mp4_.reset();
      return "What was recorded until then is kept in " + text_of(hidden_) + " and will be finished at the next start.";
    }
    mp4_.reset();
    try {
      return "What was recorded until then is kept in " + text_of(name_finished_recording(hidden_, folder_, unix_ms_)) +
             ".";
    } catch (const platform::FileError& e) {
      return "What was recorded until then is kept in " + text_of(hidden_) + " (it could not be named: " + e.what() +
             ").";
    }
  }

  // The folder went with the file's name, but the file is still open: its bytes are copied into
  // the folder made again, and that copy is finished and named.
  std::string save_again() {
    if (!mp4_) return "Nothing had been recorded yet.";
    // The writer is closed before the copy begins. reader_ opened the file separately in create()
    // and can still read it although its name is gone.
    mp4_.reset();
    try {
      fs::create_directories(folder_);
      auto [copy_path, copy] = create_hidden_file(folder_, unix_ms_);
      std::vector<std::uint8_t> buffer(kCopyChunk);
      // Copies until a read returns nothing. Short reads are fine because the offset advances by
      // what was read.
      for (std::uint64_t offset = 0;;) {
        const std::size_t n = reader_.read_at(offset, buffer);
        if (n == 0) break;
        const std::span<const std::uint8_t> piece(buffer.data(), n);
        copy.append(std::span<const std::span<const std::uint8_t>>(&piece, 1));
        offset += n;
      }
      // Closed first because finish_cut_file opens the copy again by its path.
      copy.close();
      mp4::finish_cut_file(copy_path);
      return "What was recorded until then was saved again in " +
             text_of(name_finished_recording(copy_path, folder_, unix_ms_)) + ".";
    } catch (const std::exception& e) {
      // Errors end as text and not as an exception: this already runs while a failure is being
      // handled.
      return "What was recorded until then could not be saved again: " + std::string(e.what()) + ".";
    }
  }

  const fs::path folder_;
  const fs::path hidden_;
  const std::uint64_t unix_ms_;
  const bool sound_;
  std::optional<platform::OutputFile> file_;  // until the MP4 writer takes it
  platform::InputFile reader_;                // the same file, readable after its name is gone
  std::unique_ptr<mp4::FragmentedMp4Writer> mp4_;
  bool has_sound_track_ = false;
  std::uint64_t origin_us_ = 0;  // the first frame's time: the file's 0
  std::uint64_t end_us_ = 0;     // the end of the last group written
  const fs::path registered_;    // in running_files()
};

// Sets up folder, hidden file, reader and thread in that order. Each failure becomes a
// ReplayError, and no hidden file is meant to stay behind after one.
std::shared_ptr<Recording> Recording::create(const fs::path& folder, std::uint64_t unix_ms, bool sound,
                                             RecordingLimits limits, FailureReport on_failure) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw ReplayError::muxing_failed("Failed to create output dir: " + ec.message());
  std::optional<std::pair<fs::path, platform::OutputFile>> created;
  std::optional<platform::InputFile> reader;
  try {
    created.emplace(create_hidden_file(folder, unix_ms));
    // Opened now, while the name exists; save_again() depends on this handle once the folder has
    // been deleted.
    reader.emplace(platform::InputFile::open(created->first));
  } catch (const platform::FileError& e) {
    if (created) fs::remove(created->first, ec);
    throw ReplayError::muxing_failed("Failed to create the recording file: " + std::string(e.what()));
  }
  // Copied before created->second is moved into the writer, since both the writer and the
  // recording need the path.
  const fs::path hidden = created->first;
  auto writer =
      std::make_unique<Writer>(folder, hidden, unix_ms, sound, std::move(created->second), std::move(*reader));
  std::shared_ptr<Recording> recording(
      new Recording(hidden, std::move(writer), std::move(limits), std::move(on_failure)));
  try {
    // The thread gets a plain pointer. A shared_ptr would keep the recording alive from its own
    // thread, and the destructor that stops the thread would not run.
    recording->writer_thread_ =
        platform::NamedThread("recording-writer", [raw = recording.get()] { raw->run_writer(); });
  } catch (const std::system_error& e) {
    // Leaving here destroys the recording, whose writer still holds the unwritten file and removes
    // it.
    throw ReplayError::muxing_failed("Failed to start the recording writer: " + std::string(e.what()));
  }
  return recording;
}

Recording::Recording(fs::path hidden_path, std::unique_ptr<Writer> writer, RecordingLimits limits,
                     FailureReport on_failure)
    : hidden_path_(std::move(hidden_path)),
      writer_(std::move(writer)),
      limits_(std::move(limits)),
      on_failure_(std::move(on_failure)) {}

// Joins before the members are destroyed, because the thread uses them. It must therefore not run
// on the writer thread itself, for instance by dropping the last reference inside on_failure_.
Recording::~Recording() {
  {
    std::lock_guard lock(mutex_);
    queue_.quit = true;
  }
  changed_.notify_all();
  if (writer_thread_.joinable()) writer_thread_.join();
}

void Recording::begin(FollowStart start) {
  {
    std::lock_guard lock(mutex_);
    // Groups may be queued before this, but the writer does not touch them until begun is set, so
    // the earlier sound and the bitrate are in place for the first fragment.
    queue_.begun = true;
    if (!queue_.headers) queue_.headers = std::move(start.headers);  // a newer handing wins
    queue_.audio_bitrate = start.audio_bitrate;
    // Older than anything handed since the attach.
    queue_.audio.insert(queue_.audio.begin(), std::make_move_iterator(start.audio.begin()),
                        std::make_move_iterator(start.audio.end()));
  }
  changed_.notify_all();
}

void Recording::take_group(SharedGop gop, std::uint64_t) {
  {
    std::lock_guard lock(mutex_);
    // Counted even if the group is then dropped, because the end is recognised by comparing this
    // count with the ring's own.
    ++queue_.handings;
    if (!queue_.failed && !queue_.fell_behind && !queue_.done) {
      // With a limit of 10,000,000 and 9,000,000 already waiting, a group of 1,000,000 is accepted
      // and one of 2,000,000 ends the recording. The group that goes over the limit is not queued.
      if (queue_.backlog_us + gop->span_us() > limits_.max_backlog_us) {
        // The writer cannot keep up: it writes what it holds and the recording ends there,
        // rather than holding more and more.
        queue_.fell_behind = true;
        ended_by_itself_.store(true);
      } else {
        queue_.backlog_us += gop->span_us();
        queue_.groups.push_back(std::move(gop));
      }
    }
  }
  changed_.notify_all();
}

void Recording::take_audio(AudioPacket packet, std::uint64_t) {
  {
    std::lock_guard lock(mutex_);
    ++queue_.handings;
    std::deque<AudioPacket>& audio = queue_.audio;
    // Sound that no picture came for (a capture that stopped) could never be written: it is not held.
    const bool held_too_long =
        !audio.empty() && saturating_sub(packet.pts_us, audio.front().pts_us) > limits_.max_backlog_us;
    if (!queue_.failed && !queue_.fell_behind && !queue_.done && !held_too_long) {
      // Searches from the back, where a new packet normally belongs. With 10, 20 and 40 queued, 30
      // goes before 40, and a packet with an equal time goes behind the older one. The writer
      // takes sound from the front and relies on this order.
      auto at = audio.end();
      while (at != audio.begin() && std::prev(at)->pts_us > packet.pts_us) --at;
      audio.insert(at, std::move(packet));
    }
  }
  changed_.notify_all();
}

void Recording::take_headers(CodecHeaders headers, std::uint64_t) {
  {
    std::lock_guard lock(mutex_);
    ++queue_.handings;
    queue_.headers = std::move(headers);  // the file takes those in force at its first fragment
  }
  changed_.notify_all();
}

// Read without the mutex. It may turn true while the writer is still saving, before the failure
// text exists.
bool Recording::failed() const { return ended_by_itself_.load(); }

// Call with the mutex held. Handings can still be on their way when finish() is called, so the end
// waits until their count is reached, or until handing_wait has passed in case some never come.
bool Recording::ready_to_end_locked() const {
  if (!queue_.end || !queue_.groups.empty()) return false;
  return queue_.handings >= queue_.end->handings ||
         std::chrono::steady_clock::now() >= queue_.end_asked + limits_.handing_wait;
}

void Recording::run_writer() {
  std::unique_lock lock(mutex_);
  write_until_done(lock);
  // Set on every return from write_until_done, whether by quit, failure or success; finish() waits
  // for this alone.
  queue_.done = true;
  queue_.groups.clear();
  queue_.audio.clear();
  lock.unlock();
  changed_.notify_all();
}

void Recording::write_until_done(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    // Groups first: a writer that fell behind still writes what it holds.
    const auto has_work = [&] {
      return queue_.quit || (queue_.begun && !queue_.groups.empty()) || queue_.fell_behind || ready_to_end_locked();
    };
    while (!has_work()) {
      // Once an end is asked for, time alone can make the predicate true, so the wait needs a
      // deadline; before that only a notification can.
      if (queue_.end) {
        changed_.wait_until(lock, queue_.end_asked + limits_.handing_wait);
      } else {
        changed_.wait(lock);
      }
    }
    // Checked before the queue, so destruction does not wait for waiting groups to be written.
    if (queue_.quit) return;

    std::optional<Writer::Failure> failure;
    if (queue_.begun && !queue_.groups.empty()) {
      SharedGop gop = std::move(queue_.groups.front());
      queue_.groups.pop_front();
      // Taken off before the write, so the limit counts waiting groups and not the one being
      // written.
      queue_.backlog_us = saturating_sub(queue_.backlog_us, gop->span_us());
      std::vector<AudioPacket> sound;
      // Takes the sound that lies before the group's end. For a group ending at 2,000,000, a
      // packet at 1,990,000 goes along and one at 2,000,000 waits for the next group.
      while (!queue_.audio.empty() && queue_.audio.front().pts_us < gop->end_us) {
        sound.push_back(std::move(queue_.audio.front()));
        queue_.audio.pop_front();
      }
      // Copied under the lock, since take_headers may replace them during the write.
      const std::optional<CodecHeaders> headers = queue_.headers;
      const std::uint32_t audio_bitrate = queue_.audio_bitrate;
      // Disk writes happen unlocked, so a slow disk does not hold up the threads that hand over
      // groups and sound.
      lock.unlock();
      failure = writer_->write_group(*gop, sound, headers, audio_bitrate);
      if (limits_.after_fragment) limits_.after_fragment();
      lock.lock();
      if (!failure) continue;
    } else if (queue_.fell_behind) {
      failure = Writer::Failure{Writer::Failure::Kind::FellBehind, {}};
    } else {
      // Everything the ring handed before its detach is written: the last fragment.
      if (queue_.handings < queue_.end->handings) {
        spdlog::warn("recording: {} of the ring's handings had not come when it was finished",
                     queue_.end->handings - queue_.handings);
      }
      // Moves the content but leaves the optional engaged, so a repeated finish() does not ask for
      // a second end.
      const FollowEnd end = std::move(*queue_.end);
      std::vector<AudioPacket> sound(std::make_move_iterator(queue_.audio.begin()),
                                     std::make_move_iterator(queue_.audio.end()));
      queue_.audio.clear();
      const std::optional<CodecHeaders> headers = queue_.headers;
      const std::uint32_t audio_bitrate = queue_.audio_bitrate;
      lock.unlock();
      std::optional<fs::path> path;
      // Kept for finish(), which throws it on the caller's thread; escaping from this thread it
      // would end the process.
      std::optional<ReplayError> error;
      try {
        path = writer_->finish(end.open_gop, std::move(sound), headers, audio_bitrate);
      } catch (const ReplayError& e) {
        error = e;
      }
      lock.lock();
      queue_.finished_path = std::move(path);
      queue_.finish_error = std::move(error);
      return;
    }

    // The recording cannot go on: what it wrote is kept, and the owner is told.
    queue_.failed = true;
    ended_by_itself_.store(true);
    queue_.groups.clear();
    queue_.audio.clear();
    lock.unlock();
    std::string text = writer_->give_up(*failure);
    spdlog::error("{}", text);
    lock.lock();
    queue_.failure_text = text;
    lock.unlock();
    // Called without the lock, so the callback may use failed() and the take_ methods. It must not
    // call finish(), which waits for done, and done is set only after the callback returns.
    if (on_failure_) on_failure_(text);
    lock.lock();
    return;
  }
}

// Blocks until the writer thread is done. The results stay in the queue, so a second call returns
// the same path or throws the same error.
fs::path Recording::finish(FollowEnd end) {
  std::unique_lock lock(mutex_);
  // A recording that already ended by itself skips the request and goes straight to its stored
  // failure.
  if (!queue_.done && !queue_.end) {
    queue_.end = std::move(end);
    queue_.end_asked = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return queue_.done; });
  if (queue_.failure_text) throw ReplayError::muxing_failed(*queue_.failure_text);
  if (queue_.finish_error) throw *queue_.finish_error;
  if (!queue_.finished_path) throw ReplayError::muxing_failed("The recording was already finished");
  return *queue_.finished_path;
}

}  // namespace pelko::replay
