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

// Valid text is cut in place, other text decoded whole: both ways must agree
// on what is valid, for every lead byte and every second byte.
TEST(TextStrip, CuttingInPlaceAgreesWithDecodingWhole) {
  auto decoded_strip = [](const std::string& s) {
    std::u32string u = to_u32(s);
    size_t b = 0, e = u.size();
    while (b < e && is_space(u[b])) ++b;
    while (e > b && is_space(u[e - 1])) --e;
    return from_u32(std::u32string_view(u).substr(b, e - b));
  };
  int checked = 0;
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (int second = 0; second < 0x100; ++second) {
      for (const char* tail : {"", "\x80", "\xBF\x80", "\x80\xBF\xBF", "a", " \x80"}) {
        const std::string seq = std::string(1, static_cast<char>(lead)) + static_cast<char>(second) + tail;
        const std::string padded = " \t" + seq + "\u3000";
        ASSERT_EQ(strip(padded), decoded_strip(padded)) << lead << " " << second << " " << tail;
        ASSERT_EQ(is_blank(padded), decoded_strip(padded).empty());
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 128 * 256 * 6);
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \u3000\n"));
  EXPECT_FALSE(is_blank(" \x80 "));
  EXPECT_FALSE(is_blank("\u3000甲"));
}

}  // namespace
}  // namespace kestrune::text
