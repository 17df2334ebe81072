#pragma once
// A clock for the overlay's timed tasks that moves only when the test says, and tells the test
// when every task waiting on it is parked, so each step is taken at a known moment.
#include <chrono>
#include <deque>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/clock.h"

namespace pelko::testing {

class SteppedClock final : public platform::Clock {
 public:
  // A clock that is never destroyed: the tasks of a finished test stay asleep on it for the
  // rest of the process and never touch that test's objects again.
  static SteppedClock& make() {
    static std::mutex mutex;
    static auto* clocks = new std::deque<SteppedClock>;
    std::lock_guard lock(mutex);
    return clocks->emplace_back();
  }

  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_until(time_point deadline) override {
    std::unique_lock lock(mutex_);
    auto entry = parked_.insert(deadline);
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= deadline; });
    parked_.erase(entry);
    changed_.notify_all();
  }

  // Waits (up to a generous bound) until exactly `sleepers` tasks sleep on the clock, none of
  // them due; false when that never happens.
  bool settle(std::size_t sleepers) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return parked_.size() == sleepers && (parked_.empty() || *parked_.begin() > now_);
    });
  }

  std::size_t sleepers() const {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }

  // Moves to start + offset, one step.
  void advance_to(duration offset) {
    {
      std::lock_guard lock(mutex_);
      now_ = start_ + offset;
    }
    changed_.notify_all();
  }
  time_point start() const { return start_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const time_point start_ = time_point{} + std::chrono::hours(1);
  time_point now_ = start_;
  std::multiset<time_point> parked_;  // the deadlines of the sleepers
};

}  // namespace pelko::testing
