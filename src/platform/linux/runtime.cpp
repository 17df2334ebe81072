#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/runtime.h"
#include "platform/thread.h"

namespace pelko::platform {
namespace {

// Threads that keep the io_context running for the life of the process.
struct Runtime {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
  std::vector<std::thread> threads;

  Runtime() {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this, i] {
        std::string name = "async-worker-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        context.run();
      });
    }
  }
  ~Runtime() {
    guard.reset();
    context.stop();
    for (auto& t : threads) t.join();
  }
};

// An elastic pool: a job waits for an idle thread or starts a new one, up to a cap; a thread
// idle for a while ends. Threads are detached, so the pool never blocks process exit.
class BlockingPool {
 public:
  void post(BlockingJob job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    // An idle thread serves one queued job; more jobs than idle threads start new ones, so a
    // job that blocks for long never holds up the one posted after it.
    if (static_cast<std::size_t>(idle_) >= jobs_.size() || threads_ >= kMaxThreads) {
      lock.unlock();
      wake_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  static constexpr int kMaxThreads = 512;
  static constexpr auto kIdleLimit = std::chrono::seconds(10);

  void work() {
    pthread_setname_np(pthread_self(), "blocking-pool");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++idle_;
        bool got = wake_.wait_for(lock, kIdleLimit, [&] { return !jobs_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<BlockingJob> jobs_;
  int threads_ = 0;
  int idle_ = 0;
};

Runtime& the_runtime() {
  // Never destroyed: detached tasks may still run while static objects are torn down.
  static Runtime* runtime = new Runtime;
  return *runtime;
}

BlockingPool& the_pool() {
  static BlockingPool* pool = new BlockingPool;
  return *pool;
}

}  // namespace

std::string join_failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("background task ended abnormally: ") + e.what();
  } catch (...) {
    return "background task ended abnormally";
  }
}

asio::io_context& runtime() { return the_runtime().context; }

void post_blocking(BlockingJob job) { the_pool().post(std::move(job)); }

void spawn_detached(asio::awaitable<void> task) {
  asio::co_spawn(runtime(), std::move(task), [](std::exception_ptr error) {
    if (error) spdlog::error("{}", join_failure_text(error));
  });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace pelko::platform
