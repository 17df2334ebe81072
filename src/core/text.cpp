/*
 * Handles text as UTF-8 bytes: trimming, validity checks, repair and letter case. decode_at is the
 * common base of the validity, repair and case functions; it yields one character or a malformed
 * result of length one, so a loop that adds the length moves on through any input. Changed
 * characters are written back by encode. Trimming does not decode: it compares the ends of the
 * text with a fixed list of byte sequences.
 */
#include "core/text.h"

#include <array>
#include <cstdint>
#include <locale>

namespace pelko::core {

namespace {

// The UTF-8 forms of the non-ASCII white-space characters: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// A fixed list, unlike std::isspace, which depends on the C locale and is undefined for negative
// char values.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the white-space character at the front (or back) of text, 0 when there is none.
std::size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.front())) return 1;
  for (const auto space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Compares whole sequences from the back. In well-formed text a match cannot begin inside another
// character, because lead and continuation bytes differ.
std::size_t trailing_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(text.back())) return 1;
  for (const auto space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

// A decoded character and how many bytes it took; `valid` is false for a malformed sequence,
// which then takes one byte.
struct Decoded {
  // The defaults describe a malformed byte, so `return {}` in decode_at means "invalid, skip one".
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Needs i to be inside bytes. The lead byte gives the length and the top bits of the code; each
// continuation byte adds six more.
Decoded decode_at(std::string_view bytes, std::size_t i) {
  const auto lead = static_cast<unsigned char>(bytes[i]);
  std::size_t length = 0;
  // Smallest code that needs this length; a lower result is an overlong form. C0 80 decodes to 0,
  // below 0x80, and is refused.
  char32_t min = 0;
  char32_t code = 0;
  if (lead < 0x80) {
    return {lead, 1, true};
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return {};
  }
  // A character cut off by the end of the text counts as malformed, and the loop below stays
  // within bounds.
  if (i + length > bytes.size()) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[i + k]);
    if ((next & 0xC0) != 0x80) return {};
    // For E2 82 AC the code goes from 2 to 130 to 8364, which is U+20AC.
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length, true};
}

// The reverse of decode_at, without checks of its own. U+00E9 becomes C3 (0xC0 | 3) and A9 (0x80 |
// 0x29).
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

// The C library's Unicode case tables (simple case mapping).
const std::ctype<wchar_t>& unicode_ctype() {
  // Static because the returned facet lives only as long as a locale that holds it. The
  // constructor throws std::runtime_error when the system does not have this locale.
  static const std::locale locale("C.UTF-8");
  return std::use_facet<std::ctype<wchar_t>>(locale);
}

// Every well-formed character mapped; malformed bytes kept as they are.
template <class Map>
std::string map_characters(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid) {
      encode(map(d.code), out);
    } else {
      out += text[i];
    }
    i += d.length;
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replaced byte grows to three, so a little room is added for a few of them.
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes, i, d.length);
    } else {
      // One mark for each byte that fails to decode: a lone E2 82 at the end gives two.
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

std::string lower_case(std::string_view text) {
  const auto& ctype = unicode_ctype();
  return map_characters(text, [&](char32_t c) {
    // ASCII letters are mapped by arithmetic ('A' 0x41 to 'a' 0x61) and need no table lookup.
    if (c < 0x80) return c >= U'A' && c <= U'Z' ? static_cast<char32_t>(c + 0x20) : c;
    return static_cast<char32_t>(ctype.tolower(static_cast<wchar_t>(c)));
  });
}

std::string upper_case_first(std::string_view text) {
  if (text.empty()) return {};
  // Only this character is decoded; a malformed first byte is copied and counts as length one.
  const Decoded first = decode_at(text, 0);
  std::string out;
  if (!first.valid) {
    out += text[0];
  } else if (first.code == 0xDF) {
    out += "SS";  // ß has no single upper-case letter
  } else {
    encode(static_cast<char32_t>(unicode_ctype().toupper(static_cast<wchar_t>(first.code))), out);
  }
  // Copies from the byte after the first character, so the rest is not checked or changed.
  out.append(text, first.length);
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (const auto n = leading_space(text)) text.remove_prefix(n);
  while (const auto n = trailing_space(text)) text.remove_suffix(n);
  // A view into the caller's text, valid only as long as that text is.
  return text;
}

}  // namespace pelko::core
