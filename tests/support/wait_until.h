#pragma once
// Polling for a condition in tests that watch another process or thread.
#include <chrono>
#include <functional>
#include <thread>

namespace pelko::testing {

// Polls `done` every 25 ms until it holds; false on time-out.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace pelko::testing
