/*
 * Pins the texts and tables that prompts are put together from: defaults, output languages, style
 * menus, frameworks and the two prompt libraries. Short tables and chosen rows are compared with
 * full literals, so a change of wording fails here. For the libraries, collect flattens the nested
 * maps into labelled texts, and rules on placeholders, marketplace words and uniqueness then run
 * over all of them. The labels carry meaning: several tests choose the rule for a text from the
 * mode or style in its label.
 */
#include "core/prompt_library.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/uregex.h"

namespace kestrune {
namespace {

// Turns a list into one text, so a single literal pins both items and order. An item that itself
// held the separator would go unnoticed, which is why the style test compares sizes as well.
template <class List>
std::string joined(const List& list, std::string_view sep = "、") {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Every text of a library, with a label saying where it sits.
struct LibraryText {
  std::string where;
  std::string text;
};

// A value holds either one text or a list. A single text keeps the plain label; list items get a
// number from 1, so the first of ten is "mode/style/kind#1" and the last "mode/style/kind#10".
void collect(const std::string& where, const PromptLibraryValue& value, std::vector<LibraryText>& out) {
  if (const auto* one = std::get_if<std::string>(&value)) {
    out.push_back({where, *one});
    return;
  }
  const auto& list = std::get<std::vector<std::string>>(value);
  for (size_t i = 0; i < list.size(); ++i) out.push_back({where + "#" + std::to_string(i + 1), list[i]});
}

// Labels have the form "mode/style/kind". Tests match on the mode at the start and on the style
// between slashes, so the order of the parts and the separators must stay.
std::vector<LibraryText> builtin_texts() {
  std::vector<LibraryText> out;
  for (const auto& [mode, styles] : builtin_prompt_library())
    for (const auto& [style, kinds] : styles)
      for (const auto& [kind, value] : kinds) collect(mode + "/" + style + "/" + kind, value, out);
  return out;
}

// This library has one level more, so its labels read "mode/style/ref/key", with mode and style in
// the same places as in builtin_texts. That lets one test run over both.
std::vector<LibraryText> minimal_texts() {
  std::vector<LibraryText> out;
  for (const auto& [mode, styles] : common_minimal_prompt_library())
    for (const auto& [style, refs] : styles)
      for (const auto& [ref, entries] : refs)
        for (const auto& [key, value] : entries) collect(mode + "/" + style + "/" + ref + "/" + key, value, out);
  return out;
}

// std::get throws when the value holds the other kind, so these two are for values whose kind is
// already known or has just been checked.
const std::string& single_of(const PromptLibraryValue& v) { return std::get<std::string>(v); }
const std::vector<std::string>& multi_of(const PromptLibraryValue& v) { return std::get<std::vector<std::string>>(v); }

// All three keys must exist: each find result is dereferenced at once, with no check for a missing
// entry. The shape test below pins the keys that may be used here.
const PromptLibraryValue& builtin_at(std::string_view mode, std::string_view style, std::string_view kind) {
  return *builtin_prompt_library().find(mode)->find(style)->find(kind);
}

// The same precondition holds for these four keys. The reference "多参考图" exists only under the
// print mode, so asking for it under "标品产品模式" is not allowed.
const PromptLibraryValue& minimal_at(std::string_view mode, std::string_view style, std::string_view ref,
                                     std::string_view key) {
  return *common_minimal_prompt_library().find(mode)->find(style)->find(ref)->find(key);
}

// Counts texts and not occurrences: a text that has the phrase twice still adds 1.
size_t count_containing(const std::vector<LibraryText>& texts, std::string_view needle) {
  size_t n = 0;
  for (const auto& t : texts) n += text::contains(t.text, needle) ? 1 : 0;
  return n;
}

TEST(PromptDefaults, CountsSourcesAndDefaults) {
  EXPECT_EQ(MAX_PROMPTS, 10);
  EXPECT_EQ(DEFAULT_PROMPT_SOURCE_MODE, "一键出图");
  EXPECT_EQ(PROMPT_SOURCE_MANUAL, "手动10条提示词");
  EXPECT_EQ(PROMPT_SOURCE_REFERENCE_IMAGE, "参考图出图");
  // The standard mode has two names. This one is the default setting, while the library is keyed
  // by STANDARD_PRODUCT_MODE_KEY, so the first cannot be used for a library lookup as it is.
  EXPECT_EQ(DEFAULT_BUILTIN_GENERATION_MODE, "标准商品模式");
  EXPECT_EQ(STANDARD_PRODUCT_MODE_KEY, "标品产品模式");
  EXPECT_EQ(DEFAULT_BUILTIN_STYLE, "亚马逊风格");
  // This is the display name. The library key that belongs to it is "单参考图多条提示词", found through
  // BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY.
  EXPECT_EQ(DEFAULT_BUILTIN_PROMPT_KIND, "轮播图提示词");
  EXPECT_EQ(DEFAULT_OUTPUT_LANGUAGE, "English");
}

TEST(PromptDefaults, DefaultUserPrompts) {
  const std::vector<std::string_view> expected = {
      "纯白背景主图：产品居中，干净高级，真实商业摄影风格，保留原始外观和颜色，不要文字。",
      "生活方式场景图：把产品放入自然真实的使用场景中，画面明亮、整洁、有质感。",
      "卖点展示图：突出产品核心优势，电商视觉风格，画面干净，不要品牌Logo和夸张文字。",
      "细节特写图：突出材质、纹理、边缘和做工，清晰精致。",
  };
  // Copied into a vector so that one comparison covers number, order and wording.
  EXPECT_EQ(std::vector<std::string_view>(DEFAULT_USER_PROMPTS.begin(), DEFAULT_USER_PROMPTS.end()), expected);
}

TEST(PromptKinds, DisplayAndKeyMapsAreInverse) {
  ASSERT_EQ(BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY.size(), 2u);
  EXPECT_EQ(find_text_pair(BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY, "Amazon A+ 提示词"), "单参考图单条提示词");
  EXPECT_EQ(find_text_pair(BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY, "轮播图提示词"), "单参考图多条提示词");
  // Each key found in the first table must lead back to the display name it came from, so going
  // there and back changes nothing.
  for (const auto& [display, key] : BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY) {
    SCOPED_TRACE(std::string(display));
    EXPECT_EQ(find_text_pair(BUILTIN_PROMPT_KIND_KEY_TO_DISPLAY, key), display);
  }
  // The lookup goes by the first half of a pair only: a display name is not found in the table
  // that starts from keys.
  EXPECT_FALSE(find_text_pair(BUILTIN_PROMPT_KIND_KEY_TO_DISPLAY, "轮播图提示词").has_value());
}

TEST(OutputLanguages, OptionsAndMetaKeysMatchInOrder) {
  const std::vector<std::string> expected = {"English",  "中文",   "日本語",    "Deutsch",   "Français",   "Español",
                                             "Italiano", "한국어", "العربية", "Português", "Nederlands", "Русский"};
  EXPECT_EQ(std::vector<std::string>(OUTPUT_LANGUAGE_OPTIONS.begin(), OUTPUT_LANGUAGE_OPTIONS.end()), expected);
  // Both lists must agree in order and content. A language offered in the menu but absent here
  // would give a null pointer on lookup.
  EXPECT_EQ(output_language_meta().keys(), expected);
}

TEST(OutputLanguages, EnglishAndChineseRules) {
  const auto* en = output_language_meta().find("English");
  // Stops the test on a null pointer, since the next lines read through it.
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(en->display, "English");
  EXPECT_EQ(en->generic_product, "product");
  // English has a rule in its own wording, and Chinese below has another one. Neither fits the
  // shared sentence of the next test, so they are spelled out here.
  EXPECT_EQ(en->rule,
            "Final output language rule: all visible text in the generated image must be English only. Use English for "
            "all titles, subtitles, badges, labels, bullet points, annotations, dimensions, captions, and callouts. Do "
            "not mix Chinese or any other language. If the base prompt mentions Chinese or any other language, override "
            "it and output English only.");
  const auto* zh = output_language_meta().find("中文");
  ASSERT_NE(zh, nullptr);
  EXPECT_EQ(zh->display, "简体中文 / Simplified Chinese");
  EXPECT_EQ(zh->generic_product, "产品");
  EXPECT_EQ(zh->rule,
            "最终成图中的所有可见文字必须全部使用简体中文，包括标题、副标题、标签、卖点、尺寸、标注、按钮、徽章、说明和注释。"
            "禁止混入英文或其他任何语言。如果原始模板里提到英文文案或其他语言文案，全部覆盖为简体中文。");
}

TEST(OutputLanguages, OtherLanguagesGolden) {
  // The last two names exist only to build the expected rule: the full name goes into its first
  // sentence and the short name into its last.
  struct Row {
    const char* key;
    const char* display;
    const char* generic_product;
    const char* full_name;
    const char* short_name;
  };
  const std::vector<Row> rows = {
      {"日本語", "日本語 / Japanese", "商品", "日本語（Japanese）", "日本語"},
      {"Deutsch", "Deutsch / German", "Produkt", "德语（Deutsch / German）", "德语"},
      {"Français", "Français / French", "produit", "法语（Français / French）", "法语"},
      {"Español", "Español / Spanish", "producto", "西班牙语（Español / Spanish）", "西班牙语"},
      {"Italiano", "Italiano / Italian", "prodotto", "意大利语（Italiano / Italian）", "意大利语"},
      {"한국어", "한국어 / Korean", "제품", "韩语（한국어 / Korean）", "韩语"},
      {"العربية", "العربية / Arabic", "منتج", "阿拉伯语（العربية / Arabic）", "阿拉伯语"},
      {"Português", "Português / Portuguese", "produto", "葡萄牙语（Português / Portuguese）", "葡萄牙语"},
      {"Nederlands", "Nederlands / Dutch", "product", "荷兰语（Nederlands / Dutch）", "荷兰语"},
      {"Русский", "Русский / Russian", "товар", "俄语（Русский / Russian）", "俄语"},
  };
  // The ten rows and the two languages of the test above make up the twelve options.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.key);
    const auto* meta = output_language_meta().find(r.key);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->display, r.display);
    EXPECT_EQ(meta->generic_product, r.generic_product);
    // The first piece must be a std::string, because two plain character pointers cannot be added.
    EXPECT_EQ(meta->rule, std::string("最终成图中的所有可见文字必须全部使用") + r.full_name +
                              "，包括标题、副标题、标签、卖点、尺寸、标注、按钮、徽章、说明和注释。禁止混入中文、英文或其他任何"
                              "语言。如果原始模板里提到英文或中文文案，全部覆盖为" +
                              r.short_name + "。");
  }
  // One rule written out whole, so the pieces joined above are also held against a plain literal.
  EXPECT_EQ(output_language_meta().find("Deutsch")->rule,
            "最终成图中的所有可见文字必须全部使用德语（Deutsch / German），包括标题、副标题、标签、卖点、尺寸、标注、按钮、徽章"
            "、说明和注释。禁止混入中文、英文或其他任何语言。如果原始模板里提到英文或中文文案，全部覆盖为德语。");
  EXPECT_EQ(output_language_meta().find("english"), nullptr);  // exact text lookup
}

TEST(StyleParameters, ListsAreTheMenuOrder) {
  struct Case {
    const char* name;
    std::string actual;
    size_t size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ART_STYLE_OPTIONS", joined(ART_STYLE_OPTIONS), ART_STYLE_OPTIONS.size(),
       "无、现代水彩、古典油画、油画厚涂、印象派、后印象派、表现主义、野兽派、超现实主义、抽象艺术、波普艺术、新艺术运动、装饰"
       "艺术、现代极简、现代商业插画、扁平插画、卡通插画、漫画风格、手绘涂鸦、铅笔素描、钢笔线描、粉彩蜡笔、版画艺术、复古海报"
       "、复古广告、复古做旧、民俗艺术、波西米亚、乡村农舍、北欧风格、地中海风格、哥特艺术、蒸汽朋克、赛博朋克、迷幻艺术、拼贴"
       "艺术、纸艺剪贴、刺绣布艺、彩色玻璃、马赛克艺术、植物图鉴、动物图鉴、童话插画、儿童绘本、东方国潮、日本浮世绘、欧美节日"
       "插画、文字排版艺术、写实主义、半写实手绘"},
      {"ARTIST_STYLE_OPTIONS", joined(ARTIST_STYLE_OPTIONS), ARTIST_STYLE_OPTIONS.size(),
       "无、梵高风格、莫奈风格、雷诺阿风格、塞尚风格、高更风格、修拉风格、克里姆特风格、穆夏风格、马蒂斯风格、康定斯基风格、蒙克"
       "风格、克利风格、卢梭风格、莫里斯风格、洛克威尔风格、派黎施风格、拉克姆风格、比利宾风格、北斋风格、广重风格"},
      {"PATTERN_LAYOUT_OPTIONS", joined(PATTERN_LAYOUT_OPTIONS), PATTERN_LAYOUT_OPTIONS.size(),
       "无、满版平铺、随机散点、规则散点、半落重复、砖块重复、镜像重复、旋转重复、四方连续、条纹排列、菱形排列、曲线藤蔓、对称"
       "花纹、中心花型、四角花型、边框花型、上下边饰、渐变密度、大小混排、单一大图、定位印花"},
      {"ORNAMENT_PATTERN_OPTIONS", joined(ORNAMENT_PATTERN_OPTIONS), ORNAMENT_PATTERN_OPTIONS.size(),
       "无、曼陀罗、佩斯利、大马士革、阿拉伯纹、摩洛哥纹、波西米亚、民族图腾、印度花纹、民俗花卉、几何纹样、花砖纹样、万花筒、"
       "卷草纹样、巴洛克、洛可可、新艺术纹、装饰艺术、凯尔特结、中式传统、日式和纹、植物纹样、天体纹样"},
  };
  // Tied to the cases by position, so a new menu needs its size at the same index. The sizes
  // include the leading "无" entry.
  const std::vector<size_t> sizes = {50, 21, 21, 23};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].size, sizes[i]);
    EXPECT_EQ(cases[i].actual, cases[i].expected);
    // Each menu has to open with the entry that stands for no style.
    EXPECT_TRUE(text::starts_with(cases[i].actual, STYLE_OPTION_NONE));
  }
}

