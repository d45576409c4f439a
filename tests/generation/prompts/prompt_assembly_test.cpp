/*
 * Pins down, character for character, how a prompt is put together: the frame for the built-in
 * entrances, the framework, language and canvas blocks, the product and size tokens, and the
 * common rules for custom prompts. Most tests run a table of inputs through one function and build
 * the expected text from the pieces in the expected-texts header, so a changed wording is edited
 * there while a changed blank line or order shows up here. The steps differ in whether they trim
 * the text and in what an unknown name falls back to, and many rows exist to hold those
 * differences. Calls after a table usually check the default arguments.
 */
#include "generation/prompts/prompt_assembly.h"

#include <gtest/gtest.h>

#include <string>

#include "generation/prompts/prompt_expected_texts.h"
#include "generation/sizes/size_level.h"
#include "generation/sizes/size_model.h"

namespace kestrune {
namespace {

using namespace std::string_literals;

// An entry is trimmed, including the wide blank U+3000, and then has to match a known name in full
// and in the same case. Part of a name such as "AI一键" does not count, nor does a lower-case "ai".
TEST(ShouldLoadBuiltinProductRules, Cases) {
  struct Case {
    std::string entry;
    bool expected;
  };
  const Case cases[] = {
      {"AI一键生成详情图", true},    {"POD产品一键套图", true}, {"  AI一键套图 \u3000", true},
      {"标品一键生成详情图", true},  {"AI一键", false},         {"一键套图", false},
      {"", false},                   {"ai一键套图", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(should_load_builtin_product_rules(c.entry), c.expected);
  }
}

TEST(BuildPrompt, FramesBaseForBuiltinProductEntrances) {
  const std::string header(expected::PHOTO_HEADER);
  struct Case {
    std::string name, base;
    long long refs;
    std::string entry, expected;
  };
  // The note has a line of its own between header and base, and that line stays when there is no
  // note: header, line break, empty note, two line breaks, base. That is why one reference gives
  // three line breaks in a row. Which note appears depends on the entrance: sets and POD speak of
  // several products, the standard product entrance of one product seen from several sides. Counts
  // of 1 or less add none.
  const Case cases[] = {
      {"one reference: two empty lines before the base", "X", 1, "AI一键生成详情图", header + "\n\n\nX"},
      {"several products for a set entrance", "X", 3, "AI一键套图",
       header + "\n" + expected::several_products_note("3") + "\n\nX"},
      {"several products for the POD entrance", "X", 2, " POD产品一键套图 ",
       header + "\n" + expected::several_products_note("2") + "\n\nX"},
      {"one product from several sides", "X", 3, "标品一键生成详情图",
       header + "\n" + expected::same_product_note("3") + "\n\nX"},
      {"zero references count as one", "X", 0, "AI一键套图", header + "\n\n\nX"},
      {"negative count adds no note", "X", -2, "AI一键套图", header + "\n\n\nX"},
      {"empty base gives the header alone", "", 1, "AI一键套图", header},
      {"empty base with a note ends with the note", "", 4, "AI一键套图",
       header + "\n" + expected::several_products_note("4")},
      {"base keeps its leading blanks, loses its trailing ones", "  X y \n", 1, "AI一键套图",
       header + "\n\n\n  X y"},
      {"other entrance: base unchanged", "  X  ", 3, "别的入口", "  X  "},
      {"no entrance: base unchanged", " X\n", 1, "", " X\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_prompt(c.base, 1, 6, c.refs, "1024x1024", "一键出图", c.entry), c.expected);
  }
  // Index, total, canvas and source do not matter.
  EXPECT_EQ(build_prompt("X", 9, 1, 3, "", "", "AI一键套图"),
            build_prompt("X", 1, 6, 3, "2048x2048", "手动10条提示词", "AI一键套图"));
  // Without an entrance there is no frame, so the defaults return the base as it came.
  EXPECT_EQ(build_prompt("X", 0, 0), "X");
}

// Names are trimmed and must then be known; everything else, the empty name included, becomes
// "品牌封面横幅". That is also the name for which apply_framework_instruction adds nothing, so an
// unknown framework leaves a prompt unchanged.
TEST(NormalizeFrameworkName, Cases) {
  struct Case {
    std::string input, expected;
  };
  const Case cases[] = {
      {" 中心主视觉辐射\u3000", "中心主视觉辐射"}, {"", "品牌封面横幅"},       {"不存在的框架", "品牌封面横幅"},
      {"常用极简风格", "常用极简风格"},             {"品牌封面横幅", "品牌封面横幅"}, {"对比评测说明", "对比评测说明"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_framework_name(c.input), c.expected);
  }
}

TEST(ApplyFrameworkInstruction, Cases) {
  struct Case {
    std::string name, text, framework, expected;
  };
  // The framework name is trimmed but the text is not: " text " keeps both blanks in front of the
  // two line breaks. An empty text still gets the separator and the block.
  const Case cases[] = {
      {"default framework adds nothing", " text ", "品牌封面横幅", " text "},
      {"unknown framework adds nothing", " text ", "别的", " text "},
      {"empty framework adds nothing", "text", "", "text"},
      {"flow steps, text not trimmed", " text ", "流程步骤引导",
       " text \n\n" + expected::framework_block("流程步骤引导", expected::FLOW_STEPS_DESCRIPTION)},
      {"minimal framework, trimmed name", "", " 常用极简风格 ",
       "\n\n" + expected::framework_block("常用极简风格", expected::MINIMAL_DESCRIPTION)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_framework_instruction(c.text, c.framework), c.expected);
  }
  EXPECT_EQ(apply_framework_instruction("text"), "text");
}

TEST(ApplyOutputLanguageInstruction, Cases) {
  struct Case {
    std::string name, text, language;
    bool strict;
    std::string expected;
  };
  // This step works the other way round from the framework step: the text is trimmed, the language
  // name is not. " 中文" with its leading blank is therefore unknown and gets the English rule, as
  // does "english" in lower case.
  const Case cases[] = {
      {"German without strictness", "  text \n", "Deutsch", false, "text" + expected::language_block(expected::GERMAN_RULE, false)},
      {"German, strict", "  text \n", "Deutsch", true, "text" + expected::language_block(expected::GERMAN_RULE)},
      {"lower-case english is no key", "text", "english", true, "text" + expected::language_block(expected::ENGLISH_RULE)},
      {"language keys are not trimmed", "text", " 中文", true, "text" + expected::language_block(expected::ENGLISH_RULE)},
      {"empty text still gets the block", "", "中文", true, expected::language_block(expected::CHINESE_RULE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_output_language_instruction(c.text, c.language, c.strict), c.expected);
  }
  // The defaults are English and strict.
  EXPECT_EQ(apply_output_language_instruction("t"), "t" + expected::language_block(expected::ENGLISH_RULE));
}

TEST(ApplyCanvasSizeInstruction, Cases) {
  const std::string fallback(expected::CANVAS_FALLBACK);
  struct Case {
    std::string name, size, block;  // block empty: nothing appended
  };
  // Three outcomes are told apart. Empty, blank or exactly "auto" appends nothing; a readable size
  // gets a block with ratio, orientation and level; anything else gets the fallback, "AUTO" in
  // capitals included. A table size keeps its table name: 1024x816 would reduce to 64:51 but is
  // called 5:4, and 3840x1632 would reduce to 40:17 but is called 21:9. A size outside the table
  // is reduced by its common divisor, so 1536x1024 becomes 3:2 and 1001x1000 stays as it is.
  const Case cases[] = {
      {"auto adds nothing", "auto", ""},
      {"empty size adds nothing", "", ""},
      {"blank size adds nothing", " \u3000", ""},
      {"multiplication sign", "2048×1152", expected::canvas_block("16:9", "横版", "2K")},
      {"upper-case X", "1024X1024", expected::canvas_block("1:1", "方版", "1K")},
      {"portrait", "672x2016", expected::canvas_block("1:3", "竖版", "2K")},
      {"table name, not the reduced ratio", "1024x816", expected::canvas_block("5:4", "横版", "1K")},
      {"ultra-wide name is cut at the dot", "3840x1632", expected::canvas_block("21:9", "横版", "4K")},
      {"surrounding blanks", "  2880x2880 ", expected::canvas_block("1:1", "方版", "4K")},
      // Sizes outside the table are named by themselves, never as a square.
      {"off-table landscape", "1536x1024", expected::canvas_block("3:2", "横版", "2K")},
      {"off-table portrait", "1024x1536", expected::canvas_block("2:3", "竖版", "2K")},
      {"off-table within 1K", "1000x500", expected::canvas_block("2:1", "横版", "1K")},
      {"off-table above 2K", "4096x4096", expected::canvas_block("1:1", "方版", "4K")},
      {"blanks around the x", "2048 x 1152", expected::canvas_block("16:9", "横版", "2K")},
      {"blanks around a table size", "1024 x 816", expected::canvas_block("5:4", "横版", "1K")},
      {"coprime sides", "1001x1000", expected::canvas_block("1001:1000", "横版", "1K")},
      {"upper-case AUTO", "AUTO", fallback},
      {"one number", "1024", fallback},
      {"three numbers", "1024x768x2", fallback},
      {"not a number", "widex768", fallback},
      {"ratio text", "16:9", fallback},
      {"zero side", "0x1024", fallback},
      {"negative side", "-1024x1024", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is trimmed even when no block follows, so "auto" also turns "  text\n" into "text".
    const std::string expected = c.block.empty() ? "text" : "text\n\n" + c.block;
    EXPECT_EQ(apply_canvas_size_instruction("  text\n", c.size), expected);
  }
  EXPECT_EQ(apply_canvas_size_instruction("", "1024x1024"), "\n\n" + expected::canvas_block("1:1", "方版", "1K"));
}

// Every size of the size table names the ratio and level it was chosen by.
TEST(ApplyCanvasSizeInstruction, NamesEveryTableSizeByItsSelection) {
  // Walking the table itself means that a ratio or level added there is covered at once. It also
  // guards the way back: the pixel size chosen for a level must be read as that same level.
  for (const auto& ratio : IMAGE_RATIO_PRESETS) {
    for (const auto level : IMAGE_SIZE_LEVELS) {
      const std::string size = selected_image_pixel_size(ratio.name, level);
      SCOPED_TRACE(size);
      const std::string_view name = ratio.name;
      // Only the part before " ·" goes into the prompt. A name without that mark is used whole,
      // since substr accepts npos as a length.
      const std::string ratio_text(name.substr(0, name.find(" ·")));
      const std::string orientation = ratio.width_ratio > ratio.height_ratio   ? "横版"
                                      : ratio.height_ratio > ratio.width_ratio ? "竖版"
                                                                               : "方版";
      EXPECT_EQ(apply_canvas_size_instruction("p", size), "p\n\n" + expected::canvas_block(ratio_text, orientation, level));
      // stoll stops at the first character that is no digit, so the whole string yields the width:
      // "1024x816" reads as 1024, and the part after the x as 816.
      EXPECT_EQ(size_level_for_dimensions(std::stoll(size), std::stoll(size.substr(size.find('x') + 1))), level);
    }
  }
}

TEST(RequestSizeLevel, Cases) {
  struct Case {
    std::string size, level;
  };
  // The upper bounds are inclusive: 1024x1024 is still 1K and 2048x2048 still 2K, while one more
  // pixel on a side moves up a level. Text that is no size, and a negative side, count as 1K. A
  // number too long for a 64-bit integer must not fail or wrap round but count as 4K, and
  // full-width digits are read like plain ones.
  const Case cases[] = {
      {"1024x1024", "1K"},   {"1024x1025", "2K"},        {"2048X2048", "2K"},  {"2048×2049", "4K"},
      {" 1536 x 1024 ", "2K"}, {"auto", "1K"},           {"", "1K"},           {"16:9", "1K"},
      {"-2048x2048", "1K"},  {"99999999999999999999x2", "4K"}, {"２０４８x２０４８", "2K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(request_size_level(c.size), c.level);
  }
  // Zero sides fall into the lowest level instead of failing.
  EXPECT_EQ(size_level_for_dimensions(0, 0), "1K");
  EXPECT_EQ(size_level_for_dimensions(3840, 2160), "4K");
}

TEST(ApplyBuiltinPromptTokens, ProductNameAndTokens) {
  struct Case {
    std::string name, text, product, language;
    std::string_view rule;
    std::string expected_body;
  };
  // A given name is trimmed, announced by a rule in front and put in place of all three token
  // spellings. Without a name there is no rule, and the tokens take the generic word of the
  // language, or "product" if the language is unknown. The row whose name is itself "[产品]" shows
  // that filled-in text is not searched again without end.
  const Case cases[] = {
      {"name given: rule in front, every token filled", "A [产品] B [产品名称] C 【产品名称】 [产品]", "  杯子 ", "English",
       expected::ENGLISH_RULE, expected::product_name_rule("杯子") + "\n\nA 杯子 B 杯子 C 杯子 杯子"},
      {"text kept as it came after the rule", "  x  ", "杯子", "English", expected::ENGLISH_RULE,
       expected::product_name_rule("杯子") + "\n\n  x  "},
      {"tokens inside the name rule are filled too", "x", "[产品]", "English", expected::ENGLISH_RULE,
       expected::product_name_rule("[产品]") + "\n\nx"},
      {"no name, Chinese word", "[产品]/[产品名称]/【产品名称】", "", "中文", expected::CHINESE_RULE, "产品/产品/产品"},
      {"blank name, German word", "[产品]", " \u3000", "Deutsch", expected::GERMAN_RULE, "Produkt"},
      {"no name, unknown language", "[产品]", "", "Klingon", expected::ENGLISH_RULE, "product"},
      {"language with a trailing blank is unknown", "[产品]", "", "Deutsch ", expected::ENGLISH_RULE, "product"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_builtin_prompt_tokens(c.text, c.product, "", "标品产品模式", "亚马逊风格", c.language),
              c.expected_body + expected::token_tail(c.rule));
  }
}

TEST(ApplyBuiltinPromptTokens, GenericProductWordOfEveryLanguage) {
  const std::pair<std::string, std::string> words[] = {
      {"English", "product"},  {"中文", "产品"},        {"日本語", "商品"},      {"Deutsch", "Produkt"},
      {"Français", "produit"}, {"Español", "producto"}, {"Italiano", "prodotto"}, {"한국어", "제품"},
      {"العربية", "منتج"},     {"Português", "produto"}, {"Nederlands", "product"}, {"Русский", "товар"},
  };
  for (const auto& [language, word] : words) {
    SCOPED_TRACE(language);
    const std::string got = apply_builtin_prompt_tokens("[产品名称]", "", "", "", "", language);
    // Lengths count bytes on both sides, so the comparison holds for words outside ASCII too. Only
    // the start is compared, up to the two line breaks after the anti-confusion rule, because what
    // follows depends on the language.
    EXPECT_EQ(got.substr(0, word.size() + expected::ANTI_CONFUSION.size() + 2),
              word + std::string(expected::ANTI_CONFUSION) + "\n\n");
  }
}

TEST(ApplyBuiltinPromptTokens, SizeSentences) {
  const std::string s1(expected::OLD_SIZE_SENTENCE_1), s2(expected::OLD_SIZE_SENTENCE_2),
      s3(expected::OLD_SIZE_SENTENCE_3);
  // The first row passes this size with blanks around it and expects the same rule, so the size is
  // trimmed before it is put in.
  const std::string given = expected::size_rule("长 30厘米，宽 20厘米");
  const std::string none(expected::NO_SIZE_RULE);
  struct Case {
    std::string name, text, size, expected_body;
  };
  // The rule takes the place of the old sentences and is never added by itself: a text without any
  // of them stays free of it even when a size is given. Only the sentence is replaced, so the full
  // stop after it survives.
  const Case cases[] = {
      {"sentence 1 keeps a following full stop", "a" + s1 + "。b", " 长 30厘米，宽 20厘米 ", "a" + given + "。b"},
      {"all three sentences, size given", s1 + "|" + s2 + "|" + s3, "长 30厘米，宽 20厘米",
       given + "|" + given + "|" + given},
      {"all three sentences, no size", s1 + "|" + s2 + "|" + s3, "", none + "|" + none + "|" + none},
      {"every occurrence", s2 + s2, "", none + none},
      {"no sentence: neither rule", "plain", "长 30厘米", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_builtin_prompt_tokens(c.text, "", c.size), c.expected_body + expected::token_tail());
  }
  // The language step trims, so an empty template starts with the anti-confusion rule itself.
  EXPECT_EQ(apply_builtin_prompt_tokens("", "", ""), expected::token_tail().substr(2));
}

TEST(ApplyBuiltinPromptTokens, ModeAndStyleDoNotMatterStrictnessDoes) {
  // Strictness is off here, so the tail differs from the default one; the last call leaves it at
  // its default and gets the strict English tail.
  const std::string base = apply_builtin_prompt_tokens("[产品] x", "", "", "标品产品模式", "亚马逊风格", "中文", false);
  EXPECT_EQ(base, "产品 x" + expected::token_tail(expected::CHINESE_RULE, false));
  EXPECT_EQ(apply_builtin_prompt_tokens("[产品] x", "", "", "印花图模式", "淘宝风格", "中文", false), base);
  EXPECT_EQ(apply_builtin_prompt_tokens("[产品] x", "", "", "whatever", "", "中文", false), base);
  EXPECT_EQ(apply_builtin_prompt_tokens("[产品] x"), "product x" + expected::token_tail());
}

TEST(ApplyCustomPromptCommonRules, Cases) {
  const std::string rule(CUSTOM_PROMPT_COMMON_RULES);
  struct Case {
    std::string name, text, rule, expected;
  };
  // Prompt and rule are both trimmed and joined by an empty line. An empty prompt stays empty, so
  // the rule is never sent alone. A prompt that already contains the whole rule gets no second
  // copy, wherever it stands, but merely sharing its title "通用生成规范" is not enough.
  const Case cases[] = {
      {"rule appended to the trimmed text", "  做一张图 \n", "  " + rule + " ", "做一张图\n\n" + rule},
      {"empty rule", " 做一张图 ", "", "做一张图"},
      {"blank rule", " 做一张图 ", " \u3000\n", "做一张图"},
      {"empty prompt stays empty", "  ", rule, ""},
      {"rule already inside", "前文" + rule + "后文 ", rule, "前文" + rule + "后文"},
      {"a rule that is only similar is added", "通用生成规范", rule, "通用生成规范\n\n" + rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_custom_prompt_common_rules(c.text, c.rule), c.expected);
  }
  // Applying the rule to its own result changes nothing, so a prompt may pass through this step
  // more than once.
  const std::string once = apply_custom_prompt_common_rules("做一张图", rule);
  EXPECT_EQ(apply_custom_prompt_common_rules(once, rule), once);
  // With the rule left out, the step only trims.
  EXPECT_EQ(apply_custom_prompt_common_rules(" x "), "x");
}

}  // namespace
}  // namespace kestrune
