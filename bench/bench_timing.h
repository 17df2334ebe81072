#pragma once
// Wall-clock and memory helpers the benchmarks share.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace pelko::bench {

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The median of `runs` timings of f, in milliseconds.
template <class F>
double median_ms(int runs, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t = std::chrono::steady_clock::now();
    f();
    times.push_back(ms_since(t));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The value at fraction p (0.5: the median) of the sorted values; 0 for none.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// The process's peak resident memory since its start or the last reset_peak_resident(), in MB.
inline double peak_resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The three load averages of /proc/loadavg: the machine's business while a figure was taken.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// One line: our figure, its reference taken in the same run, and their ratio at p50 and p95.
// goal_ratio > 0 adds the goal, on the percentile goal_at (0.5 or 0.95).
inline void compare(const char* what, const std::vector<double>& ours, const std::vector<double>& reference,
                    const char* unit, double goal_ratio = 0, double goal_at = 0.5) {
  const double o50 = percentile(ours, 0.5), o95 = percentile(ours, 0.95);
  const double r50 = percentile(reference, 0.5), r95 = percentile(reference, 0.95);
  std::printf("%-52s ours p50 %8.2f p95 %8.2f %s | reference p50 %8.2f p95 %8.2f %s | ratio p50 %5.2f p95 %5.2f",
              what, o50, o95, unit, r50, r95, unit, r50 > 0 ? o50 / r50 : 0, r95 > 0 ? o95 / r95 : 0);
  if (goal_ratio > 0) std::printf("  (goal p%.0f <= %.2f)", goal_at * 100, goal_ratio);
  std::printf("  n %zu/%zu\n", ours.size(), reference.size());
}

}  // namespace pelko::bench
