// Valid UTF-8 told apart without decoding the text, and invalid sequences
// replaced: the test and the replacement agree on every kind of fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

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
