#pragma once
// Text conversions of window titles and process names.
#include <string>
#include <string_view>

namespace pelko::capture {

// The bytes as UTF-8, each malformed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Lower-cases every letter (Unicode simple case mapping); the text must be valid UTF-8.
std::string unicode_lower(std::string_view text);

}  // namespace pelko::capture
