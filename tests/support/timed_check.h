#pragma once
// A check with a time or frame bound says its figure on every run, pass or fail, in one line of
// one form, so that a round of runs gives each check's worst by grep (scripts/serial-rounds reads
// them back):
//   TIMED <check>: <figure> <unit> (bound <bound>)
// Every figure is one whose larger values are worse; the check holds while the figure is at most
// its bound.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pelko::testing {

inline ::testing::AssertionResult timed_check(const std::string& check, double figure, const std::string& unit,
                                              double bound) {
  char line[512];
  std::snprintf(line, sizeof line, "%s: %.6g %s (bound %.6g)", check.c_str(), figure, unit.c_str(), bound);
  std::printf("TIMED %s\n", line);
  std::fflush(stdout);
  if (figure <= bound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << line << ": past its bound";
}

}  // namespace pelko::testing
