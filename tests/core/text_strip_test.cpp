// Trimming white space as str.strip() does: every Unicode white space at the
// ends, the text between them as it stands.
#include <gtest/gtest.h>

#include "core/text.h"

namespace kestrune::text {
namespace {

TEST(TextStrip, RemovesUnicodeWhiteSpaceAtTheEndsOnly) {
  struct Case {
    std::string in, both, left, right;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n\v\f\x1c\x1f", "", "", ""},
      {"  第 1 条\n提示词 ", "第 1 条\n提示词", "第 1 条\n提示词 ", "  第 1 条\n提示词"},
      {"\u3000\u00a0\u2028甲\u200b\u3000", "甲\u200b", "甲\u200b\u3000", "\u3000\u00a0\u2028甲\u200b"},
      {"\u0085a b\u2003", "a b", "a b\u2003", "\u0085a b"},
      {"𝄞 x 😀", "𝄞 x 😀", "𝄞 x 😀", "𝄞 x 😀"},
      {"\u3000", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip(c.in), c.both) << c.in;
    EXPECT_EQ(lstrip(c.in), c.left) << c.in;
    EXPECT_EQ(rstrip(c.in), c.right) << c.in;
  }
}

TEST(TextStrip, InvalidSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(strip(" a\xFF" "b "), "a" + fffd + "b");
  EXPECT_EQ(strip("\xE7\x94 "), fffd + fffd);                   // truncated at the end
  EXPECT_EQ(lstrip(" \xC0\xAF x"), fffd + fffd + " x");          // overlong
  EXPECT_EQ(rstrip("\xED\xA0\x80 \t"), fffd + fffd + fffd);       // a surrogate
  EXPECT_EQ(strip(" \x80"), fffd);                               // a lone continuation byte
}

}  // namespace
}  // namespace kestrune::text
