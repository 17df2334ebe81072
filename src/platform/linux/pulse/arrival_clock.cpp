/*
 * Turns frame counts and arrival times into capture times, keeping a sliding-window minimum of the
 * estimated stream origin.
 */
#include "platform/linux/pulse/arrival_clock.h"

namespace pelko::platform::pulse {

std::chrono::nanoseconds ArrivalClock::duration_of(std::uint64_t frames) const {
  // Whole seconds are split off so the multiplication cannot overflow. At 48,000 frames per
  // second, 72,000 frames give 1 s plus 24,000 * 1,000,000,000 / 48,000 = 500,000,000 ns.
  return std::chrono::seconds(frames / rate_) + std::chrono::nanoseconds((frames % rate_) * 1'000'000'000 / rate_);
}

ArrivalClock::time_point ArrivalClock::arrived(std::uint64_t frames, time_point now) {
  const std::uint64_t first = total_;
  total_ += frames;
  const time_point origin = now - duration_of(total_);
  while (!bounds_.empty() && bounds_.back().origin >= origin) bounds_.pop_back();
  // Older bounds that were no tighter are gone by now: this one is as good and stays in the window
  // longer.
  bounds_.push_back({now, origin});
  while (bounds_.front().seen + kWindow < now) bounds_.pop_front();
  return bounds_.front().origin + duration_of(first);
}

}  // namespace pelko::platform::pulse
