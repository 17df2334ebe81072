#pragma once
// Channels between threads and tasks.
//
// Channel<T> is a multi-producer queue, bounded when given a capacity. Plain threads use the
// blocking calls; tasks on the runtime use the async_ calls, which wait on the blocking pool so
// that a waiting task never holds up a runtime thread. OneShot carries a single value.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime.h"

namespace pelko::platform {

enum class SendResult { Sent, Full, Closed };

template <class T>
class Channel {
 public:
  // capacity 0 means unbounded.
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

  SendResult try_send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendResult::Closed;
      if (capacity_ != 0 && queue_.size() >= capacity_) return SendResult::Full;
      queue_.push_back(std::move(value));
    }
    readable_.notify_one();
    return SendResult::Sent;
  }

  // Waits for room; false when the channel is closed.
  bool send(T value) {
    {
      std::unique_lock lock(mutex_);
      writable_.wait(lock, [&] { return closed_ || capacity_ == 0 || queue_.size() < capacity_; });
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    readable_.notify_one();
    return true;
  }

  std::optional<T> try_recv() {
    std::optional<T> value;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return std::nullopt;
      value.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    writable_.notify_one();
    return value;
  }

  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> recv() { return recv_until(std::chrono::steady_clock::time_point::max()); }

  // Waits at most timeout; nullopt on time-out or when closed and drained.
  std::optional<T> recv_for(std::chrono::steady_clock::duration timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  asio::awaitable<bool> async_send(T value) {
    // The job is named before the co_await: g++ 12 mishandles a temporary lambda there that
    // captures by move, and a short std::string inside it comes out corrupted.
    auto job = [this, v = std::move(value)]() mutable { return send(std::move(v)); };
    co_return co_await run_blocking(std::move(job));
  }

  asio::awaitable<std::optional<T>> async_recv() {
    co_return co_await run_blocking([this] { return recv(); });
  }

  asio::awaitable<std::optional<T>> async_recv_for(std::chrono::steady_clock::duration timeout) {
    co_return co_await run_blocking([this, timeout] { return recv_for(timeout); });
  }

  // Wakes every waiter; values already queued can still be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::optional<T> value;
    {
      std::unique_lock lock(mutex_);
      auto ready = [&] { return closed_ || !queue_.empty(); };
      if (deadline == std::chrono::steady_clock::time_point::max()) {
        readable_.wait(lock, ready);
      } else if (!readable_.wait_until(lock, deadline, ready)) {
        return std::nullopt;
      }
      if (queue_.empty()) return std::nullopt;
      value.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    writable_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<T> queue_;
  bool closed_ = false;
};

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  bool closed = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers the value; a second send is ignored.
  void send(T value) {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->closed) state_->value.emplace(std::move(value));
      state_->closed = true;
    }
    state_->done.notify_all();
    state_.reset();
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
    }
    state_->done.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  // The value, or nullopt when the sender went away without sending or the time ran out.
  std::optional<T> wait_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(state_->mutex);
    state_->done.wait_for(lock, timeout, [&] { return state_->closed; });
    return std::move(state_->value);
  }

  std::optional<T> wait() {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->closed; });
    return std::move(state_->value);
  }

  // True once a value was sent or the sender is gone.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  asio::awaitable<std::optional<T>> async_wait(std::chrono::steady_clock::duration timeout) {
    co_return co_await run_blocking([this, timeout] { return wait_for(timeout); });
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace pelko::platform
