#pragma once
// Work in progress counted, so that its owner can wait, bounded, for it to end: saves still being
// written when the engine stops, background jobs that must not outlive the object they serve.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pelko::core {

class WorkCount {
 public:
  // Counts one piece of work for as long as it lives.
  class Ticket {
   public:
    explicit Ticket(WorkCount& count) : count_(&count) {
      std::lock_guard lock(count_->mutex_);
      ++count_->running_;
    }
    Ticket(Ticket&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (!count_) return;
      std::lock_guard lock(count_->mutex_);
      if (--count_->running_ == 0) count_->idle_.notify_all();
    }

   private:
    WorkCount* count_;
  };

  Ticket enter() { return Ticket(*this); }

  // True once no work is counted; false when the deadline came first.
  template <class Clock, class Duration>
  bool wait_idle_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    return idle_.wait_until(lock, deadline, [&] { return running_ == 0; });
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace pelko::core