TEST(Frameworks, OptionsInstructionsAndAliases) {
  EXPECT_EQ(joined(FRAMEWORK_OPTIONS),
            "常用极简风格、品牌封面横幅、中心主视觉辐射、上下递进叙事、左右分栏对照、多卡片信息矩阵、杂志目录式分层、生活相册拼贴"
            "、流程步骤引导、尺寸参数强化、对比评测说明");
  // Walks the menu through both tables: each option needs an instruction, though it may be empty,
  // and each option except the common minimal one is its own alias.
  for (auto name : FRAMEWORK_OPTIONS) {
    SCOPED_TRACE(std::string(name));
    auto instruction = find_text_pair(FRAMEWORK_INSTRUCTIONS, name);
    ASSERT_TRUE(instruction.has_value());
    // Holds in both directions: the default framework has an empty instruction, and no other
    // option may have one.
    EXPECT_EQ(instruction->empty(), name == DEFAULT_FRAMEWORK);
    // Both branches have to be of the same optional type. The empty one says that the table has no
    // entry for the common minimal framework.
    EXPECT_EQ(find_text_pair(FRAMEWORK_NAME_ALIASES, name), name == COMMON_MINIMAL_FRAMEWORK
                                                               ? std::optional<std::string_view>()
                                                               : std::optional<std::string_view>(name));
  }
  // Eleven options less the common minimal one leave ten, so the alias table has no further
  // entries.
  EXPECT_EQ(FRAMEWORK_NAME_ALIASES.size(), 10u);
  EXPECT_EQ(DEFAULT_FRAMEWORK, "品牌封面横幅");

  EXPECT_EQ(find_text_pair(FRAMEWORK_INSTRUCTIONS, "常用极简风格"),
            "采用高级极简商业设计风格。整体以留白、清晰层级、少量高质量信息展示为核心。根据产品类型自动选择适合的极简版式：主视觉"
            "突出产品主体，辅助区域展示核心卖点、使用场景、材质特点和品牌信息。避免复杂装饰、过度元素堆叠和低质量拼贴。使用统一字体"
            "、统一色彩体系、精简英文或中文文案，整体视觉接近高端品牌官网、电商旗舰店和专业产品详情页。适用于标准商品模式和印花图模"
            "式，可根据产品自动匹配简洁封面、卖点卡片、场景展示、尺寸说明、功能介绍等结构。");
  // With the minimal text above and the empty default, these nine cover all eleven options.
  const std::vector<std::pair<std::string_view, std::string_view>> others = {
      {"中心主视觉辐射",
       "以一个大面积主视觉为核心，围绕产品向四周辐射卖点、场景、尺寸和信任信息。视觉集中、层级清楚，适合突出单个核心产品或单个"
       "主印花。产品风格、场景气质和颜色搭配由参考图中的产品或印花本身决定。"},
      {"上下递进叙事",
       "以从上到下的浏览顺序讲清产品，从品牌吸引、产品展示、功能说明、场景体验到购买信任逐层递进。适合长图详情页和需要分阶段说明"
       "的产品。"},
      {"左右分栏对照",
       "将画面分成左右两个主要信息区，一侧强调产品视觉或人物场景，另一侧承载卖点、尺寸、步骤或场景解释。适合信息清楚、对比感强的"
       "详情页。"},
      {"多卡片信息矩阵",
       "将产品信息拆成多个卡片模块，以统一圆角卡片、图片框和说明区组成矩阵。适合功能点多、场景多、需要清楚分类展示的产品。"},
      {"杂志目录式分层",
       "采用杂志页面和目录页的组织方式，用大标题、编号、小标题、栏目线和分层图文营造高级编辑感。适合强调品牌感和设计感的详情页。"},
      {"生活相册拼贴", "用相册、照片卡片、叠放图片和手写感引语组织版面，强调真实使用场景和生活氛围。适合生活方式感较强的产品或印花。"},
      {"流程步骤引导", "用步骤、箭头、时间线和流程节点组织内容，引导用户理解使用方法、适用场景或购买理由。适合需要说明使用过程的产品。"},
      {"尺寸参数强化",
       "把尺寸、比例、规格、适用范围和摆放关系作为核心信息，用标注线、参数卡、比例图和场景参照强化产品信息。适合需要明确规格的产品。"},
      {"对比评测说明", "通过左右对比、前后对比、多场景对比或卖点评测，突出产品优势和使用价值。适合需要建立信任和解释差异的详情页。"},
  };
  // The loop above only shows that an instruction exists; this one compares its wording.
  for (const auto& [name, instruction] : others) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(find_text_pair(FRAMEWORK_INSTRUCTIONS, name), instruction);
  }
}

