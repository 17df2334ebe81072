#pragma once
// The replay buffer: the newest encoded video as whole groups of pictures and the newest
// AAC packets beside it, all in memory. Frame and packet bytes are immutable and shared by
// reference, so closing, trimming and snapshotting a group never copies media bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

namespace pelko::replay {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

inline SharedBytes share_bytes(Bytes bytes) { return std::make_shared<const Bytes>(std::move(bytes)); }
inline std::size_t byte_size(const SharedBytes& data) { return data ? data->size() : 0; }

// Media times are microseconds since the engine's start instant; a difference that would be
// negative is 0.
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a + b < a ? UINT64_MAX : a + b;
}

// One H.264 access unit: NAL units each behind a 4-byte big-endian length, no SPS/PPS.
struct EncodedFrame {
  SharedBytes data;
  std::uint64_t pts_us = 0;
  std::uint32_t duration_us = 0;
  bool keyframe = false;
};

// One raw AAC frame (no ADTS header); duration counts samples at 48 kHz.
struct AudioPacket {
  SharedBytes data;
  std::uint64_t pts_us = 0;
  std::uint32_t duration = 0;
};

struct CodecHeaders {
  Bytes sps;  // NAL unit without start code or length prefix
  Bytes pps;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const CodecHeaders&) const = default;
};

// A keyframe and the frames after it up to the next keyframe.
struct Gop {
  std::vector<EncodedFrame> frames;
  std::uint64_t start_us = 0;
  std::uint64_t end_us = 0;  // pts_us + duration_us of the last frame pushed
  std::uint64_t bytes = 0;

  std::uint64_t span_us() const { return saturating_sub(end_us, start_us); }
};

using SharedGop = std::shared_ptr<const Gop>;

struct RingSnapshot {
  std::vector<SharedGop> gops;  // closed groups, oldest first, shared with the ring
  std::vector<AudioPacket> audio;
  std::optional<CodecHeaders> headers;
  std::optional<Gop> open_gop;
  std::uint32_t audio_bitrate = 0;
};

// The ring's running totals, read in one go under the read lock (the status must not walk
// the groups, so its cost stays flat however long the ring is).
struct RingTotals {
  std::uint64_t closed_gops = 0;
  std::uint64_t video_duration_us = 0;
  std::uint64_t video_bytes = 0;
  std::uint64_t audio_bytes = 0;
  bool has_open_gop = false;
  std::uint64_t open_start_us = 0;
  std::uint64_t open_end_us = 0;
  std::uint64_t open_bytes = 0;
};

// A double-ended queue with room set up front, so steady pushing and trimming reuses slots.
template <class T>
class RingQueue {
 public:
  void reserve(std::size_t room) {
    if (room > slots_.size()) regrow(room);
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& front() const { return slots_[head_]; }
  const T& back() const { return (*this)[size_ - 1]; }
  const T& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  void push_back(T value) {
    if (size_ == slots_.size()) regrow(slots_.empty() ? 16 : slots_.size() * 2);
    slots_[(head_ + size_) % slots_.size()] = std::move(value);
    ++size_;
  }
  T pop_front() {
    T value = std::move(slots_[head_]);
    slots_[head_] = T{};
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return value;
  }
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }
  template <class Out>
  void copy_to(Out& out) const {
    out.reserve(out.size() + size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
  }

 private:
  void regrow(std::size_t room) {
    std::vector<T> grown(room);
    for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Takes, from the moment it is attached to a ring, every group of pictures the ring closes, every
// audio packet it is given and every change of codec headers: a continuous recording. The ring
// calls it on the pushing thread once its own lock is released; `handing` numbers the handings
// of one attachment 1, 2, … in the order the ring made them, so that the follower knows, after
// a detach, when everything handed before it has come.
class RingFollower {
 public:
  virtual ~RingFollower() = default;
  virtual void take_group(SharedGop gop, std::uint64_t handing) = 0;
  virtual void take_audio(AudioPacket packet, std::uint64_t handing) = 0;
  virtual void take_headers(CodecHeaders headers, std::uint64_t handing) = 0;
};

// What the ring held when a follower was attached.
struct FollowStart {
  std::uint64_t start_us = 0;  // the newest end time: the open group holds it
  std::optional<CodecHeaders> headers;
  std::uint32_t audio_bitrate = 0;
  // The sound already held from the open group's start on (from start_us without an open group).
  std::vector<AudioPacket> audio;
};

// What the ring held when its follower was detached.
struct FollowEnd {
  std::optional<Gop> open_gop;  // its frames' bytes shared
  std::uint64_t handings = 0;   // made before the detach
};

// Every operation takes the ring's reader-writer lock once and releases it before it
// returns; no other lock is ever taken while it is held.
class RingBuffer {
 public:
  static constexpr std::uint32_t kDefaultAudioBitrate = 192'000;

  explicit RingBuffer(std::uint64_t seconds);
  static std::shared_ptr<RingBuffer> create(std::uint64_t seconds) {
    return std::make_shared<RingBuffer>(seconds);
  }

  void push_video(EncodedFrame frame);
  void push_audio(AudioPacket packet);
  void set_max_duration(std::uint64_t seconds);
  void set_codec_headers(CodecHeaders headers);
  void set_audio_bitrate(std::uint32_t bits_per_second);
  void clear();

  // One follower at a time; attaching another replaces it. What the ring holds and every
  // handing come under the same write lock, so nothing reaches the follower twice or not at all.
  FollowStart attach(std::shared_ptr<RingFollower> follower);
  // Ends the handings to `follower` if it is the one attached (else the end holds nothing).
  FollowEnd detach(const RingFollower& follower);

  RingSnapshot snapshot() const;
  // What a clip cut at cut_us can hold: the closed groups that end at or after it, the open
  // group unless it ends before it, and the sound from the first of those groups on. Less to
  // copy under the lock than a whole snapshot, for the same clip.
  RingSnapshot snapshot_from(std::uint64_t cut_us) const;
  RingTotals totals() const;
  // The open group's end, else the newest closed group's end, else 0.
  std::uint64_t newest_end_us() const;
  std::uint64_t max_duration_us() const;

 private:
  void trim_locked();
  // A handing decided under the write lock, made once the lock is released.
  struct Handing {
    std::shared_ptr<RingFollower> follower;
    std::uint64_t number = 0;
  };
  Handing next_handing_locked();
  RingSnapshot take_snapshot(std::optional<std::uint64_t> cut_us) const;

  mutable std::shared_mutex mutex_;
  RingQueue<SharedGop> gops_;
  RingQueue<AudioPacket> audio_;
  std::optional<Gop> open_gop_;
  std::optional<CodecHeaders> headers_;
  std::uint64_t audio_bytes_ = 0;
  std::uint64_t video_duration_us_ = 0;
  std::uint64_t video_bytes_ = 0;
  std::uint64_t max_duration_us_ = 0;
  std::uint32_t audio_bitrate_ = kDefaultAudioBitrate;
  std::shared_ptr<RingFollower> follower_;
  std::uint64_t handings_ = 0;
};

struct ParsedAccessUnit {
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  SharedBytes data;  // every other NAL unit, each behind a 4-byte big-endian length
  bool keyframe = false;
};

// Converts one Annex B access unit (start-code delimited) into the stored form.
ParsedAccessUnit parse_annex_b(std::span<const std::uint8_t> annex_b);

// The result of one successful encode by a hardware encoder backend.
struct EncodedPacket {
  std::optional<CodecHeaders> headers;
  EncodedFrame frame;
};

}  // namespace pelko::replay
