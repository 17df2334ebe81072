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

  // Frame 1 comes 3 ms late: the next ones keep 94 % of the interval until back on schedule.
  auto late = t0 + interval + milliseconds(3);
  clock.delivered(late);
  auto second = clock.due(late);
  EXPECT_EQ(second, late + interval * 94 / 100);
  clock.delivered(second);
  auto third = clock.due(second);
  EXPECT_EQ(third, second + interval * 94 / 100);  // still 2 ms behind frame 3's slot
  clock.delivered(third);
  EXPECT_EQ(clock.due(third), t0 + 4 * interval);  // caught up
}

TEST(FrameClock, StartsAgainAfterALongStall) {
  const microseconds interval(10'000);
  FrameClock clock(interval);
  FrameClock::time_point t0{seconds(5)};
  clock.delivered(t0);
  clock.delivered(t0 + milliseconds(80));  // 7 intervals behind: caught up at 94 % spacing
  EXPECT_EQ(clock.due(t0 + milliseconds(80)), t0 + milliseconds(80) + interval * 94 / 100);
  auto stalled = t0 + milliseconds(500);
  clock.delivered(stalled);
  EXPECT_EQ(clock.due(stalled), stalled + interval);  // no burst to catch up the 40 missed frames
}

TEST(FrameClock, NewIntervalCountsFromTheLastFrame) {
  const microseconds thirty(33'333), sixty(16'666);
  FrameClock clock(thirty);
  FrameClock::time_point t0{seconds(7)};
  clock.delivered(t0);
  clock.set_interval(sixty);
  EXPECT_EQ(clock.due(t0), t0 + sixty);
  clock.delivered(t0 + sixty);
  EXPECT_EQ(clock.due(t0 + sixty), t0 + 2 * sixty);
  clock.set_interval(thirty);  // slower again: no frame before the longer interval is over
  EXPECT_EQ(clock.due(t0 + sixty), t0 + sixty + thirty);
}

}  // namespace
}  // namespace pelko::platform