TEST(CommonRule, TextAndEntrances) {
  EXPECT_EQ(CUSTOM_PROMPT_COMMON_RULES,
            "通用生成规范：严格以用户提示词和参考图为准。不得擅自添加用户未要求、且参考图中不存在的人物、动物、花朵、植物、文字、数"
            "字、Logo、边框、画框、装饰物、商品、场景或背景元素；不得自动套用人像、花卉、节日、电商详情页、产品摄影或样机模板。用户"
            "未要求人物时禁止生成人物，原图没有文字时禁止新增文字。需要满版或无留白时，只能通过合理放大、裁切、延伸、重排或补全参考"
            "图已有内容实现，不得使用新元素填补空白。不得把多张参考图融合成一个主体。除非用户明确要求，否则不得改变产品类型、主体类"
            "别和用途。用户提示词与本规范冲突时，以用户明确提出的具体要求为准。");
  EXPECT_EQ(DEFAULT_CUSTOM_COMMON_RULE, CUSTOM_PROMPT_COMMON_RULES);
  EXPECT_EQ(joined(BUILTIN_PRODUCT_RULE_ENTRIES, "|"), "AI一键生成详情图|POD产品一键套图|AI一键套图|标品一键生成详情图");
  EXPECT_FALSE(list_contains(BUILTIN_PRODUCT_RULE_ENTRIES, " AI一键套图"));  // callers strip before asking
}

