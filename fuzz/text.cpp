// The text helpers that every reader passes outside names through (window titles, process and
// device names, user names): UTF-8 checks and repair, letter case, white space.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/text.h"

using namespace pelko::core;

// Runs the helpers on the raw bytes, well-formed or not. Repair must give UTF-8 for any input,
// while keeping the text as it is and well-formed letter case are asked only when the input was
// valid.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = is_valid_utf8(text);

  const std::string repaired = lossy_utf8(text);
  PELKO_FUZZ_CHECK(is_valid_utf8(repaired), "repaired text is UTF-8");
  PELKO_FUZZ_CHECK(!valid || repaired == text, "well-formed text is left as it is");

  const std::string lower = lower_case(text);
  const std::string upper = upper_case_first(text);
  PELKO_FUZZ_CHECK(!valid || is_valid_utf8(lower), "lower-casing keeps UTF-8 well-formed");
  PELKO_FUZZ_CHECK(!valid || is_valid_utf8(upper), "upper-casing keeps UTF-8 well-formed");

  const std::string_view trimmed = trim_white_space(text);
  // The result is a view, so comparing addresses shows that it lies within the input. An empty
  // result is let through first, since its pointer need not point there.
  PELKO_FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= text.data() &&
                                       trimmed.data() + trimmed.size() <= text.data() + text.size()),
                   "trimming gives a part of the text");
  PELKO_FUZZ_CHECK(trim_white_space(trimmed) == trimmed, "trimmed text has no white space left to trim");
  // Empty input must therefore count as blank too.
  PELKO_FUZZ_CHECK(is_blank(text) == trimmed.empty(), "blank text trims to nothing");
  return 0;
}
