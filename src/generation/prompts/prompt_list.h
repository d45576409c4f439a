#pragma once
// The base prompts of a run, resolved from its settings, and the two small
// forms of the user's ten manual prompts.
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace kestrune {

// The prompt of a base-photo print transfer run whose main prompt box is blank.
inline constexpr std::string_view PRINT_TRANSFER_DEFAULT_PROMPT =
    "将当前素材图片上的原有印花，准确套用到固定产品底图的可印刷表面。保持印花内容，不重新设计；保持底图产品、拍摄角度、背景和标注不变。";

// Put in front of a reference prompt, each followed by two line feeds, when the
// first image is a style reference or the user's optional reference.
inline constexpr std::string_view STYLE_REFERENCE_ROLE_RULE =
    "图片角色规则：第1张图片只作为艺术风格、绘制方法、线条语言、配色方式和材质表现的参考；第2张及后续图片是本次必须处理的目标原图"
    "。不得把第1张图片中的人物、动物、商品、文字、图案或构图复制到结果中。最终内容必须来自目标原图，只转换用户提示词要求的艺术表"
    "现方式。\n\n";
inline constexpr std::string_view OPTIONAL_REFERENCE_ROLE_RULE =
    "参考图使用规则：第1张图片是用户选择的功能参考图；第2张及后续图片是本次必须处理的目标原图。第1张图片只用于参考用户提示词明确"
    "要求的构图、风格、姿态、服装、场景、材质或其他特征。必须以目标原图中的主体为主要处理对象，不得用第1张图片的主体替代目标主体，"
    "不得忽略目标原图。\n\n";

// The run's ordered base prompts from exactly one source, tried in this order:
// the print transfer (`print_transfer` set), the reference prompt
// (`prompt_source_mode` "参考图出图"), the common minimal library (framework
// "常用极简风格", not the manual source), the manual prompts ("手动10条提示词")
// and the built-in library. Holds no empty text; may be empty (a blank
// reference text, no manual prompt, no template). Throws kestrune::Error when a
// `builtin_prompt_count` that must be read is no whole number, or when
// `user_prompts` holds something other than texts on the manual source.
std::vector<std::string> resolve_prompts_from_settings(const ojson& settings);

// The trimmed items that are not empty, in order.
std::vector<std::string> active_prompts(const std::vector<std::string>& items);
// Every item trimmed (empty ones kept), padded with empty texts to MAX_PROMPTS.
std::vector<std::string> normalize_prompt_list(const std::vector<std::string>& items);

}  // namespace kestrune
