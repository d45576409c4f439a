#pragma once
// The prompts of the custom-name order batch: the one prompt of a custom-name
// entrance, with a token where each order row's new name goes, and the
// built-in prompts of the two custom-name entrances.
#include <array>
#include <string>
#include <string_view>

namespace kestrune::tools::custom_name_batch {

// The tokens a name template may mark the new name with, in the order
// name_prompt replaces them.
inline constexpr std::array<std::string_view, 3> NAME_TOKENS = {"{{文字内容}}", "{{姓名}}", "{{name}}"};

// The prompt of both preset styles of the custom-name entrance.
inline constexpr std::string_view DEFAULT_PROMPT =
    "这是原图局部文字替换任务。只将原图中的姓名占位文字“Your Name”替换为：{{文字内容}}。\n"
    "新姓名必须逐字保持提供内容的拼写、大小写、空格和标点，不翻译、不改写。原有其他文字一律不改。\n"
    "只允许修改原姓名文字本身及其覆盖的极小范围；原姓名以外的全部区域视为锁定区域。直接保留原图内容，"
    "禁止重新绘制整幅画面，禁止重新设计、风格转换、优化、美化、高清重绘或补充元素。\n"
    "严格保持主体、人物或动物造型、五官、元素数量、轮廓、细节、颜色、渐变、纹理、线条、边框、背景、构图、"
    "位置、间距和比例。不得移动、增删、替换或重排任何其他内容，不得改变画幅、裁切范围和方向，"
    "不新增描边、阴影、光晕或材质效果。\n"
    "新姓名使用原姓名所在的位置、中心对齐方式、字体外观、字重、颜色、字距、行距、弧度和朝向；"
    "仅在长度不同、原区域无法容纳时，最小幅度调整字号以完整放入原文字区域，不移动其他内容。\n"
    "清除原姓名笔画后，只在原文字覆盖处恢复其原有背景，避免残字、重影和多余笔画。输出一张完成换名的图片，"
    "不输出对比图，不新增说明、水印、SKU或定制ID。\n"
    "最终核对：除了指定姓名已替换，其他图案和文字与原图保持完全一致。";

// The earlier prompt of the custom-name entrance; catalogues that still carry
// it are upgraded to DEFAULT_PROMPT once.
inline constexpr std::string_view LEGACY_PROMPT =
    "仅修改原图中的姓名占位文字 Your Name，将其替换为 {{文字内容}}。完整保留原图其他文字、图案、颜色、构图、"
    "画幅、背景和细节。沿用姓名原本的位置、字体风格、颜色与排版，只按新名字长度适当调整字号，确保完整清晰。"
    "不翻译、不改写姓名，不新增元素，只输出一张修改完成的图片。";

// The prompt of the preset style of the extract-and-rename entrance.
inline constexpr std::string_view EXTRACT_PROMPT =
    "准确提取参考商品图中的完整二维印花画芯，并在同一次生成中，将姓名占位文字 Your Name 或 Name 替换为 "
    "{{文字内容}}。姓名逐字保留大小写、空格和标点，不翻译、不改写。保留印花中其他文字、元素、构图、配色、"
    "字体风格及细节，不裂变不增删。去除商品本体、背景场景、透视、褶皱、绒毛、织物纹理、相框、厚度、投影、"
    "尺寸和水印，仅输出正面平整、清晰完整的印花原稿。保持画芯自然比例，满版无额外留白，不输出商品样机、"
    "对比图、SKU或定制ID。";

// The template trimmed. Throws kestrune::Error with the sentence for the user
// when it is empty or holds none of NAME_TOKENS.
std::string validate_template(std::string_view name_template);

// The prompt of one order row: the validated template with every name token
// replaced by `name` written as a JSON string literal (quotes included,
// non-ASCII text as it is). The tokens are replaced one after another over
// the whole text, so a token inside the name is replaced by a later step too.
std::string name_prompt(std::string_view name_template, std::string_view name);

}  // namespace kestrune::tools::custom_name_batch
