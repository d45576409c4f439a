/*
 * Checks how pasted text is split into prompts, by paragraph if a blank line occurs in it and by
 * line otherwise.
 */
#include "generation/prompts/prompt_paragraphs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

using Prompts = std::vector<std::string>;

TEST(ParseTextPromptParagraphs, Cases) {
  struct Case {
    std::string name, raw;
    Prompts expected;
  };
  // A line with an ideographic space does not count as blank when the mode is chosen, yet it is
  // trimmed to nothing afterwards and dropped: A, B, that line and C give three prompts, where
  // paragraph mode would give "A B" and "C". The control character literals are split because a
  // hex escape takes in the hex digits after it, so "\x1cB" would be read as one escape.
  const Case cases[] = {
      {"empty text", "", {}},
      {"blanks and line feeds only", " \n \n\t\n ", {}},
      {"a blank line switches to paragraphs", "A\nB\n\nC", {"A B", "C"}},
      {"no blank line: one prompt per line", "A\nB\nC", {"A", "B", "C"}},
      {"CR LF pairs become line feeds first", "A\r\n\r\nB", {"A", "B"}},
      {"lone CRs become line feeds", "A\rB\r\rC", {"A B", "C"}},
      {"a line of blanks and tabs is blank", "A\n \t \nB", {"A", "B"}},
      {"an ideographic space line is not blank for the test", "A\n\u3000\nB", {"A", "B"}},
      {"ideographic space line keeps line mode", "A\nB\n\u3000\nC", {"A", "B", "C"}},
      {"three empty lines", "A\n\n\n\nB", {"A", "B"}},
      {"two lines of one blank each", "A\n \n \nB", {"A", "B"}},
      {"padded lines joined by one blank", "  A  \n\n  B1 \n\tB2  ", {"A", "B1 B2"}},
      {"line separator ends a line", "A\u2028B", {"A", "B"}},
      {"paragraph separator ends a line", "A\u2029B", {"A", "B"}},
      {"next line ends a line", "A\u0085B", {"A", "B"}},
      {"vertical tab and form feed end lines", "A\vB\fC", {"A", "B", "C"}},
      {"file, group and record separators end lines", "A\x1c" "B\x1d" "C\x1e" "D", {"A", "B", "C", "D"}},
      {"unit separator does not end a line", "A\x1f" "B", {"A\x1f" "B"}},
      {"separators inside a paragraph become blanks", "A\u2028B\n\nC", {"A B", "C"}},
      {"surrounding blank lines are trimmed away", "\n\n  A  \n\n", {"A"}},
      {"Unicode blanks inside a paragraph line", "\u3000A\u3000\nB\n\nC", {"A B", "C"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_text_prompt_paragraphs(c.raw), c.expected);
  }
}

}  // namespace
}  // namespace kestrune
