/*
 * Repairs and lower-cases text that may not be valid UTF-8. Both public functions walk the input
 * with sequence_length and replace each byte that starts no well-formed sequence with U+FFFD. For
 * lower-casing, a character is decoded, mapped and encoded again.
 */
#include "replay/capture/text_rules.h"

#include <cwctype>
#include <locale>

#include "app/text.h"

namespace pelko::capture {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
std::size_t sequence_length(std::string_view bytes) {
  // Trying the shortest prefix first yields a single character, not a longer valid run.
  for (std::size_t n = 1; n <= 4 && n <= bytes.size(); ++n)
    if (app::is_valid_utf8(bytes.substr(0, n))) return n;
  return 0;
}

// Checks nothing itself, so it needs one well-formed sequence: C3 89 gives (3 << 6) | 9 = 0xC9.
char32_t decode(std::string_view seq) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
  switch (seq.size()) {
    case 1: return b(0);
    case 2: return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

const std::ctype<wchar_t>& unicode_ctype() {
  // Built once, on first use; the constructor throws if the system lacks this locale. Being
  // static, it keeps the returned facet alive.
  static const std::locale locale("C.UTF-8");
  return std::use_facet<std::ctype<wchar_t>>(locale);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (app::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  while (!bytes.empty()) {
    std::size_t n = sequence_length(bytes);
    if (n == 0) {
      out += kReplacement;
      // Skipping just one byte keeps a good character that follows a broken one.
      n = 1;
    } else {
      out += bytes.substr(0, n);
    }
    bytes.remove_prefix(n);
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  const auto& ctype = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = sequence_length(text);
    if (n == 0) n = 1;
    // A valid single byte is below 0x80, so a higher one here is a malformed byte.
    char32_t c = n == 1 && static_cast<unsigned char>(text[0]) >= 0x80 ? 0xFFFD : decode(text.substr(0, n));
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else {
      encode(static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(c))), out);
    }
    text.remove_prefix(n);
  }
  return out;
}

}  // namespace pelko::capture
