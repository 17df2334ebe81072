#pragma once
// Small text helpers: white space, UTF-8 checks and letter case of names.

#include <string>
#include <string_view>

namespace pelko::core {

// Removes leading and trailing white space (ASCII and the Unicode white-space characters,
// matched on their UTF-8 bytes).
std::string_view trim_white_space(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each malformed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Every character lower-cased (Unicode simple case mapping); malformed bytes kept as they are.
std::string lower_case(std::string_view text);

// The first character upper-cased (which may give more than one character), the rest unchanged.
std::string upper_case_first(std::string_view text);

// True when the text is empty or holds only white space.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace pelko::core
