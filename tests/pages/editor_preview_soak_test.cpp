// The editor's preview in the real program's window, started from the Out point again and again
// right after a change between two slow speeds and paused while the start is under way: each start
// takes the new speed, which in this web view could hang the page for good. A shorter run of the
// soak bench's first way.
#include <gtest/gtest.h>

#include <iostream>

#include "preview_soak.h"
#include "services.h"
#include "timed_check.h"

using namespace pelko::testing;

TEST(RealWindowEditorPreview, StartsFromTheOutPointAtNewSpeedsWithoutFreezingThePage) {
  shared_x_server();
  shared_pulse_server();
  const PreviewSoakResult result = soak_preview(PELKO_BINARY, PreviewStart::OutPoint, 60, std::cout);
  std::cout << result.cycles << " cycles: " << result.freezes << " freezes, " << result.late << " late, "
            << result.failed << " failed, " << result.wedged << " wedged, " << result.lost << " lost, " << result.stood
            << " without movement" << std::endl;
  // Said only: a step past its deadline is looked at, and counts as a freeze once the page answers
  // nothing more (a page that froze answers no step again).
  // worst of 20 runs alone: <TBD>; the fault: no answer past the deadline (a frozen page; not put in
  // by hand: the freeze this soak exists for came in a few hundred cycles, see its bench)
  timed_check("preview soak: slowest step", result.slowest_step_s, "s", kPreviewStepDeadlineSeconds);
  EXPECT_EQ(result.cycles, 60) << result.report;
  EXPECT_EQ(result.freezes, 0) << result.report;
  EXPECT_EQ(result.failed, 0) << result.report;
  EXPECT_EQ(result.lost, 0) << result.report;
  EXPECT_EQ(result.stood, 0) << result.report;
}