TEST(BuiltinLibrary, ShapeAndCounts) {
  const auto& lib = builtin_prompt_library();
  // The comparison includes the order of the keys, here and at the levels below.
  EXPECT_EQ(lib.keys(), (std::vector<std::string>{"标品产品模式", "印花图模式"}));
  EXPECT_FALSE(lib.contains("标准商品模式"));  // the settings name is mapped by the prompt assembly
  for (const auto& [mode, styles] : lib) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(styles.keys(), (std::vector<std::string>{"亚马逊风格", "淘宝风格"}));
    for (const auto& [style, kinds] : styles) {
      SCOPED_TRACE(style);
      EXPECT_EQ(kinds.keys(), (std::vector<std::string>{"单参考图单条提示词", "单参考图多条提示词"}));
      EXPECT_TRUE(std::holds_alternative<std::string>(*kinds.find("单参考图单条提示词")));
      // An ASSERT, because multi_of on the next line would throw on a single text.
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(*kinds.find("单参考图多条提示词")));
      EXPECT_EQ(multi_of(*kinds.find("单参考图多条提示词")).size(), 10u);
    }
  }
  // Two modes, two styles and 1 + 10 texts each: 2 * 2 * 11 = 44.
  EXPECT_EQ(builtin_texts().size(), 44u);
}

