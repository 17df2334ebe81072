#pragma once
// When a record stream's frames were captured, reckoned from when they arrive. Frames come
// contiguously at the stream's rate, so frame k was captured at origin + k / rate. Every
// arrival bounds the origin from above (nothing arrives before it is captured), and a late poll
// or a stalled thread only loosens that bound, so the origin is the tightest bound seen in the
// last two seconds: that window also follows a sound card clock that runs a little fast or slow.
#include <chrono>
#include <cstdint>
#include <deque>

namespace pelko::platform::pulse {

class ArrivalClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kWindow{2};

  explicit ArrivalClock(std::uint32_t rate) : rate_(rate) {}
  // `frames` more frames had arrived by `now`; returns when the first of them was captured.
  time_point arrived(std::uint64_t frames, time_point now);
  // How long `frames` frames of the stream last.
  std::chrono::nanoseconds duration_of(std::uint64_t frames) const;

 private:

  struct Bound {
    time_point seen;
    time_point origin;
  };
  std::uint32_t rate_;
  std::uint64_t total_ = 0;
  std::deque<Bound> bounds_;  // seen in order, origins increasing: the front is the window's tightest
};

}  // namespace pelko::platform::pulse
