/*
 * Pins how loosely typed JSON values become text, flags and whole numbers, both for a bare value
 * and for a named member of a settings object. Tables drive the value conversions, and single
 * checks settle when a member's default replaces its value. The trace in each loop prints the JSON
 * being tried, so a failing row can be told from its neighbours.
 */
#include "core/settings_values.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace kestrune {
namespace {

TEST(SettingsValues, TextForms) {
  struct Case {
    ojson value;
    // or_empty equals form except that null, false, zero and an empty array give an empty string.
    std::string form, or_empty;
  };
  const Case cases[] = {
      {"abc", "abc", "abc"},   {"", "", ""},       {nullptr, "None", ""}, {true, "True", "True"},
      {false, "False", ""},    {0, "0", ""},       {12, "12", "12"},      {1.5, "1.5", "1.5"},
      {0.0, "0.0", ""},        {ojson::array(), "[]", ""}, {{1, "中"}, "[1, \"中\"]", "[1, \"中\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_text_form(c.value), c.form);
    EXPECT_EQ(json_text_or_empty(c.value), c.or_empty);
  }
}

TEST(SettingsValues, ReadingMembers) {
  const ojson s = {{"name", " 杯子\u3000"}, {"blank", " "}, {"off", false}, {"zero", 0}, {"none", nullptr},
                   {"num", 3}};
  EXPECT_EQ(settings_text(s, "name"), "杯子");
  EXPECT_EQ(settings_text(s, "missing", " d "), "d");
  EXPECT_EQ(settings_text(s, "off", "d"), "d");
  EXPECT_EQ(settings_text(s, "zero", "d"), "d");
  EXPECT_EQ(settings_text(s, "none", "d"), "d");
  EXPECT_EQ(settings_text(s, "blank", "d"), "");  // white space is a value, trimmed to nothing
  EXPECT_EQ(settings_text(s, "num"), "3");
  // The stored form keeps surrounding white space and uses the default only for an absent member,
  // so null gives "" here and not "d".
  EXPECT_EQ(settings_stored_text(s, "name"), " 杯子\u3000");
  EXPECT_EQ(settings_stored_text(s, "missing", "d"), "d");
  EXPECT_EQ(settings_stored_text(s, "none", "d"), "");
  EXPECT_TRUE(settings_flag(s, "name"));
  EXPECT_FALSE(settings_flag(s, "zero", true));
  EXPECT_TRUE(settings_flag(s, "missing", true));
  EXPECT_FALSE(settings_flag(s, "missing"));
  EXPECT_EQ(settings_text(ojson::array({1}), "name", "d"), "d");  // not an object: nothing is present
}

TEST(SettingsValues, Counts) {
  struct Case {
    ojson value;
    long long expected;
  };
  // Fractions are cut toward zero, and falsy values take the default 5. The text "0" is not empty,
  // so it counts as 0.
  const Case cases[] = {
      {7, 7},   {7.9, 7},  {-7.9, -7}, {"0", 0},  {" 12 ", 12}, {"１２", 12},
      {true, 1}, {0, 5},   {"", 5},    {false, 5}, {nullptr, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json_count(c.value, 5, "n"), c.expected);
    EXPECT_EQ(settings_count({{"n", c.value}}, "n", 5), c.expected);
  }
  EXPECT_EQ(settings_count(ojson::object(), "n", 5), 5);
  // The text "7.5" is refused although the number 7.9 is accepted; 1e300 does not fit a long long.
  for (const ojson& bad : {ojson("7.5"), ojson("six"), ojson::array({1}), ojson(1e300)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(json_count(bad, 5, "n"), Error);
  }
}

}  // namespace
}  // namespace kestrune