TEST(BuiltinLibrary, GivenRowsAreExact) {
  // Only a few rows are pinned word for word; the tests further down check the remaining texts by
  // rule.
  EXPECT_EQ(single_of(builtin_at("标品产品模式", "亚马逊风格", "单参考图单条提示词")),
            "根据图片中的产品，生成一组品牌型Amazon A+产品详情页长图，适用于图片中的产品。整体为竖版长图结构，由4个横向宽屏模块组成，每"
            "个模块之间有干净留白分隔。整体视觉风格高级、年轻、干净、生活方式感强，强调品牌调性、核心功能、真实使用感和多场景适用。\n"
            "模块1：品牌封面横幅。左侧为1-2位人物自然携带或使用参考图中产品的画面，右侧为大面积品牌Logo或产品名称展示区。产品自然出现在人"
            "物手中或身边，画面重点是品牌调性，不做复杂功能说明；如果参考图中有功能说明，也要合理标明出来。\n"
            "模块2：三栏功能拆解图。顶部居中放产品系列名或核心功能标题，中间为3个等宽产品展示框，每个框展示产品一个功能角度或使用状态，每"
            "个展示框下方放简短英文说明。右侧竖排放3个圆形功能图标，左上角可加入评价徽章或信任标签。整体浅色背景，信息清晰。\n"
            "模块3：人物生活方式口碑图。整张为一个大场景图，人物自然使用图片中的产品，产品清晰可见。画面一侧加入手写风英文引语式文案，角落"
            "放小徽章标签。整体强调真实体验、情绪价值和生活方式氛围。\n"
            "模块4：多图拼贴场景图。左侧为产品静物或主场景大图，右侧叠放2张带白色照片边框的小图卡片，一张展示人物使用产品，一张展示产品手"
            "持、携带或日常使用状态。整体像生活方式相册拼贴，突出多场景适用。\n"
            "所有英文文案简洁、有品牌感，不写长段落。整体排版干净，产品清晰可见，视觉统一，适合Amazon A+详情页。输出图片像素画布为1024x1536。");
  // Index 0 here is the text that collect labels "#1".
  EXPECT_EQ(multi_of(builtin_at("印花图模式", "亚马逊风格", "单参考图多条提示词"))[0],
            "用提供的图片作为[产品]正面印花图案，生成一张亚马逊风格的[产品]详情页。不要产品细节图，不要背面展示，只展示[产品]正面摆放效果"
            "。版式采用海报主图结构：顶部设置主标题区和副标题区，中间设置一个大面积主视觉场景区，突出展示[产品]正面摆放，底部设置3-5个卖"
            "点图标和对应文字说明区。场景需有较强设计感，并与印花图片意境一致。英文描述需自然融入版面。");
  // The Taobao form of the same row names Taobao and asks for Chinese copy.
  EXPECT_EQ(multi_of(builtin_at("印花图模式", "淘宝风格", "单参考图多条提示词"))[0],
            "用提供的图片作为[产品]正面印花图案，生成一张淘宝风格的[产品]详情页。不要产品细节图，不要背面展示，只展示[产品]正面摆放效果"
            "。版式采用海报主图结构：顶部设置主标题区和副标题区，中间设置一个大面积主视觉场景区，突出展示[产品]正面摆放，底部设置3-5个卖"
            "点图标和对应文字说明区。场景需有较强设计感，并与印花图片意境一致。中文描述需自然融入版面。");
}

