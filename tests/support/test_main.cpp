// The main of every test program. A program in which some test skipped itself and none failed
// exits with 77, the SKIP_RETURN_CODE pelko_test gives each test (tests/CMakeLists.txt), so
// ctest reports it as skipped rather than passed and a run without the means for a test
// (privileges, devices) is visibly thinner.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  if (failed != 0) return failed;
  return ::testing::UnitTest::GetInstance()->skipped_test_count() > 0 ? 77 : 0;
}
