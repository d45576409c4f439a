/*
 * Decides which typed parameters an entrance takes, then merges them into a prompt. The scope text
 * returned by the first function is what the second one expects; with any other scope the prompt
 * passes through untouched.
 */
#include "catalog/workflow_parameters.h"

#include <array>
#include <utility>
#include <vector>

#include "core/text.h"

namespace kestrune::catalog {

namespace {

constexpr std::string_view TRANSFER_PIPELINE = "transfer_pipeline";
constexpr std::string_view VT_CATEGORY_ID = "category_1a800529";
constexpr std::string_view BACKGROUND_SCENE = "背景场景";
constexpr std::string_view MODEL_GENDER = "模特性别";
constexpr std::string_view BLOCK_HEADER =
    "【本次用户指定生成参数】以下已填写参数优先于原提示词中的同类默认设定；未填写的项目仍遵循原提示词。";
constexpr std::string_view SCENE_RULE = "将指定背景场景用于本次生活场景画面；不把场景文字印在商品上，不改变商品本身。";
constexpr std::string_view GENDER_RULE =
    "画面出现模特、人物或手部时，按指定性别生成出镜者；替换原模板中的默认模特性别描述，商品与印花中的人物图案不因此改变。"
    "原提示词无需人物的画面不强行添加人物。";

// The entry and playbook names as one text without white space, case-folded,
// so that a marker may straddle the two and match in any case.
std::string folded_title(std::string_view entry_name, std::string_view playbook_name) {
  std::u32string kept;
  for (char32_t c : text::to_u32(std::string(entry_name) + std::string(playbook_name)))
    if (!text::is_space(c)) kept.push_back(c);
  return text::casefold(text::from_u32(kept));
}

}  // namespace

std::string parameter_scope(std::string_view category_key, std::string_view entry_name,
                            std::string_view playbook_name, std::string_view workflow) {
  const std::string title = folded_title(entry_name, playbook_name);
  const bool detail = text::contains(title, "详情");
  // Transfer is tested first, so a title holding "转印", "vt" and "详情" gets the transfer scope. A
  // matching key or workflow is enough alone, while a title marker also needs "详情".
  if (workflow == TRANSFER_PIPELINE || category_key == TRANSFER_PIPELINE || (text::contains(title, "转印") && detail))
    return std::string(SCOPE_TRANSFER_DETAIL);
  if (category_key == VT_CATEGORY_ID || ((text::contains(title, "vt") || text::contains(title, "vinted")) && detail))
    return std::string(SCOPE_VT_DETAIL);
  return {};
}

std::string apply_entry_parameters(std::string_view prompt, std::string_view scope,
                                   std::string_view background_scene, std::string_view model_gender) {
  if (scope != SCOPE_VT_DETAIL && scope != SCOPE_TRANSFER_DETAIL) return std::string(prompt);
  // Outside the VT scope a typed scene is dropped here, so its placeholders stay in the prompt and
  // no scene line is added.
  const std::string scene = scope == SCOPE_VT_DETAIL ? text::strip(background_scene) : std::string();
  const std::string gender = text::strip(model_gender);
  // Values of white space alone count as unfilled. Returning before any edit keeps the prompt's
  // own trailing white space too.
  if (scene.empty() && gender.empty()) return std::string(prompt);

  std::string out(prompt);
  std::vector<std::string> lines = {std::string(BLOCK_HEADER)};
  // Each filled value replaces its placeholders and adds one line to the block. With scene " 海边 ",
  // "在{{背景场景}}拍摄" becomes "在海边拍摄" and the line reads "背景场景：海边。"; a prompt without placeholders
  // still gets the line.
  for (const auto& [label, value] : {std::pair{BACKGROUND_SCENE, &scene}, std::pair{MODEL_GENDER, &gender}}) {
    if (value->empty()) continue;
    const std::string name(label);
    // Double braces first, so that none of them is left half replaced.
    for (const std::string& form : {"{{" + name + "}}", "{" + name + "}", "[" + name + "]", "【" + name + "】"})
      out = text::replace_all(out, form, *value);
    lines.push_back(name + "：" + *value + "。");
  }
  // The rules follow all the value lines, and each appears only with its own value.
  if (!scene.empty()) lines.emplace_back(SCENE_RULE);
  if (!gender.empty()) lines.emplace_back(GENDER_RULE);
  // Trimming the end first leaves exactly one blank line between prompt and block.
  return text::rstrip(out) + "\n\n" + text::join(lines, "\n");
}

}  // namespace kestrune::catalog