TEST(BuiltinLibrary, PageTextsStructureAndCanvas) {
  struct Case {
    const char* mode;
    const char* canvas;
    size_t lines;
  };
  // The six lines of the standard page are an opening, four modules and a closing line. Both
  // styles of a mode must have the same number of lines and the same canvas.
  const std::vector<Case> cases = {{"标品产品模式", "输出图片像素画布为1024x1536。", 6},
                                   {"印花图模式", "输出图片像素画布为1024x6144。", 8}};
  for (const auto& c : cases)
    for (auto style : {"亚马逊风格", "淘宝风格"}) {
      SCOPED_TRACE(std::string(c.mode) + "/" + style);
      const auto& page = single_of(builtin_at(c.mode, style, "单参考图单条提示词"));
      // The canvas sentence has to be the very end of the page, so text added after it fails here.
      EXPECT_TRUE(text::ends_with(page, c.canvas));
      EXPECT_EQ(text::split(page, "\n").size(), c.lines);
    }
  const auto& print_page = single_of(builtin_at("印花图模式", "亚马逊风格", "单参考图单条提示词"));
  for (auto n : {"第1张", "第2张", "第3张", "第4张", "第5张", "第6张"}) EXPECT_TRUE(text::contains(print_page, n)) << n;
  // Six square pictures stacked at a width of 1024 make 6 * 1024 = 6144, the canvas height
  // expected above for this mode.
  EXPECT_TRUE(text::contains(print_page, "6张1:1方形图片自上而下"));
}

