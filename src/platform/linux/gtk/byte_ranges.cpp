/*
 * Turns an HTTP Range header into byte ranges of a file of known size. The header is trimmed, its
 * unit checked and its list split at commas, and parse_spec() judges each element. One malformed
 * element discards the whole header, while one that the file cannot satisfy is only dropped.
 */
#include "platform/linux/gtk/byte_ranges.h"

#include <charconv>
#include <optional>

namespace pelko::platform::gtk {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts digits only, and the whole text must be used up. A sign, a stray character or a value
// beyond 64 bits gives nullopt, which makes the caller ignore the header.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The unit is compared without regard to ASCII case, but no space may stand before the '='.
bool starts_with_bytes_unit(std::string_view header) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return false;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return false;
  }
  return true;
}

// One spec of the list. nullopt: bad syntax (the whole header is then ignored);
// a range with first > last marks a spec that the file cannot satisfy.
std::optional<ByteRange> parse_spec(std::string_view spec, std::uint64_t size) {
  constexpr ByteRange kUnsatisfiable{1, 0};
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first_text = trim(spec.substr(0, dash));
  auto last_text = trim(spec.substr(dash + 1));
  if (first_text.empty()) {  // suffix: the last n bytes
    auto n = parse_number(last_text);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return kUnsatisfiable;
    // "-500" gives 500-999 for a file of 1000 bytes, and 0-199 for one of 200.
    return ByteRange{*n >= size ? 0 : size - *n, size - 1};
  }
  auto first = parse_number(first_text);
  if (!first) return std::nullopt;
  // Size 0 is handled apart because size - 1 would wrap around; the check on first below then
  // rejects every such spec.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = parse_number(last_text);
    // Compared before clamping: "5-3" is bad syntax, whereas "2000-3000" on a file of 1000 bytes
    // is well formed and merely unsatisfiable.
    if (!given || *given < *first) return std::nullopt;
    if (*given < last) last = *given;
  }
  if (*first >= size) return kUnsatisfiable;
  return ByteRange{*first, last};
}

}  // namespace

RangeRequest parse_range_header(std::string_view header, std::uint64_t file_size) {
  header = trim(header);
  if (!starts_with_bytes_unit(header)) return {};
  // Skips the six characters of "bytes=".
  std::string_view list = header.substr(6);
  RangeRequest request{RangeRequest::Kind::Partial, {}};
  std::size_t specs = 0;
  while (true) {
    auto comma = list.find(',');
    auto spec = trim(list.substr(0, comma));
    if (!spec.empty()) {  // empty list elements are allowed and skipped
      // Unsatisfiable specs count towards the limit too, empty elements do not.
      if (++specs > kMaxRanges) return {};
      auto range = parse_spec(spec, file_size);
      if (!range) return {};
      if (range->first <= range->last) request.ranges.push_back(*range);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // A list with nothing but commas or blanks is treated like bad syntax, not as unsatisfiable.
  if (specs == 0) return {};
  if (request.ranges.empty()) return {RangeRequest::Kind::Unsatisfiable, {}};
  return request;
}

std::string content_range(const ByteRange& range, std::uint64_t file_size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(file_size);
}

}  // namespace pelko::platform::gtk
