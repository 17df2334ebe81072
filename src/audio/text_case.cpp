/*
 * Changes letter case directly in UTF-8 text, independent of the locale. Both public functions
 * decode a character to its code point, map it and encode it again, while bytes that decode
 * rejects are copied through unchanged. The mapping works on fixed code point ranges, and to_upper
 * consults to_lower for the Latin Extended-A pairs, so a change there affects both directions.
 */
#include "audio/text_case.h"

namespace pelko::audio {
namespace {

// Decodes the character at text[i] and moves i past it; an invalid byte gives kInvalid and
// moves i by one.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Needs i < text.size(). For the bytes C3 89 the lead gives extra = 1 and the mask 0x1F leaves 3;
// then (3 << 6) | 9 is 0xC9, and i moves by 2.
char32_t decode(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
  if (extra <= 0) {
    ++i;
    return extra == 0 ? lead : kInvalid;
  }
  char32_t cp = lead & (0x3F >> extra);
  for (std::size_t k = 1; k <= static_cast<std::size_t>(extra); ++k) {
    // A broken or cut-off sequence gives up its first byte alone, so a valid character right
    // behind it is still decoded.
    if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Callers must handle kInvalid first, as it would be written as a four-byte sequence.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t to_lower(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c == 0x178) return 0xFF;
  // The excluded letters have no case partner one code point away.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs: upper case on even code points, except the block 0x139..0x148 and
    // 0x179..0x17E where upper case sits on odd ones.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // 0x100 is even and becomes 0x101; 0x141 lies in the odd block and becomes 0x142.
    return (c % 2 == (odd_upper ? 1U : 0U)) ? c + 1 : c;
  }
  // 0x3A2 is unassigned; shifting it would produce the final sigma, 0x3C2.
  if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

char32_t to_upper(char32_t c) {
  if ((c >= U'a' && c <= U'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // Asking to_lower about the preceding code point keeps the two directions in step: 0x142 becomes
  // 0x141, but 0x131 stays because to_lower leaves 0x130 alone.
  if (c >= 0x101 && c <= 0x17F && to_lower(c - 1) == c) return c - 1;
  if ((c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F)) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    char32_t cp = decode(text, i);
    // decode has already moved i, so the rejected byte is taken from at.
    if (cp == kInvalid) {
      out.append(text.substr(at, i - at));
    } else {
      encode(to_lower(cp), out);
    }
  }
  return out;
}

std::string upper_case_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t i = 0;
  char32_t cp = decode(text, i);
  std::string out;
  if (cp == kInvalid) {
    out.append(text.substr(0, i));
  } else if (cp == 0xDF) {
    out += "SS";  // ß has no single upper-case letter
  } else {
    encode(to_upper(cp), out);
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace pelko::audio
