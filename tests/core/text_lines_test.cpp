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

// Every character 10 wide, as a fixed-width font measures it.
int ten_per_character(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 10 : 0;
  return n;
}

TEST(FillLines, BreaksOnlyWhereALineMayBreak) {
  struct Case {
    const char* text;
    int width;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // Seventeen characters in a width of sixteen: the full stop takes the
      // character before it along instead of standing alone.
      {"请先在管理端添加标题模型后再开始。", 160, {"请先在管理端添加标题模型后再开", "始。"}},
      {"无法创建文件夹（权限不足）。", 80, {"无法创建文件夹", "（权限不足）。"}},
      // A Latin word stays whole; the space at the break goes.
      {"错误 Operation not permitted", 120, {"错误 Operation", "not", "permitted"}},
      {"第一行\n第二行", 1000, {"第一行", "第二行"}},
      {"短句。", 1000, {"短句。"}},
      // Wider than the line alone: kept whole on a line of its own.
      {"abcdefghijkl 好", 50, {"abcdefghijkl", "好"}},
      {"", 100, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(text::fill_lines(c.text, c.width, ten_per_character), c.lines) << c.text;
}

}  // namespace
}  // namespace kestrune
