/*
 * Pins the built-in title prompts and the tables built around them to known contents, so a change
 * to a checked length, clause or entry shows up as a failing test. Prompt sizes are taken both in
 * characters and in bytes, then chosen clauses and the line structure of the Amazon prompt are
 * compared. The last test ties marketplace names to those same prompts and checks languages and
 * image suffixes. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "titles/engine/title_tables.h"

namespace kestrune::titles {
namespace {

TEST(TitleInstructions, LengthsInCharactersAndBytes) {
  struct Case {
    std::string name;
    std::string_view text;
    std::size_t characters, bytes;
  };
  // Two of the prompts come to three bytes a character (101 * 3 = 303, 189 * 3 = 567), as UTF-8
  // Chinese text does; the Amazon one mixes in ASCII, so its ratio is lower.
  const std::vector<Case> cases = {
      {"default", DEFAULT_INSTRUCTION, 101, 303},
      {"amazon", AMAZON_BUILTIN_INSTRUCTION, 683, 1217},
      {"temu", TEMU_BUILTIN_INSTRUCTION, 189, 567},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::length(c.text), c.characters);
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_EQ(text::strip(c.text), c.text);
  }
}

TEST(TitleInstructions, ExactClauses) {
  EXPECT_TRUE(text::starts_with(DEFAULT_INSTRUCTION, "请准确分析产品图片，仅根据图片中真实可见的产品"));
  EXPECT_TRUE(text::ends_with(DEFAULT_INSTRUCTION, "标题要自然、可搜索、符合所选平台规则。"));
  EXPECT_TRUE(text::contains(DEFAULT_INSTRUCTION, "不要虚构品牌、授权、认证、尺寸、材质或图片中无法确认的信息；"));

  // Seven lines, no blanks at their ends; "≤" is one character, the
  // parentheses of lines 4 to 6 are ASCII and the brackets are U+3010/U+3011.
  const auto lines = text::split(AMAZON_BUILTIN_INSTRUCTION, "\n");
  // ASSERT rather than EXPECT, because the checks below index up to lines[6].
  ASSERT_EQ(lines.size(), 7u);
  for (const auto& line : lines) EXPECT_EQ(text::strip(line), line);
  EXPECT_TRUE(text::starts_with(lines[0], "你是做亚马逊帆布海报类目，"));
  EXPECT_TRUE(text::contains(lines[1], "要求：1、产品标题≤45字节；2、产品亮点125字节以内、正常大小写；"));
  EXPECT_TRUE(text::starts_with(lines[2], "\u3010侵权风险说明"));
  EXPECT_EQ(lines[3], "1、产品标题(37字符\u226440) Fire Wolf Head Portrait Canvas Wall Art");
  EXPECT_EQ(lines[5], "3、Search Terms (约236字节≤240)");
  EXPECT_TRUE(text::ends_with(lines[6], "nature art print\u3011"));

  EXPECT_TRUE(text::starts_with(TEMU_BUILTIN_INSTRUCTION, "你是一名电商运营，"));
  EXPECT_TRUE(text::contains(TEMU_BUILTIN_INSTRUCTION, "不要加入侵权品牌词，去掉美国商标网里面的品牌名。"));
}

TEST(TitleTables, MarketplacesLanguagesAndPhotoTypes) {
  // Position matters as well as content: Amazon is entry 0 and TEMU entry 1.
  ASSERT_EQ(BUILTIN_TITLE_PROMPTS.size(), 2u);
  EXPECT_EQ(BUILTIN_TITLE_PROMPTS[0].first, "亚马逊");
  EXPECT_EQ(BUILTIN_TITLE_PROMPTS[0].second, AMAZON_BUILTIN_INSTRUCTION);
  EXPECT_EQ(BUILTIN_TITLE_PROMPTS[1].first, "TEMU");
  EXPECT_EQ(BUILTIN_TITLE_PROMPTS[1].second, TEMU_BUILTIN_INSTRUCTION);

  EXPECT_EQ(TITLE_LANGUAGES.size(), 9u);
  EXPECT_EQ(TITLE_LANGUAGES.front(), "English");
  EXPECT_EQ(TITLE_LANGUAGES.back(), "한국어");

  // Copied into a vector so that one comparison covers count, order and spelling, leading dots
  // included.
  const std::vector<std::string_view> images(SUPPORTED_IMAGES.begin(), SUPPORTED_IMAGES.end());
  EXPECT_EQ(images, (std::vector<std::string_view>{".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff", ".avif"}));
}

}  // namespace
}  // namespace kestrune::titles
