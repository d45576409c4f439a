/*
 * Checks which parameter sentences are added to the end of a prompt. The work mode and reference
 * settings first decide whether anything is added; then the parameters that count as set bring one
 * line apiece, in a fixed order. The first test varies this gate with the full set of parameters.
 * The second leaves out the work mode, which lets lines through, and varies the parameters
 * themselves.
 */
#include "generation/prompts/prompt_params.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

const std::string RATIO_LINE = "输出构图：使用16:9 · 横，主体完整，不得因画布比例被错误裁断。";
const std::string ART_LINE = "艺术风格：严格采用“现代水彩”的视觉语言、材质、色彩与表现方式。";
const std::string ARTIST_LINE = "艺术家风格：采用“莫奈风格”所代表的创作特征，但不要在画面中出现艺术家姓名或签名。";
const std::string LAYOUT_LINE = "图案排列：画面元素严格采用“满版平铺”的组织和重复方式。";
const std::string ORNAMENT_LINE = "装饰纹样：在不改变主体识别的前提下，采用“佩斯利”纹样语言进行装饰。";
// The three similarity lines hold no inserted value; the setting picks one of them or none.
const std::string HIGH_LINE =
    "相似度：高。生成结果应与参考图保持较高相似度，重点保留主体识别、核心元素、主要构图和视觉特征，仅按用户要求进行变化。";
const std::string MIDDLE_LINE = "相似度：中。保留参考图的主体识别和主要视觉关系，同时允许对造型、构图和细节进行适度变化。";
const std::string LOW_LINE = "相似度：低。只保留参考图的主题方向和必要识别特征，允许对造型、构图、配色和细节进行明显重构。";
const std::string TRANSPARENT_LINE =
    "透明底强制规则：主体以外区域必须为真实透明 Alpha 通道，不得使用白色、灰色、黑色或棋盘格模拟透明背景。";

// Every parameter set, with a work mode that appends without a gate.
ojson all_set() {
  return {{"work_mode", "其他模式"},      {"image_ratio", " 16:9 · 横 "}, {"art_style", "现代水彩"},
          {"artist_style", "莫奈风格"},   {"pattern_layout", "满版平铺"}, {"ornament_pattern", "佩斯利"},
          {"similarity", "高"},           {"background", "透明背景"}};
}

// Joins strings defined above when the program starts. Such objects are set up in their order of
// definition within a source file, so this one must stay below them.
const std::string ALL_LINES = RATIO_LINE + "\n" + ART_LINE + "\n" + ARTIST_LINE + "\n" + LAYOUT_LINE + "\n" +
                              ORNAMENT_LINE + "\n" + HIGH_LINE + "\n" + TRANSPARENT_LINE;

TEST(ApplyGenerationParameterInstructions, WorkModesAndGate) {
  auto with = [](ojson extra) {
    ojson s = all_set();
    s.update(extra);
    return s;
  };
  // With lines added, only the end of the prompt is trimmed: "  p \n" keeps its two leading
  // blanks. With nothing added both ends are trimmed, giving p.
  const std::string appended = "  p\n\n" + ALL_LINES;
  struct Case {
    std::string name;
    ojson settings;
    std::string expected;
  };
  // 图生图 adds lines when there are several references, an optional reference, a non-blank style
  // reference or a product entrance such as AI一键套图; one of them is enough, and without them it
  // adds nothing. Print transfer and 文生图 add nothing even with the full set. An empty or missing
  // work mode appends, like an unknown one.
  const Case cases[] = {
      {"every line in order", all_set(), appended},
      {"print transfer adds nothing", with({{"print_transfer", true}}), "p"},
      {"text to image adds nothing", with({{"work_mode", " 文生图 "}}), "p"},
      {"plain single-reference edit adds nothing", with({{"work_mode", "图生图"}, {"ref_mode", "单参考图"}}), "p"},
      {"edit without a reference mode counts as single", with({{"work_mode", "图生图"}}), "p"},
      {"edit with several references", with({{"work_mode", "图生图"}, {"ref_mode", "多参考图"}}), appended},
      {"edit with an optional reference", with({{"work_mode", "图生图"}, {"optional_reference_enabled", true}}), appended},
      {"edit with a style reference", with({{"work_mode", "图生图"}, {"tertiary_style_reference", "/s.png"}}), appended},
      {"edit with a blank style reference", with({{"work_mode", "图生图"}, {"tertiary_style_reference", " "}}), "p"},
      {"edit for a built-in product entrance", with({{"work_mode", "图生图"}, {"prompt_rule_entry", " AI一键套图 "}}),
       appended},
      {"edit for another entrance", with({{"work_mode", "图生图"}, {"prompt_rule_entry", "其他入口"}}), "p"},
      {"empty work mode appends", with({{"work_mode", ""}}), appended},
      {"missing work mode appends", [] {
         // update can add or overwrite keys but not remove one, so this row erases the key from
         // its own copy.
         ojson s = all_set();
         s.erase("work_mode");
         return s;
       }(),
       appended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_generation_parameter_instructions("  p \n", c.settings), c.expected);
  }
}

