/*
 * Checks how typed product dimensions become one size phrase, and how the helpers to_float and
 * format_num read and print single numbers. The phrase cases start from raw text, so reading,
 * rounding, units and wording are judged together, while the helper cases pin the number rules
 * alone. The loops put the row's name or input into the trace, so that a failure shows which row
 * it belongs to.
 */
#include "generation/prompts/product_dimensions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrune {
namespace {

TEST(FormatProductDimensionText, Cases) {
  struct Case {
    std::string name, length, width, height, language, expected;
  };
  // A part that is not a number is dropped with its label and separator, and the rest keep the
  // order length, width, height. Inches are the centimetres divided by 2.54: 30 / 2.54 = 11.81,
  // shown as 11.8. An empty language is taken as English, while a blank one is trimmed to nothing
  // and gets no inches.
  const Case cases[] = {
      {"Chinese", "30", "20", "10", "中文", "长 30厘米，宽 20厘米，高 10厘米"},
      {"English with inches, width left out", "30", "", "10", "English", "Length 30 cm (11.8 in), Height 10 cm (3.9 in)"},
      {"Arabic names stay with their dimensions", "30", "", "10", "العربية", "الطول 30 سم، الارتفاع 10 سم"},
      {"another language: English names, no inches", "30", "", "10", "Deutsch", "Length 30 cm, Height 10 cm"},
      {"lower-case english takes the last row", "30", "", "10", "english", "Length 30 cm, Height 10 cm"},
      {"Japanese takes the last row", "", "20", "", "日本語", "Width 20 cm"},
      {"language trimmed", "30", "", "", " 中文 ", "长 30厘米"},
      {"blank language is no language, not English", "30", "", "", " ", "Length 30 cm"},
      {"empty language counts as English", "30", "", "", "", "Length 30 cm (11.8 in)"},
      {"full-width comma is a decimal point", "", "12，5", "", "中文", "宽 12.5厘米"},
      {"ASCII comma is no number", "", "12,5", "", "中文", ""},
      {"a unit makes it no number", "30cm", "", "", "中文", ""},
      {"surrounding spaces ignored", " 30 ", "\u3000", "", "中文", "长 30厘米"},
      {"all empty", "", "", "", "中文", ""},
      {"none a number", "a", "b", "c", "English", ""},
      {"2.54 cm is one inch", "2.54", "", "", "English", "Length 2.5 cm (1 in)"},
      {"100 cm", "100", "", "", "English", "Length 100 cm (39.4 in)"},
      {"full-width digits", "３０", "", "", "中文", "长 30厘米"},
      {"exponent", "1e2", "", "", "中文", "长 100厘米"},
      {"halfway rounds to even", "12.25", "", "", "中文", "长 12.2厘米"},
      {"small values become zero", "0.04", "", "", "中文", "长 0厘米"},
      {"infinity is no number", "inf", "", "", "中文", ""},
      {"overflow is no number", "1e400", "", "", "中文", ""},
      {"nan is no number", "nan", "", "", "中文", ""},
      {"second number", "30 20", "", "", "中文", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_product_dimension_text(c.length, c.width, c.height, c.language), c.expected);
  }
  // The later arguments have defaults, and these lead to the English form with inches.
  EXPECT_EQ(format_product_dimension_text("30"), "Length 30 cm (11.8 in)");
  EXPECT_EQ(format_product_dimension_text(), "");
}

TEST(DimensionNumbers, ToFloat) {
  struct Case {
    std::string input;
    // The optional keeps text that is no number apart from a real zero.
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"30", 30.0},      {" -1.5 ", -1.5}, {"+2", 2.0},   {".5", 0.5},     {"5.", 5.0},       {"1，5", 1.5},
      {"1.2.3", std::nullopt}, {"", std::nullopt}, {"cm", std::nullopt}, {"1,5", std::nullopt}, {"1 000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(dimensions::to_float(c.input), c.expected);
  }
}

TEST(DimensionNumbers, FormatNum) {
  struct Case {
    double value;
    int digits;
    std::string expected;
  };
  // Rounding works on the stored binary value: 12.25 is exact, a true tie, and goes to the even
  // 12.2, while 12.35 and 2.675 are stored slightly low and round down. Trailing zeros are then
  // cut, so 1.005 with two digits becomes 1.00 and prints 1, but the minus sign of -0.04 stays.
  const Case cases[] = {
      {30, 1, "30"},     {12.5, 1, "12.5"}, {12.25, 1, "12.2"}, {12.35, 1, "12.3"}, {0.04, 1, "0"},
      {0.05, 1, "0.1"},  {-0.04, 1, "-0"},  {1.005, 2, "1"},    {2.675, 2, "2.67"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(dimensions::format_num(c.value, c.digits), c.expected);
  }
}

}  // namespace
}  // namespace kestrune
