#pragma once
// When a polled capture takes its next frame. Frames follow a fixed schedule, so the rate is
// steady even when the screen does not change, but a frame never comes sooner than 94 % of
// the interval after the previous one: late frames are followed by slightly early ones until
// the schedule is met again, never by one the consumer's pacing (92 %) would throw away.
// After a stall of more than eight intervals the schedule starts again from the late frame
// instead of catching up.
#include <chrono>
#include <optional>

namespace pelko::platform {

class FrameClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit FrameClock(std::chrono::microseconds interval);
  // The earliest time for the next frame, given the time now.
  time_point due(time_point now) const;
  // A frame was handed over at `at`.
  void delivered(time_point at);
  // Frames from now on follow the new interval, counted from the last one.
  void set_interval(std::chrono::microseconds interval);

 private:
  std::chrono::microseconds interval_;
  std::optional<time_point> last_;
  time_point next_{};
};

}  // namespace pelko::platform