TEST(ApplyGenerationParameterInstructions, SingleLines) {
  struct Case {
    std::string name;
    ojson settings;
    std::string lines;  // empty: nothing added
  };
  const Case cases[] = {
      {"all defaults", ojson::object(), ""},
      {"normal background", {{"background", "正常"}}, ""},
      {"automatic background", {{"background", "自动"}}, ""},
      {"transparent", {{"background", "透明"}}, TRANSPARENT_LINE},
      {"transparent in English, any case", {{"background", " Transparent "}}, TRANSPARENT_LINE},
      {"unknown background", {{"background", "蓝色"}}, ""},
      {"empty art style is none", {{"art_style", ""}}, ""},
      {"art style none", {{"art_style", " 无 "}}, ""},
      {"art style outside the list is used", {{"art_style", "自定义"}},
       "艺术风格：严格采用“自定义”的视觉语言、材质、色彩与表现方式。"},
      {"blank art style is empty, not none", {{"art_style", " \u3000"}},
       "艺术风格：严格采用“”的视觉语言、材质、色彩与表现方式。"},
      {"similarity middle", {{"similarity", "中"}}, MIDDLE_LINE},
      {"similarity low, trimmed", {{"similarity", " 低 "}}, LOW_LINE},
      {"similarity none", {{"similarity", "无"}}, ""},
      {"similarity outside the table", {{"similarity", "很高"}}, ""},
      {"ratio text kept as typed", {{"image_ratio", "自动识别产品比例"}},
       "输出构图：使用自动识别产品比例，主体完整，不得因画布比例被错误裁断。"},
      {"numbers take their text form", {{"image_ratio", 3}}, "输出构图：使用3，主体完整，不得因画布比例被错误裁断。"},
      {"false counts as not set", {{"image_ratio", false}, {"art_style", 0}}, ""},
      {"artist and ornament", {{"artist_style", "莫奈风格"}, {"ornament_pattern", "佩斯利"}},
       ARTIST_LINE + "\n" + ORNAMENT_LINE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.lines.empty() ? "p" : " p\n\n" + c.lines;
    EXPECT_EQ(apply_generation_parameter_instructions(" p \t", c.settings), expected);
  }
}

TEST(ApplyGenerationParameterInstructions, EmptyPrompt) {
  // The two line feeds go in front of the lines even when the prompt is empty.
  EXPECT_EQ(apply_generation_parameter_instructions("", {{"similarity", "高"}}), "\n\n" + HIGH_LINE);
  EXPECT_EQ(apply_generation_parameter_instructions("  ", ojson::object()), "");
  EXPECT_EQ(apply_generation_parameter_instructions(" x ", nullptr), "x");
}

}  // namespace
}  // namespace kestrune
