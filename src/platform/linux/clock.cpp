#include <thread>

#include "platform/clock.h"

namespace pelko::platform {
namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(time_point deadline) override { std::this_thread::sleep_until(deadline); }
};

}  // namespace

Clock& system_clock() {
  // Never destroyed, like the desktop: detached tasks (the game watcher's waits) may still ask
  // for the time while the process exits.
  static auto& clock = *new SteadyClock;
  return clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_until(time_point deadline) {
  std::unique_lock lock(mutex_);
  moved_.wait(lock, [&] { return now_ >= deadline; });
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  moved_.notify_all();
}

void ManualClock::set(time_point t) {
  {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  moved_.notify_all();
}

}  // namespace pelko::platform
