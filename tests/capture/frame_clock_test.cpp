#include "platform/linux/capture/frame_clock.h"

#include <gtest/gtest.h>

namespace pelko::platform {
namespace {

using namespace std::chrono;
using std::chrono::microseconds;

TEST(FrameClock, KeepsTheScheduleWithoutComingTooSoonAfterALateFrame) {
  const microseconds interval(16'666);
  FrameClock clock(interval);
  FrameClock::time_point t0{seconds(100)};
  EXPECT_EQ(clock.due(t0), t0);  // the first frame goes at once
  clock.delivered(t0);
  EXPECT_EQ(clock.due(t0), t0 + interval);

  // Frame 1 comes 3 ms late: frame 2 keeps 96 % of the interval to it, then the schedule holds.
  auto late = t0 + interval + milliseconds(3);
  clock.delivered(late);
  EXPECT_EQ(clock.due(late), late + interval * 96 / 100);
  clock.delivered(late + interval * 96 / 100);
  EXPECT_EQ(clock.due(late), std::max(t0 + 3 * interval, late + interval * 96 / 100 + interval * 96 / 100));
}

TEST(FrameClock, StartsAgainAfterALongStall) {
  const microseconds interval(10'000);
  FrameClock clock(interval);
  FrameClock::time_point t0{seconds(5)};
  clock.delivered(t0);
  auto stalled = t0 + milliseconds(500);
  clock.delivered(stalled);
  EXPECT_EQ(clock.due(stalled), stalled + interval);  // no burst to catch up the 49 missed frames
}

}  // namespace
}  // namespace pelko::platform
