#pragma once
// The text layer of the table-runner design: the prompt its AI transparent
// text layer is drawn from when a style gives none of its own.
#include <string_view>

namespace kestrune::tools::table_runner {

inline constexpr std::string_view RUNNER_TEXT_PROMPT_DEFAULT =
    "分析上传成品的主题、绘画风格和中央底色，设计与图案协调的英文艺术字透明PNG图层。只输出文字，不输出任何背景、图案、色块或实物。"
    "根据画风自主设计字体组合、字形、粗细、交叠、错位、层级与装饰，避免普通默认印刷字体和机械模板。"
    "主填充色必须与中央背景有明显明暗反差，深底用明亮文字，浅底用深色文字，红底禁止暗红字；字体清晰厚实但不过度描边。"
    "文字完整放大，拼写正确，只包含指定文案，无额外文字；透明区域必须真正透明。";

}  // namespace kestrune::tools::table_runner