TEST(BuiltinLibrary, TokensByMode) {
  for (const auto& t : builtin_texts()) {
    SCOPED_TRACE(t.where);
    // The label starts with the mode, so the prefix is enough to choose the rule. Standard texts
    // speak of the product in the picture and must not hold the token; print texts must open with
    // the sentence that contains it.
    if (text::starts_with(t.where, "标品产品模式")) {
      EXPECT_TRUE(text::contains(t.text, "图片中的产品"));
      EXPECT_FALSE(text::contains(t.text, "[产品]"));
    } else {
      EXPECT_TRUE(text::starts_with(t.text, "用提供的图片作为[产品]正面印花图案"));
    }
    // No placeholder other than the product token.
    for (const auto& m : Regex(R"(\[[^\]]*\]|【[^】]*】)").find_all(t.text)) EXPECT_EQ(m.str(), "[产品]");
  }
  EXPECT_EQ(count_containing(builtin_texts(), BUILTIN_SIZE_PHRASE), 6u);
}

TEST(MinimalLibrary, ShapeAndCounts) {
  const auto& lib = common_minimal_prompt_library();
  EXPECT_EQ(lib.keys(), (std::vector<std::string>{"标品产品模式", "印花图模式"}));
  for (const auto& [mode, styles] : lib) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(styles.keys(), (std::vector<std::string>{"亚马逊风格", "淘宝风格"}));
    for (const auto& [style, refs] : styles) {
      SCOPED_TRACE(style);
      // Only the print mode has texts for several reference pictures, so the expected keys depend
      // on the mode.
      const std::vector<std::string> expected_refs =
          mode == "标品产品模式" ? std::vector<std::string>{"单参考图"} : std::vector<std::string>{"单参考图", "多参考图"};
      EXPECT_EQ(refs.keys(), expected_refs);
      for (const auto& [ref, entries] : refs) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(entries.keys(), (std::vector<std::string>{"single", "multi"}));
        EXPECT_TRUE(std::holds_alternative<std::string>(*entries.find("single")));
        // Stops here on a wrong kind, before multi_of would throw.
        ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(*entries.find("multi")));
        EXPECT_EQ(multi_of(*entries.find("multi")).size(), 10u);
      }
    }
  }
  // One reference kind in the standard mode and two in the print mode, each in two styles with 1 +
  // 10 texts: (1 + 2) * 2 * 11 = 66.
  EXPECT_EQ(minimal_texts().size(), 66u);
}

TEST(MinimalLibrary, GivenRowIsExact) {
  EXPECT_EQ(multi_of(minimal_at("标品产品模式", "亚马逊风格", "单参考图", "multi"))[1],
            "根据图片中的产品，生成 Amazon A+ 轮播图。\n"
            "左侧英文产品标题 + 一句卖点说明右侧为用户上传图片中的产品主图（不改结构）产品周围放3个圆形图标，仅基于图片可见信息提炼：\n"
            "图标1（来自视觉/用途）\n"
            "图标2（来自结构/特征）\n"
            "图标3（来自使用方式）整体保持简洁，不添加额外信息。");
  // The same row in the other style: the marketplace name and the language of the title change,
  // and the rest stays word for word.
  EXPECT_EQ(multi_of(minimal_at("标品产品模式", "淘宝风格", "单参考图", "multi"))[1],
            "根据图片中的产品，生成淘宝轮播图。\n"
            "左侧中文产品标题 + 一句卖点说明右侧为用户上传图片中的产品主图（不改结构）产品周围放3个圆形图标，仅基于图片可见信息提炼：\n"
            "图标1（来自视觉/用途）\n"
            "图标2（来自结构/特征）\n"
            "图标3（来自使用方式）整体保持简洁，不添加额外信息。");
  // Only the opening of this long page is pinned.
  EXPECT_TRUE(text::starts_with(single_of(minimal_at("印花图模式", "淘宝风格", "单参考图", "single")),
                                "用提供的图片作为[产品]正面印花图案，生成一组高端电商产品极简风格[产品]详情页长图。"));
}

