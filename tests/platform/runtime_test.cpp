/*
 * Runs the task runtime, the channels, the one-shot pair, named threads and the clocks with real
 * threads and short real waits. Async calls are checked through block_on, which runs a coroutine
 * to its end and hands the result to the plain test body. Plain variables filled on another thread
 * are read only after its join; the other shared ones are atomic.
 */
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/thread.h"

using namespace pelko::platform;
using namespace std::chrono_literals;

TEST(Runtime, BlockingBodyResultReachesTheTask) {
  auto result = block_on([]() -> asio::awaitable<int> {
    co_return co_await run_blocking([] { return 41 + 1; });
  }());
  EXPECT_EQ(result, 42);
}

TEST(Runtime, ThrowingBlockingBodyReportsJoinFailure) {
  auto text = block_on([]() -> asio::awaitable<std::string> {
    try {
      // The body throws a plain runtime_error, yet the awaiting task catches a JoinError whose
      // text is a fixed prefix followed by the original message.
      co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const JoinError& e) {
      co_return e.what();
    }
    co_return "no error";
  }());
  EXPECT_EQ(text, "background task ended abnormally: disk gone");
}

TEST(Runtime, ManyWaitingTasksDoNotStarveTheRuntime) {
  // Tasks parked on a channel hold blocking-pool threads, not runtime threads.
  Channel<int> gate;
  std::atomic<int> woke{0};
  for (int i = 0; i < 64; ++i) {
    // The channel and the counter are parameters, not captures: the lambda object dies at the end
    // of this statement, while the coroutine frame keeps its parameters for as long as the task is
    // suspended.
    spawn_detached([](Channel<int>& g, std::atomic<int>& w) -> asio::awaitable<void> {
      if (co_await g.async_recv()) ++w;
    }(gate, woke));
  }
  // Nothing has been sent yet, so this returns only if the waiting tasks leave a runtime thread
  // free.
  EXPECT_EQ(block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
  for (int i = 0; i < 64; ++i) gate.send(i);
  // Detached tasks cannot be joined, so the counter is polled, for about 2 s (200 times 10 ms) at
  // the least before giving up.
  for (int i = 0; i < 200 && woke < 64; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke.load(), 64);
}

TEST(Channel, BoundedRefusesWhenFullAndDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.try_send(1), SendResult::Sent);
  EXPECT_EQ(ch.try_send(2), SendResult::Sent);
  EXPECT_EQ(ch.try_send(3), SendResult::Full);
  ch.close();
  // The queue still holds two items here, so Closed takes precedence over Full.
  EXPECT_EQ(ch.try_send(4), SendResult::Closed);
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, RecvForTimesOutAndBlockingSendWaitsForRoom) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.recv_for(20ms), std::nullopt);
  ch.send(1);
  std::thread producer([&] { ch.send(2); });  // waits until the consumer makes room
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv_for(2s), 2);
  producer.join();
}

TEST(Channel, TasksSendAndReceiveTextIntact) {
  // Room for all four texts: nothing receives until the second loop, so a smaller bound would
  // block a send for ever.
  Channel<std::string> ch(4);
  // Short texts live inside the string object itself: they must survive the hop to the pool.
  const std::vector<std::string> texts = {"", "short", std::string(15, 'x'), std::string(300, 'y')};
  for (const auto& text : texts) EXPECT_TRUE(block_on(ch.async_send(text)));
  for (const auto& text : texts) EXPECT_EQ(block_on(ch.async_recv()), text);
}

TEST(OneShot, DeliversOnceAndReportsADroppedSender) {
  auto [tx, rx] = make_oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable { tx.send("ready"); });
  EXPECT_EQ(rx.wait_for(2s), "ready");
  t.join();

  auto [tx2, rx2] = make_oneshot<int>();
  { auto gone = std::move(tx2); }
  // A sender destroyed without sending also completes the pair, so a waiter gets nullopt at once
  // instead of sitting out its time.
  EXPECT_TRUE(rx2.ready());
  EXPECT_EQ(rx2.wait_for(1s), std::nullopt);

  auto [tx3, rx3] = make_oneshot<int>();
  EXPECT_EQ(rx3.wait_for(10ms), std::nullopt);  // time-out while the sender still lives
  EXPECT_EQ(block_on(rx3.async_wait(10ms)), std::nullopt);
}

TEST(NamedThread, KeepsTheFullNameAndTruncatesTheSystemOne) {
  std::string seen_full, seen_os;
  NamedThread t("audio-desktop-loopback", [&] {
    seen_full = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen_os = buf;
  }, 8 << 20);
  t.join();
  EXPECT_EQ(seen_full, "audio-desktop-loopback");
  // Linux limits a thread name to 15 characters plus the terminating NUL, and "audio-desktop-l" is
  // exactly 15.
  EXPECT_EQ(seen_os, "audio-desktop-l");
}

TEST(ManualClock, SleeperWakesOnlyWhenAdvancedPastItsDeadline) {
  ManualClock clock;
  // Taken before the thread starts, so the deadline is the same however late the sleeper gets to
  // run.
  auto start = clock.now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep_until(start + 100ms);
    woke = true;
  });
  clock.advance(50ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  // 50 + 50 ms reaches the deadline exactly, and that is enough to wake the sleeper.
  clock.advance(50ms);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - start, 100ms);
}

// Detached tasks (the game watcher) may still ask the time while the process exits.
TEST(SystemClock, OutlivesTheExitOfTheProcess) {
  // a child of its own: the runtime the other tests started has threads a fork would not take along
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        system_clock().now();
        for (int i = 0; i < 4; ++i) {
          // These loops never end, so the threads are still calling the clock while std::exit runs
          // the static destructors; a crash there would change the exit code.
          std::thread([] {
            for (;;) system_clock().now();
          }).detach();
        }
        std::this_thread::sleep_for(10ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
