#pragma once
// A broken promise of the reader under test: reported and aborted, so libFuzzer keeps the input
// as a crash like any sanitizer finding.
#include <cstdio>
#include <cstdlib>

#define PELKO_FUZZ_CHECK(condition, what)                                                   \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: broken: %s (%s)\n", __FILE__, __LINE__, what, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
