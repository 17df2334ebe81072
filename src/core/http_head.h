#pragma once
// The head of an HTTP request as our sign-in loopback servers read it, and the random state an
// attempt sends through the browser and expects back.

#include <optional>
#include <string>
#include <string_view>

namespace pelko::core {

// True when the two are equal with ASCII letters compared without case (header names, media types).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The trimmed value of the first header of that name in `header_lines` (the lines after the
// request line, each ending in a line break; reading stops at the blank line). None when absent.
std::optional<std::string_view> header_value(std::string_view header_lines, std::string_view name);

// 256 bits from the system's entropy source, as 64 lower-case hex digits.
std::string random_state();

}  // namespace pelko::core
