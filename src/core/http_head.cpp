/*
 * Small text helpers for HTTP heads: a caseless comparison, a header lookup built on it, and a
 * generator of random hex text.
 */
#include "core/http_head.h"

#include <random>

#include "core/text.h"

namespace pelko::core {

// Only A to Z are folded, whatever the locale; other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is a view into `header_lines`, so that buffer must outlive it. A header with nothing
// after its colon gives an empty view, not none.
std::optional<std::string_view> header_value(std::string_view header_lines, std::string_view name) {
  while (!header_lines.empty()) {
    const auto end = header_lines.find('\n');
    std::string_view line = header_lines.substr(0, end);
    header_lines = end == std::string_view::npos ? std::string_view() : header_lines.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equals_ignoring_ascii_case(trim_white_space(line.substr(0, colon)), name)) {
      return trim_white_space(line.substr(colon + 1));
    }
  }
  return std::nullopt;
}

std::string random_state() {
  std::random_device random;  // the system's entropy source
  static constexpr char kHex[] = "0123456789abcdef";
  std::string state;
  for (int i = 0; i < 8; ++i) {
    const auto word = random();
    // Lowest four bits first: the word 0x1234abcd adds "dcba4321".
    for (int shift = 0; shift < 32; shift += 4) state += kHex[(word >> shift) & 0xF];
  }
  return state;
}

}  // namespace pelko::core
