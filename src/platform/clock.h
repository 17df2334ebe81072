#pragma once
// Time as the media and pacing code sees it. Production code takes a Clock& so tests can
// drive time by hand with ManualClock.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pelko::platform {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_until(time_point deadline) = 0;
  void sleep_for(duration d) { sleep_until(now() + d); }
};

// The monotonic system clock.
Clock& system_clock();

// A clock that moves only when told to. sleep_until() blocks until another thread has
// advanced the clock to the deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  time_point now() const override;
  void sleep_until(time_point deadline) override;
  void advance(duration d);
  void set(time_point t);

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  time_point now_;
};

}  // namespace pelko::platform
