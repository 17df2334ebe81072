#pragma once
// The application's asynchronous runtime: an Asio io_context run by a few threads, created
// on first use, and a pool of threads for blocking work (file, process and network calls,
// waits on channels). Tasks are C++20 coroutines (asio::awaitable).
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace pelko::platform {

// A blocking body ended with an exception; what() is the text the caller reports.
class JoinError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text a failed blocking body reports, built from the exception's own text.
std::string join_failure_text(std::exception_ptr error);

asio::io_context& runtime();

// A move-only job for the blocking pool (completion handlers cannot be copied).
class BlockingJob {
 public:
  template <class F>
  BlockingJob(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Runs job on the blocking pool. The pool grows when all its threads are busy and lets idle
// threads go after a while, so long waits never starve other work.
void post_blocking(BlockingJob job);

// Starts a task on the runtime and forgets it.
void spawn_detached(asio::awaitable<void> task);

// Runs body on the blocking pool and resumes the awaiting task with its result. An exception
// in body reaches the awaiter as JoinError.
template <class F>
auto run_blocking(F body) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [&body](auto handler) {
          post_blocking([handler = std::move(handler), body = std::move(body)]() mutable {
            std::exception_ptr error;
            try {
              body();
            } catch (...) {
              error = std::make_exception_ptr(JoinError(join_failure_text(std::current_exception())));
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          });
        },
        asio::use_awaitable);
  } else {
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
        [&body](auto handler) {
          post_blocking([handler = std::move(handler), body = std::move(body)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
              value.emplace(body());
            } catch (...) {
              error = std::make_exception_ptr(JoinError(join_failure_text(std::current_exception())));
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
              std::move(handler)(error, std::move(value));
            });
          });
        },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs a task on the runtime and waits for it from a plain thread (tools, tests, start-up).
template <class T>
T block_on(asio::awaitable<T> task) {
  return asio::co_spawn(runtime(), std::move(task), asio::use_future).get();
}

}  // namespace pelko::platform
