#pragma once
// Letter case of UTF-8 text for names shown to people and used as keys. Covers the Latin,
// Greek and Cyrillic letters; other characters keep their case.
#include <string>
#include <string_view>

namespace pelko::audio {

// Every character lower-cased; invalid bytes are kept as they are.
std::string lower_case(std::string_view text);

// The first character upper-cased (which may give more than one character), the rest unchanged.
std::string upper_case_first(std::string_view text);

}  // namespace pelko::audio
