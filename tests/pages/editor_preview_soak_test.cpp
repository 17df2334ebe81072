// The editor's preview in the real program's window, started from the Out point again and again
// right after a change between two slow speeds and paused while the start is under way: each start
// takes the new speed, which in this web view could hang the page for good. A shorter run of the
// soak bench's first way.
#include <gtest/gtest.h>

#include <iostream>

#include "preview_soak.h"
#include "services.h"

using namespace pelko::testing;

TEST(RealWindowEditorPreview, StartsFromTheOutPointAtNewSpeedsWithoutFreezingThePage) {
  shared_x_server();
  shared_pulse_server();
  const PreviewSoakResult result = soak_preview(PELKO_BINARY, PreviewStart::OutPoint, 60, std::cout);
  std::cout << result.cycles << " cycles: " << result.freezes << " freezes, " << result.late << " late, "
            << result.failed << " failed, " << result.wedged << " wedged, " << result.lost << " lost, " << result.stood
            << " without movement" << std::endl;
  EXPECT_EQ(result.cycles, 60) << result.report;
  EXPECT_EQ(result.freezes, 0) << result.report;
  EXPECT_EQ(result.failed, 0) << result.report;
  EXPECT_EQ(result.lost, 0) << result.report;
  EXPECT_EQ(result.stood, 0) << result.report;
}
