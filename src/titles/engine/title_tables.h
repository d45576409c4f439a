#pragma once
// The fixed tables and texts of the title writer: the photo types a run takes,
// the languages offered for the final title and the instructions sent to the
// vision model. They never change while the program runs; a title-model file
// can only replace the two marketplace instructions in the copy that
// load_builtin_title_prompts hands out.
#include <array>
#include <string_view>
#include <utility>

namespace kestrune::titles {

// Photo suffixes, lower case with the dot; a file qualifies when its suffix,
// lower-cased, is one of them. GIF is not taken.
inline constexpr std::array<std::string_view, 8> SUPPORTED_IMAGES = {
    ".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff", ".avif"};

// The final-title languages, in the order the page offers them.
inline constexpr std::array<std::string_view, 9> TITLE_LANGUAGES = {
    "English", "中文", "Deutsch", "Français", "Español", "Italiano", "Português", "日本語", "한국어"};

// Sent when a run's instruction is blank; the page also opens with it.
inline constexpr std::string_view DEFAULT_INSTRUCTION =
    "请准确分析产品图片，仅根据图片中真实可见的产品、图案、材质、颜色、形状和用途写标题。不要虚构品牌、授权、认证、尺寸、材质或图片中无法确认的信息；不要加入侵权品牌词。标题要自然、可搜索、符合所选平台规则。";

// The Amazon instruction: seven lines joined by line feeds.
inline constexpr std::string_view AMAZON_BUILTIN_INSTRUCTION =
    "你是做亚马逊帆布海报类目，根据图片的内容进行侵权检测，去掉美国商标网里面的品牌名。侵权风险要用中文，风险程度放最前面，风险程度分低中高，高风险的文字红色，中风险的文字黄色，低风险的文字绿色。生成产品标题亮点。\n"
    "按下面【】中的这种格式生成，要完整按照【】中的格式，不要关键词堆砌。要求：1、产品标题≤45字节；2、产品亮点125字节以内、正常大小写；3、Search Terms 250个字节以内、全小写、不要标题符号；4、完整的标题。\n"
    "【侵权风险说明未检索到同款版权登记作品与知名IP元素，AI生成火焰特效狼肖像，属于原创野性力量题材，TRO侵权风险较低。\n"
    "1、产品标题(37字符≤40) Fire Wolf Head Portrait Canvas Wall Art\n"
    "2、产品亮点(约117字符) Fiery Glowing Eye Artwork Living Room Man Cave Home Prints Bold Wild Animal Fantasy Power Themed Wall Decor\n"
    "3、Search Terms (约236字节≤240)\n"
    "4、fire wolf head wall art portrait painting fiery glowing eye decor bold wild animal fantasy artwork living room man cave home decoration power spirit poster burning wolf wildlife nature art print】";

inline constexpr std::string_view TEMU_BUILTIN_INSTRUCTION =
    "你是一名电商运营，请准确分析产品图片，仅根据图片中真实可见的产品、图案、材质、颜色、形状和用途写标题，区分图片内容侵权风险，侵权风险要用中文，风险程度放最前面，风险程度分低中高，高风险的文字红色，中风险的文字黄色，低风险的文字绿色。不要虚构品牌、授权、认证、尺寸、材质或图片中无法确认的信息；不要加入侵权品牌词，去掉美国商标网里面的品牌名。标题要自然、可搜索、符合所选平台规则。";

// The built-in marketplace instructions by marketplace name, in the order
// the page offers them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> BUILTIN_TITLE_PROMPTS = {{
    {"亚马逊", AMAZON_BUILTIN_INSTRUCTION},
    {"TEMU", TEMU_BUILTIN_INSTRUCTION},
}};

}  // namespace kestrune::titles
