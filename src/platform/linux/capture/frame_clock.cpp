/*
 * Moves a fixed schedule on with each delivered frame, while due only reads it and changes
 * nothing.
 */
#include "platform/linux/capture/frame_clock.h"

#include <algorithm>

namespace pelko::platform {

FrameClock::FrameClock(std::chrono::microseconds interval)
    : interval_(std::max(interval, std::chrono::microseconds(1))) {}

FrameClock::time_point FrameClock::due(time_point now) const {
  if (!last_) return now;
  return std::max(next_, *last_ + interval_ * 94 / 100);
}

void FrameClock::set_interval(std::chrono::microseconds interval) {
  interval = std::max(interval, std::chrono::microseconds(1));
  if (last_) next_ = *last_ + interval;
  interval_ = interval;
}

void FrameClock::delivered(time_point at) {
  next_ = last_ ? next_ + interval_ : at + interval_;
  // With a 10 ms interval and next_ just moved to 120 ms, a frame at 200 ms keeps the schedule,
  // while one at 201 ms restarts it at 211 ms.
  if (next_ + 8 * interval_ < at) next_ = at + interval_;
  last_ = at;
}

}  // namespace pelko::platform
