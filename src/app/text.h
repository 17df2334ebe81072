#pragma once
// Small text helpers shared by the readers of page input.

#include <string_view>

namespace pelko::app {

// Removes leading and trailing white space (ASCII and the Unicode white-space characters,
// matched on their UTF-8 bytes).
std::string_view trim_white_space(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// True when the text is empty or holds only white space.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace pelko::app
