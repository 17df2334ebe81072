# The fuzz build (-DPELKO_FUZZ=ON): libFuzzer targets with AddressSanitizer and
# UndefinedBehaviorSanitizer. libFuzzer ships with clang, so this build needs clang; it is a
# build folder of its own (see the Makefile's build-fuzz) and builds no program, tests or
# benchmarks.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PELKO_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++-14")
endif()
set(PELKO_BUILD_TESTS OFF)
set(PELKO_BUILD_BENCH OFF)
# Every library is instrumented for coverage; only the fuzz targets link libFuzzer's main.
# clang 14 cannot emit the function-type check's prologue data for coroutines that carry
# coverage counters ("Cannot represent a difference across sections"), so that one check is off.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
