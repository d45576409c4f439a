/*
 * Checks how a mode, a style, a kind and a count select templates from the built-in library and
 * how each chosen template is then completed. The expected lists are made by reading the library
 * directly and running the same token step on it, so these tests cover selection, count and order
 * of steps, while the wording of the tokens is tested with the assembly functions. Reworded
 * templates therefore mostly leave the tests alone.
 */
#include "generation/prompts/builtin_prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "generation/prompts/prompt_assembly.h"
#include "generation/prompts/prompt_expected_texts.h"

namespace kestrune {
namespace {

// Mode and style must be exact library keys, as nothing is normalised on this path. The reference
// points into the library, and std::get throws if the entry holds a single text instead of a list.
const std::vector<std::string>& carousel(std::string_view mode, std::string_view style) {
  return std::get<std::vector<std::string>>(
      *builtin_prompt_library().find(mode)->find(style)->find(CAROUSEL_PROMPT_KIND_KEY));
}

// The whole-page entry holds one text, not a list, so it is read as a string and counts play no
// part.
const std::string& single_page(std::string_view mode, std::string_view style) {
  return std::get<std::string>(*builtin_prompt_library().find(mode)->find(style)->find(SINGLE_PAGE_PROMPT_KIND_KEY));
}

// The first `n` templates, each through the token step with the defaults.
std::vector<std::string> filled(const std::vector<std::string>& templates, size_t n) {
  // `n` must not exceed the number of templates, since the index is not checked.
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(apply_builtin_prompt_tokens(templates[i]));
  return out;
}

TEST(NormalizeBuiltinPromptKind, Cases) {
  struct Case {
    std::string input, display, key;
  };
  // Display name and storage key always belong to the same kind, whichever alias came in. Blanks
  // around the input are ignored but its case is not, so "amazon a+ 提示词" is unknown and, like the
  // empty text, means the carousel.
  const Case cases[] = {
      {"Amazon A+ 提示词", "Amazon A+ 提示词", "单参考图单条提示词"},
      {" 轮播图提示词 ", "轮播图提示词", "单参考图多条提示词"},
      {"单参考图单条提示词", "Amazon A+ 提示词", "单参考图单条提示词"},
      {"单参考图多条提示词", "轮播图提示词", "单参考图多条提示词"},
      {"单条提示词", "Amazon A+ 提示词", "单参考图单条提示词"},
      {"\u3000多条提示词", "轮播图提示词", "单参考图多条提示词"},
      {"", "轮播图提示词", "单参考图多条提示词"},
      {"amazon a+ 提示词", "轮播图提示词", "单参考图多条提示词"},
      {"其他", "轮播图提示词", "单参考图多条提示词"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_builtin_prompt_kind(c.input), c.display);
    EXPECT_EQ(builtin_prompt_kind_storage_key(c.input), c.key);
  }
}

TEST(BuildBuiltinPromptList, ChoosesModeStyleAndKind) {
  const std::string std_key(STANDARD_PRODUCT_MODE_KEY), print(PRINT_PATTERN_MODE);
  const std::string amazon(AMAZON_STYLE), taobao(TAOBAO_STYLE);
  struct Case {
    std::string name, mode, style, kind;
    std::vector<std::string> expected;
  };
  // The mode is trimmed and the style is not: " 印花图模式" with blanks is found, while " 淘宝风格" with a
  // leading blank falls back to Amazon. An unknown mode falls back to the standard one. All rows
  // ask for three, yet a whole page gives one text.
  const Case cases[] = {
      {"standard Taobao carousel, three", "标准商品模式", taobao, "轮播图提示词", filled(carousel(std_key, taobao), 3)},
      {"library key of the standard mode", "标品产品模式", amazon, "轮播图提示词", filled(carousel(std_key, amazon), 3)},
      {"print mode with surrounding blanks", " 印花图模式\u3000", amazon, "轮播图提示词", filled(carousel(print, amazon), 3)},
      {"empty mode is the standard mode", "", taobao, "轮播图提示词", filled(carousel(std_key, taobao), 3)},
      {"unknown mode is the standard mode", "其他模式", amazon, "轮播图提示词", filled(carousel(std_key, amazon), 3)},
      {"style with a leading blank falls back to Amazon", print, " 淘宝风格", "轮播图提示词",
       filled(carousel(print, amazon), 3)},
      {"storage key of the carousel", std_key, amazon, "单参考图多条提示词", filled(carousel(std_key, amazon), 3)},
      {"alias of the carousel", std_key, amazon, "多条提示词", filled(carousel(std_key, amazon), 3)},
      {"unknown kind is the carousel", std_key, amazon, "其他", filled(carousel(std_key, amazon), 3)},
      {"whole page ignores the count", print, taobao, "Amazon A+ 提示词",
       {apply_builtin_prompt_tokens(single_page(print, taobao))}},
      {"alias of the whole page", std_key, amazon, "单条提示词",
       {apply_builtin_prompt_tokens(single_page(std_key, amazon))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_builtin_prompt_list(c.mode, c.style, c.kind, 3), c.expected);
  }
}

TEST(BuildBuiltinPromptList, Counts) {
  const auto& all = carousel(STANDARD_PRODUCT_MODE_KEY, AMAZON_STYLE);
  struct Case {
    std::string name;
    ojson count;
    size_t expected;
  };
  // Empty values are turned into six before the number is cut and limited to 1 to 10. So 0 gives
  // 6, but -0.5 is not empty: it is cut to 0 and then raised to 1.
  const Case cases[] = {
      {"zero means six", 0, 6},         {"empty text means six", "", 6}, {"false means six", false, 6},
      {"null means six", nullptr, 6},   {"above ten is ten", 15, 10},   {"below one is one", -2, 1},
      {"fraction cut", 7.6, 7},         {"negative fraction", -0.5, 1}, {"text with blanks", " 4 ", 4},
      {"true is one", true, 1},         {"exactly ten", 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_builtin_prompt_list("标准商品模式", "亚马逊风格", "轮播图提示词", c.count), filled(all, c.expected));
  }
  EXPECT_EQ(build_builtin_prompt_list("", "", "").size(), 6u);
}

TEST(BuildBuiltinPromptList, CountThatIsNoNumberFailsOnlyWhenRead) {
  // As text, "7.5" is refused, although the number 7.6 is cut to 7. The whole page never reads the
  // count, so the same bad values do no harm there.
  for (const ojson& bad : {ojson("abc"), ojson("7.5"), ojson::array({1}), ojson::object({{"n", 1}})}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THROW(build_builtin_prompt_list("", "", "轮播图提示词", bad), Error);
    EXPECT_EQ(build_builtin_prompt_list("", "", "Amazon A+ 提示词", bad).size(), 1u);
  }
}

TEST(BuildBuiltinPromptList, PassesProductLanguageAndFramework) {
  const auto& templates = carousel(PRINT_PATTERN_MODE, AMAZON_STYLE);
  const auto got = build_builtin_prompt_list("印花图模式", "亚马逊风格", "轮播图提示词", 2, " 抱枕 ", "长 45厘米", "中文", false,
                                             " 流程步骤引导");
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // The framework block comes after the completed token text, tail included. The name and the
    // framework are passed with blanks around them and expected without.
    EXPECT_EQ(got[i], apply_builtin_prompt_tokens(templates[i], "抱枕", "长 45厘米", "", "", "中文", false) + "\n\n" +
                          expected::framework_block("流程步骤引导", expected::FLOW_STEPS_DESCRIPTION));
  }
  // The print texts carry the product token; the name rule leads and the token reads the name.
  EXPECT_EQ(got[0].rfind(expected::product_name_rule("抱枕") + "\n\n", 0), 0u);
  EXPECT_NE(got[0].find("抱枕"), std::string::npos);
  EXPECT_EQ(got[0].find("[产品]"), std::string::npos);
  EXPECT_NE(got[0].find(expected::CHINESE_RULE), std::string::npos);
  // Strictness was passed as false, so the language rule must be there without the strict
  // sentence.
  EXPECT_EQ(got[0].find(expected::STRICT_SENTENCE), std::string::npos);
}

}  // namespace
}  // namespace kestrune
