/*
 * Checks that parse_json gives no value for text nested deeper than MAX_JSON_NESTING, where arrays
 * and objects both count but brackets inside strings do not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_text.h"

namespace kestrune {
namespace {

// Opens depth brackets and closes them again: nested(3) is "[[[]]]". The innermost array is empty,
// so the nesting equals depth exactly.
std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonNesting, DeepTextsCountAsNotJsonAndBracketsInStringsDoNotCount) {
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"at the limit", nested(MAX_JSON_NESTING), true},
      {"one level deeper", nested(MAX_JSON_NESTING + 1), false},
      {"a hostile reply", nested(1000000), false},
      {"objects count too", std::string(MAX_JSON_NESTING, '[') + "{\"a\":{}}" + std::string(MAX_JSON_NESTING, ']'),
       false},
      {"brackets inside strings", "{\"a\":\"" + std::string(5000, '[') + "\\\"[\"}", true},
      {"ordinary reply", R"({"data":[{"url":"https://x.test/a.png"}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_json(c.text).has_value(), c.parses);
  }
}

}  // namespace
}  // namespace kestrune
