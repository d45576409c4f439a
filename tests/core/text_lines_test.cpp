#include "core/text_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrune {
namespace {

using Lines = std::vector<std::string>;

TEST(Splitlines, Boundaries) {
  struct Case {
    std::string name, input;
    Lines expected;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"no boundary", "abc", {"abc"}},
      {"final boundary adds no line", "a\n", {"a"}},
      {"lone boundary is one empty line", "\n", {""}},
      {"empty line between", "a\n\nb", {"a", "", "b"}},
      {"CR LF is one boundary", "a\r\nb", {"a", "b"}},
      {"LF CR is two", "a\n\rb", {"a", "", "b"}},
      {"lone CR", "a\rb\r", {"a", "b"}},
      {"VT FF FS GS RS", "1\v2\f3\x1c" "4\x1d" "5\x1e" "6", {"1", "2", "3", "4", "5", "6"}},
      {"NEL, LS, PS", "a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"unit separator and tab are not boundaries", "a\x1f" "b\tc", {"a\x1f" "b\tc"}},
      {"other characters sharing lead bytes", "\u00a0x\u2027y\u202az", {"\u00a0x\u2027y\u202az"}},
      {"truncated sequences at the end", "a\xc2", {"a\xc2"}},
      {"truncated three-byte sequence", "a\xe2\x80", {"a\xe2\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::splitlines(c.input), c.expected);
  }
}

TEST(LfLineEnds, EveryCarriageReturnBecomesOneLineFeed) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"a\r\nb\r\n", "a\nb\n"}, {"a\rb\r", "a\nb\n"},
      {"a\n\rb", "a\n\nb"}, {"a\r\r\nb", "a\n\nb"}, {"\r", "\n"},
      {"甲\r\n乙", "甲\n乙"}, {"a\tb\n", "a\tb\n"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(text::lf_line_ends(input), expected) << input;
}

}  // namespace
}  // namespace kestrune
