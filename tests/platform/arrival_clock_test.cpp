#include <gtest/gtest.h>

#include <chrono>

#include "platform/linux/pulse/arrival_clock.h"

namespace pelko::platform::pulse {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A 48 kHz stream whose frame k is captured at t0 + k / 48000 (scaled by `speed`), polled
// every 18 ms; each frame arrives `delivery` after its capture, so a poll finds the frames
// captured up to `delivery` before it.
class Stream {
 public:
  explicit Stream(double speed = 1.0) : speed_(speed) {}

  // Polls at `now` and returns how far the first new frame's reckoned capture time is off.
  std::chrono::microseconds poll(Clock::duration now_since_t0, Clock::duration delivery = 2ms) {
    const auto now = t0_ + now_since_t0;
    const auto captured_by = now_since_t0 - delivery;
    const auto available = static_cast<std::uint64_t>(std::chrono::duration<double>(captured_by).count() * 48000 * speed_);
    const std::uint64_t first = received_ + lost_;
    if (available <= first) return 0us;
    const auto reckoned = clock_.arrived(available - first, now);
    received_ = available - lost_;
    const auto truth = t0_ + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(static_cast<double>(first) / (48000 * speed_)));
    return std::chrono::duration_cast<std::chrono::microseconds>(reckoned - truth);
  }
  // Frames the stream skips without telling (a buffer that overflowed).
  void lose(std::uint64_t frames) { lost_ += frames; }

 private:
  Clock::time_point t0_ = Clock::time_point{} + 1h;
  double speed_;
  ArrivalClock clock_{48000};
  std::uint64_t received_ = 0;
  std::uint64_t lost_ = 0;
};

TEST(ArrivalClock, LatePollsDoNotMoveTheCaptureTimes) {
  Stream stream;
  for (auto t = 18ms; t < 1s; t += 18ms) stream.poll(t);
  // A thread stalled for 300 ms, and polls whose frames came in late.
  EXPECT_LE(abs(stream.poll(1300ms)), 2100us);
  for (auto t = 1318ms; t < 1500ms; t += 18ms) EXPECT_LE(abs(stream.poll(t, 40ms)), 2100us) << t.count();
}

TEST(ArrivalClock, FollowsASoundCardClockThatRunsSlow) {
  Stream stream(0.999);  // 1,000 ppm: 60 ms a minute
  std::chrono::microseconds off{};
  for (auto t = 18ms; t < 60s; t += 18ms) off = stream.poll(t);
  EXPECT_LE(abs(off), 2100us);
}

TEST(ArrivalClock, RecoversFromLostFramesWithinItsWindow) {
  Stream stream;
  for (auto t = 18ms; t < 1s; t += 18ms) stream.poll(t);
  stream.lose(4800);  // 100 ms gone
  std::chrono::microseconds off{};
  for (std::chrono::milliseconds t = 1s; t < 1s + ArrivalClock::kWindow + 100ms; t += 18ms) off = stream.poll(t);
  EXPECT_LE(abs(off), 2100us);
}

}  // namespace
}  // namespace pelko::platform::pulse
