/*
 * Appends a run's composition, style, similarity and background settings to its prompt as Chinese
 * instruction lines. Runs that take no such lines return early with the stripped prompt. The
 * others read their settings with defaults, gather one line for each setting that applies, in a
 * fixed order, and join them below the prompt. Nothing is kept between calls.
 */
#include "generation/prompts/prompt_params.h"

#include <array>
#include <vector>

#include "core/prompt_library.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/prompts/prompt_assembly.h"
#include "imaging/image_bytes_format.h"

namespace kestrune {

namespace {

constexpr std::string_view WORK_MODE_TEXT_TO_IMAGE = "文生图";
constexpr std::string_view WORK_MODE_IMAGE_TO_IMAGE = "图生图";

// Keyed by the value of the similarity setting; the second text of a pair goes into the prompt
// word for word.
constexpr std::array<TextPair, 3> SIMILARITY_RULES = {{
    {"高", "相似度：高。生成结果应与参考图保持较高相似度，重点保留主体识别、核心元素、主要构图和视觉特征，仅按用户要求进行变化。"},
    {"中", "相似度：中。保留参考图的主体识别和主要视觉关系，同时允许对造型、构图和细节进行适度变化。"},
    {"低", "相似度：低。只保留参考图的主题方向和必要识别特征，允许对造型、构图、配色和细节进行明显重构。"},
}};

constexpr std::string_view TRANSPARENT_BACKGROUND_LINE =
    "透明底强制规则：主体以外区域必须为真实透明 Alpha 通道，不得使用白色、灰色、黑色或棋盘格模拟透明背景。";

// A single-reference image edit keeps the prompt as written unless something
// beyond the one photo takes part.
bool image_edit_takes_parameters(const ojson& settings) {
  // One of the four conditions is enough. ref_mode falls back to the single reference, so settings
  // that leave it out do not count as a multi-reference edit.
  return should_load_builtin_product_rules(settings_text(settings, "prompt_rule_entry")) ||
         settings_flag(settings, "optional_reference_enabled") ||
         !settings_text(settings, "tertiary_style_reference").empty() ||
         settings_text(settings, "ref_mode", SINGLE_REFERENCE_KEY) == MULTI_REFERENCE_KEY;
}

std::string templated_line(std::string_view before, std::string_view value, std::string_view after) {
  std::string line(before);
  line += value;
  line += after;
  return line;
}

}  // namespace

std::string apply_generation_parameter_instructions(std::string_view text, const ojson& settings) {
  // Tested before the work mode is read, so print transfer leaves the prompt without lines in each
  // mode.
  if (settings_flag(settings, "print_transfer")) return text::strip(text);
  const std::string work_mode = settings_text(settings, "work_mode");
  if (work_mode == WORK_MODE_TEXT_TO_IMAGE) return text::strip(text);
  // A work mode that is neither of the two named here goes on to the lines below.
  if (work_mode == WORK_MODE_IMAGE_TO_IMAGE && !image_edit_takes_parameters(settings)) return text::strip(text);

  const std::string image_ratio = settings_text(settings, "image_ratio");
  const std::string background = settings_text(settings, "background", "正常");
  // A missing style takes the first entry of its option table; that this adds no line rests on
  // that entry being STYLE_OPTION_NONE.
  const std::string art_style = settings_text(settings, "art_style", ART_STYLE_OPTIONS.front());
  const std::string artist_style = settings_text(settings, "artist_style", ARTIST_STYLE_OPTIONS.front());
  const std::string pattern_layout = settings_text(settings, "pattern_layout", STYLE_OPTION_NONE);
  const std::string ornament_pattern = settings_text(settings, "ornament_pattern", STYLE_OPTION_NONE);
  const std::string similarity = settings_text(settings, "similarity", STYLE_OPTION_NONE);

  std::vector<std::string> lines;
  // The ratio has no "none" option: an empty text is what leaves its line out.
  if (!image_ratio.empty()) {
    lines.push_back(templated_line("输出构图：使用", image_ratio, "，主体完整，不得因画布比例被错误裁断。"));
  }
  if (art_style != STYLE_OPTION_NONE) {
    lines.push_back(templated_line("艺术风格：严格采用“", art_style, "”的视觉语言、材质、色彩与表现方式。"));
  }
  if (artist_style != STYLE_OPTION_NONE) {
    lines.push_back(
        templated_line("艺术家风格：采用“", artist_style, "”所代表的创作特征，但不要在画面中出现艺术家姓名或签名。"));
  }
  if (pattern_layout != STYLE_OPTION_NONE) {
    lines.push_back(templated_line("图案排列：画面元素严格采用“", pattern_layout, "”的组织和重复方式。"));
  }
  if (ornament_pattern != STYLE_OPTION_NONE) {
    lines.push_back(
        templated_line("装饰纹样：在不改变主体识别的前提下，采用“", ornament_pattern, "”纹样语言进行装饰。"));
  }
  // A level without an entry in the table adds nothing.
  if (auto rule = find_text_pair(SIMILARITY_RULES, similarity)) lines.emplace_back(*rule);
  if (normalize_image_background(background) == BACKGROUND_TRANSPARENT) lines.emplace_back(TRANSPARENT_BACKGROUND_LINE);

  if (lines.empty()) return text::strip(text);
  // With one line L, the text " cat \n" becomes " cat\n\nL": only the end is trimmed here.
  return text::rstrip(text) + "\n\n" + text::join(lines, "\n");
}

}  // namespace kestrune
