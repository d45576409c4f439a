// Valid UTF-8 told apart without decoding the text, and invalid sequences
// replaced: the test and the replacement agree on every kind of fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "core/utf8_char.h"

namespace kestrune::text {
namespace {

TEST(TextUtf8, ValidityAgreesWithTheReplacement) {
  const struct {
    std::string in;
    std::string sanitized;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"视频提示词 😀 𝄞", "视频提示词 😀 𝄞"},
      {"\xEF\xBF\xBD kept", "\xEF\xBF\xBD kept"},  // a replacement character of its own
      {"a\x80z", "a\xEF\xBF\xBDz"},                 // a lone continuation byte
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"end \xE4\xB8", "end \xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_utf8(c.in), c.sanitized) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.sanitized) << c.in;
  }
  // Long valid text, as an inline picture in a request body.
  const std::string long_text(3u << 20, 'A');
  EXPECT_TRUE(is_valid_utf8(long_text));
  EXPECT_EQ(sanitize_utf8(long_text), long_text);
}

// The one reading every caller shares: the sequences some earlier readers
// took (three- and four-byte overlong forms, surrogates, past U+10FFFF) are
// invalid, and an invalid sequence spans its maximal ill-formed part.
TEST(TextUtf8, OneReadingOfEachSequence) {
  const struct {
    std::string in;
    char32_t code_point;
    size_t length;
    bool valid;
  } cases[] = {
      {"A", U'A', 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xE4\xB8\xAD", 0x4E2D, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},  // just below the surrogates
      {"\xEE\x80\x80", 0xE000, 3, true},  // just above them
      {"\xEF\xBF\xBE", 0xFFFE, 3, true},  // a noncharacter is still a character
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\x80", 0xFFFD, 1, false},          // two-byte overlong
      {"\xC1\xBF", 0xFFFD, 1, false},
      {"\xE0\x80\xA0", 0xFFFD, 1, false},     // three-byte overlong of a blank
      {"\xE0\x9F\xBF", 0xFFFD, 1, false},
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},  // four-byte overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},     // high surrogate
      {"\xED\xBF\xBF", 0xFFFD, 1, false},     // low surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xF8\x88\x80\x80\x80", 0xFFFD, 1, false},  // five-byte form
      {"\x80", 0xFFFD, 1, false},               // lone continuation
      {"\xE4\xB8", 0xFFFD, 2, false},          // cut short at the end
      {"\xE4\xB8x", 0xFFFD, 2, false},         // cut short before ASCII
      {"\xF0\x9F\x98x", 0xFFFD, 3, false},
  };
  for (const auto& c : cases) {
    const Utf8Char got = utf8_at(c.in, 0);
    EXPECT_EQ(got.code_point, c.code_point) << c.in;
    EXPECT_EQ(got.length, c.length) << c.in;
    EXPECT_EQ(got.valid, c.valid) << c.in;
    // The validity test and the replacement read the same way; replacement
    // stays one U+FFFD per byte, as texts already written have it.
    EXPECT_EQ(is_valid_utf8(c.in), c.valid && c.length == c.in.size()) << c.in;
    if (!c.valid) {
      EXPECT_EQ(to_u32(c.in.substr(0, c.length)), std::u32string(c.length, U'\uFFFD')) << c.in;
    }
  }
  // Read from the middle of a text, with the sequence at its very end.
  const std::string tail = "ab\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_at(tail, 2).code_point, 0x1F600u);
  EXPECT_EQ(utf8_at(tail, 2).length, 4u);
  EXPECT_FALSE(utf8_at(tail, 3).valid);
}

// Names are replaced whatever their case, in Unicode, as literals, and each
// name's own pattern serves again after many other names were used.
TEST(TextUtf8, ReplaceAllIcaseTakesNamesAsCaselessLiterals) {
  struct Case {
    std::string text, from, to, expected;
  };
  const std::vector<Case> cases = {
      {"线路 OpenAI 与 openai、OPENAI", "OpenAI", "服务", "线路 服务 与 服务、服务"},
      {"ＡＢＣ 与 ａｂｃ", "ａｂｃ", "X", "X 与 X"},
      {"Straße STRASSE", "straße", "路", "路 路"},  // full case folding: ß is ss
      {"a.b axb a+b", "a.b", "点", "点 axb a+b"},
      {"(x)|[y] (x)", "(x)", "括", "括|[y] 括"},
      {"没有名称", "Relay", "服务", "没有名称"},
      {"", "Relay", "服务", ""},
      {"Relay", "", "服务", "Relay"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) EXPECT_EQ(replace_all_icase(c.text, c.from, c.to), c.expected) << c.from;
    // More distinct names than a thread keeps compiled, before the next round.
    for (int i = 0; i < 40; ++i) {
      const std::string name = "名称" + std::to_string(i);
      EXPECT_EQ(replace_all_icase("甲" + name + "乙", name, "丙"), "甲丙乙");
    }
  }
}

}  // namespace
}  // namespace kestrune::text
