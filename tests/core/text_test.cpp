/*
 * Fixed byte strings pin the text helpers: lossy_utf8 turns malformed bytes into U+FFFD so its
 * output passes is_valid_utf8, while the case functions leave such a byte as it is.
 */
#include <gtest/gtest.h>

#include "core/text.h"

namespace pelko::core {
namespace {

TEST(Text, MalformedBytesBecomeReplacementCharacters) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"Game.exe", "Game.exe"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a lone surrogate
      {"ok\xE2\x82", "ok\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(Text, LetterCaseCoversTheAlphabetsAndKeepsMalformedBytes) {
  EXPECT_EQ(lower_case("Game.EXE ÄÖÜ Ÿ ĀĹ ΣΑ ДИЁ Ǆ\xFF"), "game.exe äöü ÿ āĺ σα диё ǆ\xFF");
  EXPECT_EQ(upper_case_first("élan"), "Élan");
  // The first letter may grow into two characters, so the result can't be built by swapping one
  // character for another.
  EXPECT_EQ(upper_case_first("ßtraße"), "SStraße");
  EXPECT_EQ(upper_case_first("\xFFx"), "\xFFx");
  EXPECT_EQ(upper_case_first(""), "");
}

}  // namespace
}  // namespace pelko::core
