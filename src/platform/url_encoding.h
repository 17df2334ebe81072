#pragma once
// Percent-encoding of URL parts: the local-file URLs of the pages and the sign-in addresses.
#include <optional>
#include <string>
#include <string_view>

namespace pelko::platform {

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// The bytes named by %XX escapes, other characters as they stand; nullopt for a bad escape or a
// NUL byte.
std::optional<std::string> percent_decode(std::string_view encoded);

}  // namespace pelko::platform
