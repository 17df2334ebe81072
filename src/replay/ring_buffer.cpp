/*
 * Keeps the newest encoded video and sound in memory, hands them on to a follower and reads them
 * out for a clip. Frames collect in the open group; the next keyframe closes it into a shared,
 * immutable group, and the oldest closed groups go once their spans add up to more than the limit.
 * Pushes change this state under the write lock and call the follower after releasing it;
 * snapshots and totals read it under the shared lock. parse_annex_b touches no ring state: it
 * turns start-code delimited input into the length-prefixed bytes that frames hold.
 */
#include "replay/ring_buffer.h"

#include <mutex>

namespace pelko::replay {
namespace {

constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
// Audio reaches back this much further than the video, so a clip that starts at the oldest
// group still finds its sound.
constexpr std::uint64_t kAudioSlackUs = 4'000'000;
// Above the 46.875 AAC frames a second at 48 kHz.
constexpr std::size_t kAudioPacketsPerSecond = 48;

// One slot per second of video and four to spare, 34 for 30 seconds; shorter groups can make the
// queue regrow.
std::size_t gop_room(std::uint64_t seconds) { return static_cast<std::size_t>(seconds + 4); }
// For 30 seconds this is (30 + 4) * 48 = 1632 slots.
std::size_t audio_room(std::uint64_t seconds) {
  return static_cast<std::size_t>((seconds + kAudioSlackUs / kMicrosPerSecond) * kAudioPacketsPerSecond);
}

}  // namespace

RingBuffer::RingBuffer(std::uint64_t seconds) : max_duration_us_(seconds * kMicrosPerSecond) {
  gops_.reserve(gop_room(seconds));
  audio_.reserve(audio_room(seconds));
}

// The caller holds the write lock, so the numbers follow the order of the ring's changes. The
// returned pointer keeps the follower alive for the call after the unlock, even if it is detached
// meanwhile.
RingBuffer::Handing RingBuffer::next_handing_locked() {
  if (!follower_) return {};
  return {follower_, ++handings_};
}

void RingBuffer::push_video(EncodedFrame frame) {
  const std::uint64_t size = byte_size(frame.data);
  const std::uint64_t end_us = saturating_add(frame.pts_us, frame.duration_us);
  std::unique_lock lock(mutex_);
  if (frame.keyframe) {
    SharedGop closed;
    Handing handing;
    if (open_gop_) {
      video_duration_us_ += open_gop_->span_us();
      video_bytes_ += open_gop_->bytes;
      closed = std::make_shared<const Gop>(std::move(*open_gop_));
      gops_.push_back(closed);
      handing = next_handing_locked();
    }
    open_gop_.emplace();
    open_gop_->start_us = frame.pts_us;
    open_gop_->end_us = end_us;
    open_gop_->bytes = size;
    open_gop_->frames.push_back(std::move(frame));
    // This may drop the group just closed if it alone exceeds the limit; closed still holds it for
    // the follower.
    trim_locked();
    lock.unlock();
    if (handing.follower) handing.follower->take_group(std::move(closed), handing.number);
    return;
  }
  if (!open_gop_) return;  // waiting for the first keyframe
  open_gop_->end_us = end_us;
  open_gop_->bytes += size;
  open_gop_->frames.push_back(std::move(frame));
}

void RingBuffer::trim_locked() {
  // Only closed groups count towards the limit. With 30 s allowed and groups of 2 s, the sixteenth
  // makes 32 s and drops the oldest; exactly 30 s stays.
  while (video_duration_us_ > max_duration_us_ && !gops_.empty()) {
    const SharedGop oldest = gops_.pop_front();
    video_duration_us_ = saturating_sub(video_duration_us_, oldest->span_us());
    video_bytes_ = saturating_sub(video_bytes_, oldest->bytes);
  }
}

void RingBuffer::push_audio(AudioPacket packet) {
  std::unique_lock lock(mutex_);
  audio_bytes_ += byte_size(packet.data);
  // With a 30 s limit, a packet at 100 s puts the cutoff at 66 s; early on the subtraction stops
  // at 0 and nothing is dropped.
  const std::uint64_t cutoff = saturating_sub(packet.pts_us, saturating_add(max_duration_us_, kAudioSlackUs));
  const Handing handing = next_handing_locked();
  if (handing.follower) {
    audio_.push_back(packet);  // the bytes are shared, not copied
  } else {
    audio_.push_back(std::move(packet));
  }
  while (!audio_.empty() && audio_.front().pts_us < cutoff) {
    audio_bytes_ = saturating_sub(audio_bytes_, byte_size(audio_.pop_front().data));
  }
  lock.unlock();
  if (handing.follower) handing.follower->take_audio(std::move(packet), handing.number);
}

void RingBuffer::set_max_duration(std::uint64_t seconds) {
  std::unique_lock lock(mutex_);
  max_duration_us_ = seconds * kMicrosPerSecond;
  gops_.reserve(gop_room(seconds));
  audio_.reserve(audio_room(seconds));
  // A shorter limit drops video at once; sound is trimmed at the next push_audio.
  trim_locked();
}

void RingBuffer::set_codec_headers(CodecHeaders headers) {
  std::unique_lock lock(mutex_);
  // The encoder may repeat its headers with every frame; a follower hears of a change only.
  if (headers_ == headers) return;
  headers_ = headers;
  const Handing handing = next_handing_locked();
  lock.unlock();
  if (handing.follower) handing.follower->take_headers(std::move(headers), handing.number);
}

FollowStart RingBuffer::attach(std::shared_ptr<RingFollower> follower) {
  std::unique_lock lock(mutex_);
  follower_ = std::move(follower);
  handings_ = 0;
  FollowStart start;
  start.start_us = open_gop_ ? open_gop_->end_us : !gops_.empty() ? gops_.back()->end_us : 0;
  start.headers = headers_;
  start.audio_bitrate = audio_bitrate_;
  // With an open group from 10 s to 11.2 s, start_us is 11.2 s but the sound starts at 10 s,
  // because a group is handed over whole when it closes.
  const std::uint64_t sound_from = open_gop_ ? open_gop_->start_us : start.start_us;
  for (std::size_t i = 0; i < audio_.size(); ++i) {
    if (audio_[i].pts_us >= sound_from) start.audio.push_back(audio_[i]);
  }
  return start;
}

FollowEnd RingBuffer::detach(const RingFollower& follower) {
  std::unique_lock lock(mutex_);
  FollowEnd end;
  if (follower_.get() != &follower) return end;
  end.open_gop = open_gop_;
  end.handings = handings_;
  follower_.reset();
  return end;
}

void RingBuffer::set_audio_bitrate(std::uint32_t bits_per_second) {
  std::unique_lock lock(mutex_);
  audio_bitrate_ = bits_per_second;
}

// Headers, audio bitrate, the follower and its handing count stay. With the open group gone,
// frames are ignored until the next keyframe.
void RingBuffer::clear() {
  std::unique_lock lock(mutex_);
  gops_.clear();
  audio_.clear();
  open_gop_.reset();
  audio_bytes_ = 0;
  video_duration_us_ = 0;
  video_bytes_ = 0;
}

RingSnapshot RingBuffer::snapshot() const { return take_snapshot(std::nullopt); }

RingSnapshot RingBuffer::snapshot_from(std::uint64_t cut_us) const { return take_snapshot(cut_us); }

RingSnapshot RingBuffer::take_snapshot(std::optional<std::uint64_t> cut_us) const {
  RingSnapshot snap;
  std::shared_lock lock(mutex_);
  if (!cut_us) {
    gops_.copy_to(snap.gops);
    audio_.copy_to(snap.audio);
    snap.open_gop = open_gop_;
  } else {
    std::optional<std::uint64_t> first_us;
    snap.gops.reserve(gops_.size());
    for (std::size_t i = 0; i < gops_.size(); ++i) {
      // With a cut at 10 s, a group from 8 s to 10 s stays; if it is the first kept, sound is
      // taken from 8 s on.
      if (gops_[i]->end_us < *cut_us) continue;
      if (!first_us) first_us = gops_[i]->start_us;
      snap.gops.push_back(gops_[i]);
    }
    if (open_gop_ && open_gop_->end_us >= *cut_us) {
      if (!first_us) first_us = open_gop_->start_us;
      snap.open_gop = open_gop_;
    }
    // Sound before the clip's first frame is never written. Without frames there is no clip.
    auto wanted = [&](const AudioPacket& packet) { return first_us && packet.pts_us >= *first_us; };
    std::size_t count = 0;
    for (std::size_t i = 0; i < audio_.size(); ++i) count += wanted(audio_[i]) ? 1 : 0;
    snap.audio.reserve(count);
    for (std::size_t i = 0; i < audio_.size(); ++i) {
      if (wanted(audio_[i])) snap.audio.push_back(audio_[i]);
    }
  }
  snap.headers = headers_;
  snap.audio_bitrate = audio_bitrate_;
  return snap;
}

RingTotals RingBuffer::totals() const {
  std::shared_lock lock(mutex_);
  RingTotals totals{.closed_gops = gops_.size(),
                    .video_duration_us = video_duration_us_,
                    .video_bytes = video_bytes_,
                    .audio_bytes = audio_bytes_};
  if (open_gop_) {
    totals.has_open_gop = true;
    totals.open_start_us = open_gop_->start_us;
    totals.open_end_us = open_gop_->end_us;
    totals.open_bytes = open_gop_->bytes;
  }
  return totals;
}

std::uint64_t RingBuffer::newest_end_us() const {
  std::shared_lock lock(mutex_);
  if (open_gop_) return open_gop_->end_us;
  if (!gops_.empty()) return gops_.back()->end_us;
  return 0;
}

std::uint64_t RingBuffer::max_duration_us() const {
  std::shared_lock lock(mutex_);
  return max_duration_us_;
}

ParsedAccessUnit parse_annex_b(std::span<const std::uint8_t> in) {
  ParsedAccessUnit out;
  Bytes data;
  // Each 3-byte start code grows to a 4-byte length, so the spare 16 bytes cover sixteen of them
  // without a reallocation.
  data.reserve(in.size() + 16);

  auto take_nal = [&](std::size_t begin, std::size_t end) {
    if (begin >= end) return;  // empty NAL units are skipped
    const auto nal = in.subspan(begin, end - begin);
    // The low five bits are the NAL unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x65 gives
    // 5 (IDR slice). Parameter sets return early and so stay out of data.
    switch (nal[0] & 0x1f) {
      case 7: out.sps.emplace(nal.begin(), nal.end()); return;
      case 8: out.pps.emplace(nal.begin(), nal.end()); return;
      case 5: out.keyframe = true; break;
      default: break;
    }
    const auto n = static_cast<std::uint32_t>(nal.size());
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    data.insert(data.end(), prefix, prefix + 4);
    data.insert(data.end(), nal.begin(), nal.end());
  };

  std::optional<std::size_t> nal_begin;  // end of the previous start code
  const std::size_t len = in.size();
  std::size_t p = 0;
  while (p < len) {
    std::size_t code = 0;
    // The 3-byte test alone would match one byte later and leave the leading zero at the end of
    // the previous NAL unit.
    if (p + 3 < len && in[p] == 0 && in[p + 1] == 0 && in[p + 2] == 0 && in[p + 3] == 1) {
      code = 4;
    } else if (p + 2 < len && in[p] == 0 && in[p + 1] == 0 && in[p + 2] == 1) {
      code = 3;
    }
    if (code == 0) {
      ++p;
      continue;
    }
    if (nal_begin) take_nal(*nal_begin, p);
    p += code;
    nal_begin = p;
  }
  if (nal_begin) take_nal(*nal_begin, len);

  out.data = share_bytes(std::move(data));
  return out;
}

}  // namespace pelko::replay
