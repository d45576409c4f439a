#pragma once
// The prompt vocabulary of the main window: the built-in prompt libraries, the
// default manual prompts, the output languages with their rule texts, the style
// parameter lists, the layout frameworks, the common generation rule and the
// entrances that load the built-in product rules. All fixed at build time.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/text_map.h"

namespace kestrune {

// ---- Prompt counts, sources and defaults ------------------------------------

inline constexpr int MAX_PROMPTS = 10;

inline constexpr std::string_view PROMPT_SOURCE_ONE_CLICK = "一键出图";
inline constexpr std::string_view PROMPT_SOURCE_MANUAL = "手动10条提示词";
inline constexpr std::string_view PROMPT_SOURCE_REFERENCE_IMAGE = "参考图出图";
inline constexpr std::string_view DEFAULT_PROMPT_SOURCE_MODE = PROMPT_SOURCE_ONE_CLICK;

// The standard product mode has two names: the one the settings show and the
// one the libraries are keyed by; readers treat both as the same mode.
inline constexpr std::string_view STANDARD_PRODUCT_MODE = "标准商品模式";
inline constexpr std::string_view STANDARD_PRODUCT_MODE_KEY = "标品产品模式";
inline constexpr std::string_view PRINT_PATTERN_MODE = "印花图模式";
inline constexpr std::string_view DEFAULT_BUILTIN_GENERATION_MODE = STANDARD_PRODUCT_MODE;

inline constexpr std::string_view AMAZON_STYLE = "亚马逊风格";
inline constexpr std::string_view TAOBAO_STYLE = "淘宝风格";
inline constexpr std::string_view DEFAULT_BUILTIN_STYLE = AMAZON_STYLE;

// Prompt kinds: the display name the user picks and the library key behind it.
inline constexpr std::string_view SINGLE_PAGE_PROMPT_KIND_KEY = "单参考图单条提示词";
inline constexpr std::string_view CAROUSEL_PROMPT_KIND_KEY = "单参考图多条提示词";
inline constexpr std::string_view DEFAULT_BUILTIN_PROMPT_KIND = "轮播图提示词";

inline constexpr std::array<TextPair, 2> BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY = {{
    {"Amazon A+ 提示词", SINGLE_PAGE_PROMPT_KIND_KEY},
    {"轮播图提示词", CAROUSEL_PROMPT_KIND_KEY},
}};

template <std::size_t N>
constexpr std::array<TextPair, N> swapped_pairs(const std::array<TextPair, N>& pairs) {
  std::array<TextPair, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = {pairs[i].second, pairs[i].first};
  return out;
}

inline constexpr std::array<TextPair, 2> BUILTIN_PROMPT_KIND_KEY_TO_DISPLAY =
    swapped_pairs(BUILTIN_PROMPT_KIND_DISPLAY_TO_KEY);

inline constexpr std::array<std::string_view, 4> DEFAULT_USER_PROMPTS = {
    "纯白背景主图：产品居中，干净高级，真实商业摄影风格，保留原始外观和颜色，不要文字。",
    "生活方式场景图：把产品放入自然真实的使用场景中，画面明亮、整洁、有质感。",
    "卖点展示图：突出产品核心优势，电商视觉风格，画面干净，不要品牌Logo和夸张文字。",
    "细节特写图：突出材质、纹理、边缘和做工，清晰精致。",
};

// ---- Prompt libraries ---------------------------------------------------------

// What one library key holds: a whole-page prompt, or the carousel list of ten.
using PromptLibraryValue = std::variant<std::string, std::vector<std::string>>;

// generation mode -> style -> prompt kind key
using BuiltinPromptLibrary = TextMap<TextMap<TextMap<PromptLibraryValue>>>;
// generation mode -> style -> reference count -> "single" / "multi"
using CommonMinimalPromptLibrary = TextMap<TextMap<TextMap<TextMap<PromptLibraryValue>>>>;

const BuiltinPromptLibrary& builtin_prompt_library();               // BUILTIN_PROMPT_LIBRARY
const CommonMinimalPromptLibrary& common_minimal_prompt_library();  // COMMON_MINIMAL_PROMPT_LIBRARY

inline constexpr std::string_view SINGLE_REFERENCE_KEY = "单参考图";
inline constexpr std::string_view MULTI_REFERENCE_KEY = "多参考图";
inline constexpr std::string_view COMMON_MINIMAL_SINGLE_KEY = "single";
inline constexpr std::string_view COMMON_MINIMAL_MULTI_KEY = "multi";

// Tokens inside the library texts that the prompt assembly replaces: the
// product name, and the fixed size phrase (by its product-size rule).
inline constexpr std::string_view PRODUCT_TOKEN = "[产品]";
inline constexpr std::string_view PRODUCT_NAME_TOKEN = "[产品名称]";
inline constexpr std::string_view PRODUCT_NAME_TOKEN_CJK = "【产品名称】";
inline constexpr std::string_view BUILTIN_SIZE_PHRASE = "尺寸大小如果用户有输入，按用户输入的，如果没有则选择市场常规尺寸";
inline constexpr std::string_view COMMON_MINIMAL_SIZE_PHRASE =
    "尺寸大小如果用户有输入，按用户输入；如果没有输入，则选择市场常规尺寸，必须准确。";

// ---- Output languages -----------------------------------------------------------

inline constexpr std::array<std::string_view, 12> OUTPUT_LANGUAGE_OPTIONS = {
    "English", "中文", "日本語", "Deutsch", "Français", "Español",
    "Italiano", "한국어", "العربية", "Português", "Nederlands", "Русский",
};
inline constexpr std::string_view DEFAULT_OUTPUT_LANGUAGE = "English";

struct OutputLanguageMeta {
  std::string display;          // how the language is named to the user
  std::string generic_product;  // the word for "product" when no product name is given
  std::string rule;             // appended to a prompt to fix the language of visible text
};

const TextMap<OutputLanguageMeta>& output_language_meta();  // OUTPUT_LANGUAGE_META

// ---- Style parameter lists ------------------------------------------------------

inline constexpr std::string_view STYLE_OPTION_NONE = "无";

inline constexpr std::array<std::string_view, 50> ART_STYLE_OPTIONS = {
    "无", "现代水彩", "古典油画", "油画厚涂", "印象派", "后印象派", "表现主义", "野兽派", "超现实主义",
    "抽象艺术", "波普艺术", "新艺术运动", "装饰艺术", "现代极简", "现代商业插画", "扁平插画", "卡通插画",
    "漫画风格", "手绘涂鸦", "铅笔素描", "钢笔线描", "粉彩蜡笔", "版画艺术", "复古海报", "复古广告",
    "复古做旧", "民俗艺术", "波西米亚", "乡村农舍", "北欧风格", "地中海风格", "哥特艺术", "蒸汽朋克",
    "赛博朋克", "迷幻艺术", "拼贴艺术", "纸艺剪贴", "刺绣布艺", "彩色玻璃", "马赛克艺术", "植物图鉴",
    "动物图鉴", "童话插画", "儿童绘本", "东方国潮", "日本浮世绘", "欧美节日插画", "文字排版艺术", "写实主义",
    "半写实手绘",
};

inline constexpr std::array<std::string_view, 21> ARTIST_STYLE_OPTIONS = {
    "无",         "梵高风格",   "莫奈风格",   "雷诺阿风格", "塞尚风格",   "高更风格",   "修拉风格",
    "克里姆特风格", "穆夏风格",   "马蒂斯风格", "康定斯基风格", "蒙克风格",   "克利风格",   "卢梭风格",
    "莫里斯风格", "洛克威尔风格", "派黎施风格", "拉克姆风格", "比利宾风格", "北斋风格",   "广重风格",
};

inline constexpr std::array<std::string_view, 21> PATTERN_LAYOUT_OPTIONS = {
    "无",       "满版平铺", "随机散点", "规则散点", "半落重复", "砖块重复", "镜像重复",
    "旋转重复", "四方连续", "条纹排列", "菱形排列", "曲线藤蔓", "对称花纹", "中心花型",
    "四角花型", "边框花型", "上下边饰", "渐变密度", "大小混排", "单一大图", "定位印花",
};

inline constexpr std::array<std::string_view, 23> ORNAMENT_PATTERN_OPTIONS = {
    "无",       "曼陀罗",   "佩斯利",   "大马士革", "阿拉伯纹", "摩洛哥纹", "波西米亚", "民族图腾",
    "印度花纹", "民俗花卉", "几何纹样", "花砖纹样", "万花筒",   "卷草纹样", "巴洛克",   "洛可可",
    "新艺术纹", "装饰艺术", "凯尔特结", "中式传统", "日式和纹", "植物纹样", "天体纹样",
};

// ---- Layout frameworks ----------------------------------------------------------

inline constexpr std::string_view COMMON_MINIMAL_FRAMEWORK = "常用极简风格";
inline constexpr std::string_view DEFAULT_FRAMEWORK = "品牌封面横幅";

inline constexpr std::array<TextPair, 11> FRAMEWORK_INSTRUCTIONS = {{
    {COMMON_MINIMAL_FRAMEWORK,
     "采用高级极简商业设计风格。整体以留白、清晰层级、少量高质量信息展示为核心。根据产品类型自动选择适合的极简版式"
     "：主视觉突出产品主体，辅助区域展示核心卖点、使用场景、材质特点和品牌信息。避免复杂装饰、过度元素堆叠和低质量"
     "拼贴。使用统一字体、统一色彩体系、精简英文或中文文案，整体视觉接近高端品牌官网、电商旗舰店和专业产品详情页。"
     "适用于标准商品模式和印花图模式，可根据产品自动匹配简洁封面、卖点卡片、场景展示、尺寸说明、功能介绍等结构。"},
    {DEFAULT_FRAMEWORK, ""},
    {"中心主视觉辐射",
     "以一个大面积主视觉为核心，围绕产品向四周辐射卖点、场景、尺寸和信任信息。视觉集中、层级清楚，适合突出单个核心产"
     "品或单个主印花。产品风格、场景气质和颜色搭配由参考图中的产品或印花本身决定。"},
    {"上下递进叙事",
     "以从上到下的浏览顺序讲清产品，从品牌吸引、产品展示、功能说明、场景体验到购买信任逐层递进。适合长图详情页和需要"
     "分阶段说明的产品。"},
    {"左右分栏对照",
     "将画面分成左右两个主要信息区，一侧强调产品视觉或人物场景，另一侧承载卖点、尺寸、步骤或场景解释。适合信息清楚、"
     "对比感强的详情页。"},
    {"多卡片信息矩阵",
     "将产品信息拆成多个卡片模块，以统一圆角卡片、图片框和说明区组成矩阵。适合功能点多、场景多、需要清楚分类展示的产"
     "品。"},
    {"杂志目录式分层",
     "采用杂志页面和目录页的组织方式，用大标题、编号、小标题、栏目线和分层图文营造高级编辑感。适合强调品牌感和设计感"
     "的详情页。"},
    {"生活相册拼贴",
     "用相册、照片卡片、叠放图片和手写感引语组织版面，强调真实使用场景和生活氛围。适合生活方式感较强的产品或印花。"},
    {"流程步骤引导",
     "用步骤、箭头、时间线和流程节点组织内容，引导用户理解使用方法、适用场景或购买理由。适合需要说明使用过程的产品。"},
    {"尺寸参数强化",
     "把尺寸、比例、规格、适用范围和摆放关系作为核心信息，用标注线、参数卡、比例图和场景参照强化产品信息。适合需要明"
     "确规格的产品。"},
    {"对比评测说明",
     "通过左右对比、前后对比、多场景对比或卖点评测，突出产品优势和使用价值。适合需要建立信任和解释差异的详情页。"},
}};

// The menu lists the frameworks in the order of their instructions.
inline constexpr std::array<std::string_view, 11> FRAMEWORK_OPTIONS = [] {
  std::array<std::string_view, 11> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = FRAMEWORK_INSTRUCTIONS[i].first;
  return out;
}();

// Every framework but the minimal one names itself; the minimal one is still
// valid because it has an instruction.
inline constexpr std::array<TextPair, 10> FRAMEWORK_NAME_ALIASES = [] {
  std::array<TextPair, 10> out{};
  std::size_t n = 0;
  for (const auto& [name, instruction] : FRAMEWORK_INSTRUCTIONS)
    if (name != COMMON_MINIMAL_FRAMEWORK) out[n++] = {name, name};
  return out;
}();

// ---- Common rule and built-in product rule entrances -------------------------------

inline constexpr std::string_view CUSTOM_PROMPT_COMMON_RULES =
    "通用生成规范：严格以用户提示词和参考图为准。不得擅自添加用户未要求、且参考图中不存在的人物、动物、花朵、植物、文字"
    "、数字、Logo、边框、画框、装饰物、商品、场景或背景元素；不得自动套用人像、花卉、节日、电商详情页、产品摄影或样机模"
    "板。用户未要求人物时禁止生成人物，原图没有文字时禁止新增文字。需要满版或无留白时，只能通过合理放大、裁切、延伸、重"
    "排或补全参考图已有内容实现，不得使用新元素填补空白。不得把多张参考图融合成一个主体。除非用户明确要求，否则不得改变"
    "产品类型、主体类别和用途。用户提示词与本规范冲突时，以用户明确提出的具体要求为准。";
// The entrance catalogue fills the same text in under its own name.
inline constexpr std::string_view DEFAULT_CUSTOM_COMMON_RULE = CUSTOM_PROMPT_COMMON_RULES;

inline constexpr std::array<std::string_view, 4> BUILTIN_PRODUCT_RULE_ENTRIES = {
    "AI一键生成详情图",
    "POD产品一键套图",
    "AI一键套图",
    "标品一键生成详情图",
};

}  // namespace kestrune
