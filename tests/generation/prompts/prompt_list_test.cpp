/*
 * Checks how a settings object is turned into the list of prompts for a run. Print transfer wins
 * over the manual source, the manual source over the minimal framework, and the built-in library
 * serves what is left. Most expected prompts are built from the same libraries and token step, so
 * these tests judge choice, order, count and the joining of blocks rather than the template
 * wording. The last test covers two helpers that clean a manual list.
 */
#include "generation/prompts/prompt_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/prompt_library.h"
#include "generation/prompts/builtin_prompts.h"
#include "generation/prompts/prompt_assembly.h"
#include "generation/prompts/prompt_expected_texts.h"

namespace kestrune {
namespace {

using Prompts = std::vector<std::string>;

// Follows mode, style and reference down the nested library. The keys must exist, as the find
// results are dereferenced without a test.
const TextMap<PromptLibraryValue>& minimal_entry(std::string_view mode, std::string_view style,
                                                 std::string_view reference) {
  return *common_minimal_prompt_library().find(mode)->find(style)->find(reference);
}

// The entry has to hold a list under this key: std::get throws std::bad_variant_access if it finds
// a single text there.
const std::vector<std::string>& minimal_multi(std::string_view mode, std::string_view style,
                                              std::string_view reference) {
  return std::get<std::vector<std::string>>(*minimal_entry(mode, style, reference).find(COMMON_MINIMAL_MULTI_KEY));
}

// A common minimal prompt as the run gets it: token step, the minimal
// framework block, then the canvas block of `size`.
std::string minimal_prompt(const std::string& templ, std::string_view size, std::string_view language = "English",
                           std::string_view name = "", std::string_view product_size = "") {
  const std::string framed = apply_builtin_prompt_tokens(templ, name, product_size, "", "", language) + "\n\n" +
                             expected::framework_block("常用极简风格", expected::MINIMAL_DESCRIPTION);
  return apply_canvas_size_instruction(framed, size);
}

// Builds the first n carousel prompts in library order. n must not exceed the length of the list,
// because all[i] is unchecked; the cases here go up to 10.
Prompts first_minimal(std::string_view mode, std::string_view style, std::string_view reference, size_t n,
                      std::string_view size = "") {
  Prompts out;
  const auto& all = minimal_multi(mode, style, reference);
  for (size_t i = 0; i < n; ++i) out.push_back(minimal_prompt(all[i], size));
  return out;
}

TEST(ResolvePromptsFromSettings, EmptySettingsGiveSixBuiltinCarouselPrompts) {
  const auto& templates = std::get<std::vector<std::string>>(
      *builtin_prompt_library().find("标品产品模式")->find("亚马逊风格")->find("单参考图多条提示词"));
  Prompts expected_prompts;
  for (size_t i = 0; i < 6; ++i) {
    expected_prompts.push_back(apply_builtin_prompt_tokens(templates[i], "", "", "", "", "English", true));
  }
  EXPECT_EQ(resolve_prompts_from_settings(ojson::object()), expected_prompts);
  EXPECT_EQ(resolve_prompts_from_settings(nullptr), expected_prompts);
  // No framework block: the default framework has no description.
  EXPECT_EQ(expected_prompts[0].find("框架要求"), std::string::npos);
}

// Both paths take the prompt from main_text_prompts and add no framework block. With a blank text,
// print transfer falls back to a fixed prompt, while the reference source gives an empty list.
TEST(ResolvePromptsFromSettings, PrintTransferAndReferencePrompt) {
  const std::string style_rule = std::string(expected::STYLE_REFERENCE_RULE) + "\n\n";
  const std::string optional_rule = std::string(expected::OPTIONAL_REFERENCE_RULE) + "\n\n";
  struct Case {
    std::string name;
    ojson settings;
    Prompts expected;
  };
  // Flags are read by truth value: the number 1 and even the text "false" switch print transfer
  // on, and an empty style path counts as off. With both references set, just the style rule is
  // put in front. A source mode with a leading blank matches no special source, so the last row
  // ends in the built-in library and its text x is not used.
  const Case cases[] = {
      {"print transfer with a blank main text ignores the manual source",
       {{"print_transfer", true}, {"main_text_prompts", " \u3000"}, {"prompt_source_mode", "手动10条提示词"},
        {"user_prompts", {"a", "b"}}},
       {std::string(expected::PRINT_TRANSFER_PROMPT)}},
      {"print transfer with its own text, nothing added",
       {{"print_transfer", 1}, {"main_text_prompts", "  套印花  "}, {"builtin_framework", "常用极简风格"}},
       {"套印花"}},
      {"any non-empty text sets the print transfer", {{"print_transfer", "false"}, {"main_text_prompts", "x"}}, {"x"}},
      {"reference prompt with a blank text is empty even with both flags",
       {{"prompt_source_mode", "参考图出图"}, {"main_text_prompts", "  "}, {"tertiary_style_reference", "/a.png"},
        {"optional_reference_enabled", true}},
       {}},
      {"both flags: the style reference rule wins",
       {{"prompt_source_mode", "参考图出图"}, {"main_text_prompts", " 改成水彩 "}, {"tertiary_style_reference", "/a.png"},
        {"optional_reference_enabled", true}},
       {style_rule + "改成水彩"}},
      {"optional reference only",
       {{"prompt_source_mode", "参考图出图"}, {"main_text_prompts", "换背景"}, {"optional_reference_enabled", true}},
       {optional_rule + "换背景"}},
      {"neither flag: the text alone, no other blocks",
       {{"prompt_source_mode", "参考图出图"}, {"main_text_prompts", "\n换背景\n"}, {"tertiary_style_reference", ""},
        {"optional_reference_enabled", false}, {"builtin_framework", "流程步骤引导"}, {"size", "1024x1024"},
        {"output_language", "中文"}},
       {"换背景"}},
      {"source mode compared exactly", {{"prompt_source_mode", " 参考图出图"}, {"main_text_prompts", "x"}},
       resolve_prompts_from_settings(ojson::object())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_prompts_from_settings(c.settings), c.expected);
  }
}

// The carousel count is 6 when absent, and the number 0 and the empty text count as absent. The
// text "0" is not empty, so it is read as 0 and then raised to 1, like -3. A count of 25 is cut to
// 10, and 7.9 becomes 7, the fraction dropped rather than rounded.
TEST(ResolvePromptsFromSettings, CommonMinimalLibrary) {
  const std::string std_key(STANDARD_PRODUCT_MODE_KEY), print(PRINT_PATTERN_MODE);
  const std::string amazon(AMAZON_STYLE), taobao(TAOBAO_STYLE);
  const std::string single(SINGLE_REFERENCE_KEY), multi(MULTI_REFERENCE_KEY);
  const ojson base = {{"builtin_framework", "常用极简风格"}};
  // Works on a copy, so base stays the same for the next row; update overwrites a key that is
  // already there.
  auto with = [&](ojson extra) {
    ojson s = base;
    s.update(extra);
    return s;
  };
  struct Case {
    std::string name;
    ojson settings;
    Prompts expected;
  };
  // A missing mode means standard, but a mode that is unknown or empty means print. Print mode
  // follows ref_mode, while standard mode takes the single-reference entry even with several
  // references. The mode is trimmed, the style is compared as typed, and a style not found gives
  // an empty list instead of falling back to Amazon.
  const Case cases[] = {
      {"defaults: standard mode, Amazon, six carousel prompts", base, first_minimal(std_key, amazon, single, 6)},
      {"canvas block from the size setting", with({{"size", "2048x1152"}, {"builtin_prompt_count", 2}}),
       first_minimal(std_key, amazon, single, 2, "2048x1152")},
      {"standard mode with several references uses the single-reference entry",
       with({{"builtin_generation_mode", "标准商品模式"}, {"ref_mode", "多参考图"}, {"builtin_prompt_count", 3}}),
       first_minimal(std_key, amazon, single, 3)},
      {"print mode with several references uses its own entry",
       with({{"builtin_generation_mode", "印花图模式"}, {"ref_mode", "多参考图"}, {"builtin_style", "淘宝风格"},
             {"builtin_prompt_count", 3}}),
       first_minimal(print, taobao, multi, 3)},
      {"print mode, single reference",
       with({{"builtin_generation_mode", "印花图模式"}, {"ref_mode", "单参考图"}, {"builtin_prompt_count", 1}}),
       first_minimal(print, amazon, single, 1)},
      {"an unknown mode is the print mode",
       with({{"builtin_generation_mode", "其他"}, {"builtin_prompt_count", 2}}), first_minimal(print, amazon, single, 2)},
      {"an empty mode is the print mode", with({{"builtin_generation_mode", ""}, {"builtin_prompt_count", 2}}),
       first_minimal(print, amazon, single, 2)},
      {"library key of the standard mode, trimmed",
       with({{"builtin_generation_mode", " 标品产品模式 "}, {"builtin_prompt_count", 2}}),
       first_minimal(std_key, amazon, single, 2)},
      {"an unknown style gives nothing", with({{"builtin_style", "其他风格"}}), {}},
      {"a style with a leading blank gives nothing", with({{"builtin_style", " 亚马逊风格"}}), {}},
      {"count above ten", with({{"builtin_prompt_count", 25}}), first_minimal(std_key, amazon, single, 10)},
      {"count below one", with({{"builtin_prompt_count", -3}}), first_minimal(std_key, amazon, single, 1)},
      {"the text zero reads as zero and becomes one", with({{"builtin_prompt_count", "0"}}),
       first_minimal(std_key, amazon, single, 1)},
      {"the number zero counts as absent", with({{"builtin_prompt_count", 0}}), first_minimal(std_key, amazon, single, 6)},
      {"the empty text counts as absent", with({{"builtin_prompt_count", ""}}), first_minimal(std_key, amazon, single, 6)},
      {"fraction cut", with({{"builtin_prompt_count", 7.9}}), first_minimal(std_key, amazon, single, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_prompts_from_settings(c.settings), c.expected);
  }
}

// The whole-page kind leaves the count alone: the text "not read" would throw if it were parsed,
// as "six" does in the next test. The blanks around the framework name show that it is trimmed
// before the comparison.
TEST(ResolvePromptsFromSettings, CommonMinimalWholePageAndChoices) {
  const ojson settings = {{"builtin_framework", " 常用极简风格 "},
                          {"builtin_prompt_kind", "单条提示词"},
                          {"builtin_prompt_count", "not read"},
                          {"builtin_generation_mode", "印花图模式"},
                          {"ref_mode", "多参考图"},
                          {"builtin_product_name", "抱枕"},
                          {"builtin_product_size", "长 45厘米"},
                          {"output_language", "中文"},
                          {"strict_language", false},
                          {"size", "1536x1024"}};
  const auto& entry = minimal_entry(PRINT_PATTERN_MODE, AMAZON_STYLE, MULTI_REFERENCE_KEY);
  const std::string& page = std::get<std::string>(*entry.find(COMMON_MINIMAL_SINGLE_KEY));
  // Joined by hand instead of through minimal_prompt, so the canvas block is checked against fixed
  // words: 1536 / 512 = 3 and 1024 / 512 = 2 give the ratio 3:2, and the greater width gives 横版.
  const std::string expected_prompt =
      apply_builtin_prompt_tokens(page, "抱枕", "长 45厘米", "", "", "中文", false) + "\n\n" +
      expected::framework_block("常用极简风格", expected::MINIMAL_DESCRIPTION) + "\n\n" +
      expected::canvas_block("3:2", "横版", "2K");
  EXPECT_EQ(resolve_prompts_from_settings(settings), Prompts{expected_prompt});
  // rfind with start position 0 can match only at the front, so 0 means that the prompt begins
  // with the product name rule.
  EXPECT_EQ(expected_prompt.rfind(expected::product_name_rule("抱枕"), 0), 0u);
}

// The count is parsed even where the result does not need it: the third call asks for a whole page
// and the fourth has no manual prompts, yet both throw. The minimal framework's whole page, tested
// above, skips it.
TEST(ResolvePromptsFromSettings, CarouselCountThatIsNoNumberFails) {
  EXPECT_THROW(resolve_prompts_from_settings({{"builtin_framework", "常用极简风格"}, {"builtin_prompt_count", "six"}}),
               Error);
  EXPECT_THROW(resolve_prompts_from_settings({{"builtin_prompt_count", "six"}}), Error);
  EXPECT_THROW(resolve_prompts_from_settings({{"builtin_prompt_count", "six"}, {"builtin_prompt_kind", "单条提示词"}}),
               Error);
  EXPECT_THROW(resolve_prompts_from_settings({{"prompt_source_mode", "手动10条提示词"}, {"builtin_prompt_count", "x"}}),
               Error);
}

// Blanks are dropped before the list is cut to the count. With count 1 the result is 第一条, the
// second entry; cutting first would keep just the blank first entry and give nothing.
TEST(ResolvePromptsFromSettings, ManualPrompts) {
  const ojson prompts = {"  ", " 第一条 ", "", "\u3000第二条\n"};
  struct Case {
    std::string name;
    ojson settings;
    Prompts expected;
  };
  // The limits differ from the carousel: the default is 10 and the ceiling 999, so 25 stays 25,
  // and 1500 gives 999 of the 1200 prompts. A missing or null list gives no prompts rather than an
  // error.
  const Case cases[] = {
      {"default count ten", {{"user_prompts", prompts}}, {"第一条", "第二条"}},
      {"count one", {{"user_prompts", prompts}, {"builtin_prompt_count", 1}}, {"第一条"}},
      {"count 25 stays 25", {{"user_prompts", ojson(std::vector<std::string>(30, "p"))}, {"builtin_prompt_count", 25}},
       Prompts(25, "p")},
      {"count 1500 is 999", {{"user_prompts", ojson(std::vector<std::string>(1200, "p"))}, {"builtin_prompt_count", 1500}},
       Prompts(999, "p")},
      {"the number zero counts as absent", {{"user_prompts", ojson(std::vector<std::string>(12, "p"))},
                                            {"builtin_prompt_count", 0}},
       Prompts(10, "p")},
      {"the text zero becomes one", {{"user_prompts", prompts}, {"builtin_prompt_count", "0"}}, {"第一条"}},
      {"no prompts", {}, {}},
      {"null prompts", {{"user_prompts", nullptr}}, {}},
      {"the minimal framework does not apply", {{"user_prompts", prompts}, {"builtin_framework", "常用极简风格"}},
       {"第一条", "第二条"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row written as {} holds null, not an object, so it is replaced before the key is set.
    ojson settings = c.settings.is_null() ? ojson::object() : c.settings;
    settings["prompt_source_mode"] = "手动10条提示词";
    EXPECT_EQ(resolve_prompts_from_settings(settings), c.expected);
  }
  // One entry that is not text makes the whole call fail; it is neither skipped nor converted. A
  // plain text in place of the list fails as well.
  EXPECT_THROW(resolve_prompts_from_settings({{"prompt_source_mode", "手动10条提示词"}, {"user_prompts", {"a", 1}}}),
               Error);
  EXPECT_THROW(resolve_prompts_from_settings({{"prompt_source_mode", "手动10条提示词"}, {"user_prompts", "a"}}),
               Error);
}

TEST(ResolvePromptsFromSettings, BuiltinLibrary) {
  const auto& standard = std::get<std::vector<std::string>>(
      *builtin_prompt_library().find("标品产品模式")->find("亚马逊风格")->find("单参考图多条提示词"));
  const auto& print_page =
      std::get<std::string>(*builtin_prompt_library().find("印花图模式")->find("淘宝风格")->find("单参考图单条提示词"));
  auto first = [&](size_t n) {
    Prompts out;
    for (size_t i = 0; i < n; ++i) out.push_back(apply_builtin_prompt_tokens(standard[i]));
    return out;
  };
  struct Case {
    std::string name;
    ojson settings;
    Prompts expected;
  };
  // The fallbacks run the other way from the minimal library: an unknown mode means standard and
  // an unknown style means Amazon. The short kind 单条提示词 finds the entry 单参考图单条提示词. The last row
  // sets a size, yet just the framework block follows the prompt.
  const Case cases[] = {
      {"an unknown style falls back to Amazon", {{"builtin_style", "其他风格"}, {"builtin_prompt_count", 2}}, first(2)},
      {"an unknown mode is the standard mode", {{"builtin_generation_mode", "其他"}, {"builtin_prompt_count", 2}}, first(2)},
      {"count above ten", {{"builtin_prompt_count", 25}}, first(10)},
      {"count below one", {{"builtin_prompt_count", -3}}, first(1)},
      {"fraction cut", {{"builtin_prompt_count", 7.9}}, first(7)},
      // The count is read here and again by the library lookup, where zero means six.
      {"the text zero", {{"builtin_prompt_count", "0"}}, first(6)},
      {"other source texts use the library", {{"prompt_source_mode", "其他"}, {"builtin_prompt_count", 1}}, first(1)},
      {"whole page by the alias",
       {{"builtin_generation_mode", "印花图模式"}, {"builtin_style", "淘宝风格"}, {"builtin_prompt_kind", "单条提示词"}},
       {apply_builtin_prompt_tokens(print_page)}},
      {"framework block added, no canvas block",
       {{"builtin_framework", "流程步骤引导"}, {"builtin_prompt_count", 1}, {"size", "1024x1024"}},
       {first(1)[0] + "\n\n" + expected::framework_block("流程步骤引导", expected::FLOW_STEPS_DESCRIPTION)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_prompts_from_settings(c.settings), c.expected);
  }
}

// active_prompts trims the entries and drops the blank ones, so a list can shrink.
// normalize_prompt_list trims and pads with empty texts up to ten; ten is a minimum, so twelve
// entries stay twelve.
TEST(ManualPromptForms, ActiveAndNormalized) {
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(active_prompts({" a ", "", "\u3000", "b"}), (Prompts{"a", "b"}));
  EXPECT_EQ(active_prompts({}), Prompts{});
  EXPECT_EQ(normalize_prompt_list({"  a \n"}), (Prompts{"a", "", "", "", "", "", "", "", "", ""}));
  EXPECT_EQ(normalize_prompt_list({}), Prompts(10, ""));
  const Prompts twelve = {" 1", "2 ", "3", "4", "5", "6", "7", "8", "9", "10", "11", " 12 "};
  EXPECT_EQ(normalize_prompt_list(twelve), (Prompts{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}));
}

}  // namespace
}  // namespace kestrune