TEST(MinimalLibrary, PlaceholdersAndSizePhrase) {
  // The last entry has the other kind of brackets and is a placeholder in its own right, separate
  // from "[产品名称]".
  const std::set<std::string> allowed = {
      "[产品名称]", "[一句话卖点]", "[图标卖点1]", "[图标卖点2]", "[图标卖点3]", "[产品主色]",
      "[核心结果卖点]", "[系列标题]", "[选择引导文案]", "[功能利益1]", "[功能利益2]", "[功能利益3]",
      "[功能利益4]", "[推荐标题]", "[推荐说明]", "[结尾文案]", "[产品Slogan]", "[产品]",
      "【产品名称】",
  };
  // Gathers what really occurs, for the comparison after the loop.
  std::set<std::string> seen;
  // A match ends at the first closing bracket, so "[a][b]" counts as two placeholders and not one.
  // Built once, outside the loop over 66 texts.
  const Regex placeholder(R"(\[[^\]]*\]|【[^】]*】)");
  for (const auto& t : minimal_texts()) {
    SCOPED_TRACE(t.where);
    for (const auto& m : placeholder.find_all(t.text)) {
      EXPECT_TRUE(allowed.count(m.str())) << m.str();
      seen.insert(m.str());
    }
    // Print texts name the product by its token; standard texts by the picture.
    if (text::starts_with(t.where, "印花图模式")) EXPECT_TRUE(text::contains(t.text, "[产品]"));
    else EXPECT_TRUE(text::contains(t.text, "图片中的产品"));
  }
  // The loop shows that nothing outside the list occurs; equality also shows that each listed
  // placeholder is used somewhere. A placeholder dropped from the texts must leave the list too.
  EXPECT_EQ(seen, allowed);
  EXPECT_EQ(count_containing(minimal_texts(), COMMON_MINIMAL_SIZE_PHRASE), 6u);
  // The libraries have separate size phrases, so the one of the built-in library must not turn up
  // here.
  EXPECT_EQ(count_containing(minimal_texts(), BUILTIN_SIZE_PHRASE), 0u);
}

TEST(PromptLibraries, MarketplaceWordingByStyle) {
  std::vector<LibraryText> all = builtin_texts();
  // The labels of both libraries have the style in second place, so the check below works on the
  // joined list.
  for (auto& t : minimal_texts()) all.push_back(t);
  for (const auto& t : all) {
    SCOPED_TRACE(t.where);
    EXPECT_FALSE(t.text.empty());
    // No text may begin or end with blanks or line breaks.
    EXPECT_EQ(text::strip(t.text), t.text);
    // The slashes make sure that the style part of the label is matched as a whole.
    const bool taobao = text::contains(t.where, "/淘宝风格/");
    if (!taobao) {
      EXPECT_TRUE(text::contains(t.text, "Amazon") || text::contains(t.text, "亚马逊"));
      continue;
    }
    // Taobao texts are the counterparts of the Amazon ones, so these words would be leftovers of
    // the other form.
    for (auto word : {"Amazon", "亚马逊", "EBC", "英文"}) EXPECT_FALSE(text::contains(t.text, word)) << word;
    {
      EXPECT_TRUE(text::contains(t.text, "淘宝") || text::contains(t.text, "高端电商产品"));
      // "生成 Amazon A+ 轮播图" has blanks around the name, while its counterpart is "生成淘宝轮播图". A blank
      // next to the name would be left over from a plain word swap.
      EXPECT_FALSE(text::contains(t.text, " 淘宝") || text::contains(t.text, "淘宝 "));
    }
  }
}

TEST(PromptLibraries, CarouselPromptsAreDistinct) {
  // Each library is checked on its own; a text that occurs in both would not fail.
  for (const auto& texts : {builtin_texts(), minimal_texts()}) {
    std::set<std::string> unique;
    for (const auto& t : texts) unique.insert(t.text);
    // The set drops repeats, so 44 and 66 texts must leave 44 and 66 entries.
    EXPECT_EQ(unique.size(), texts.size());
  }
}

}  // namespace
}  // namespace kestrune
