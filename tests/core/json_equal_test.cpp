/*
 * Checks json_equal on pairs of parsed texts. The order of members in an object does not count,
 * the order of elements in an array does, and numbers compare by value, though never equal to
 * booleans or strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_equal.h"

namespace kestrune {
namespace {

TEST(JsonEqual, ComparesByContent) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // 18446744073709551613 is 2^64 - 3, the bits of -3 read as unsigned, so a comparison that casts
  // would wrongly call the two equal.
  const std::vector<Case> cases = {
      {R"({"a": 1, "b": {"x": [1, 2], "y": null}})", R"({"b": {"y": null, "x": [1, 2]}, "a": 1})", true},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": 1, "b": 2})", R"({"a": 1})", false},
      {R"({"a": 1})", R"({"b": 1})", false},
      {"[1, 2]", "[2, 1]", false},
      {"[1, 2]", "[1, 2, 3]", false},
      {"[{\"a\": 1, \"b\": 2}]", "[{\"b\": 2, \"a\": 1}]", true},
      {"1", "1.0", true},
      {"-3", "-3", true},
      {"-3", "18446744073709551613", false},
      {"18446744073709551615", "18446744073709551615", true},
      {"2", "2.5", false},
      {"true", "1", false},
      {"false", "0", false},
      {"null", "false", false},
      {"\"1\"", "1", false},
      {"\"中文\"", "\"中文\"", true},
      {"{}", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const ojson a = ojson::parse(c.a), b = ojson::parse(c.b);
    EXPECT_EQ(json_equal(a, b), c.equal);
    // Asked both ways round, since a check that only walks the first object's members would miss
    // an extra one in the second.
    EXPECT_EQ(json_equal(b, a), c.equal);
  }
}

}  // namespace
}  // namespace kestrune
