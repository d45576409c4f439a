/*
 * Works out what the task page shows and allows for an entrance, as plain values for the caller to
 * apply. One path takes a snapshot of the page and catalogue and turns it into the prompt count,
 * its upper limit and whether it can be edited; another builds the whole fill plan when a page
 * opens. Small rules beside them settle reference counts, reference folder texts and section
 * order. Nothing is stored between calls, so the remembered carousel count must be handed in and
 * its returned value kept for the next call.
 */
#include "workspace/task_page/task_mode_rules.h"

#include <algorithm>

#include "catalog/task_styles.h"
#include "core/error.h"
#include "core/text.h"

namespace kestrune::workspace {

namespace {

constexpr std::string_view STYLE_TRANSFER_ID = "style_transfer";
constexpr std::string_view REFERENCE_RENDER_ID = "reference_render";
constexpr long long CUSTOM_ENTRY_MAX = 999;

long long as_count(size_t n) { return static_cast<long long>(n); }

}  // namespace

// The branches run from special to general and the first match returns. The full custom entrance
// must come before the index 0 test, or its first style would get the wide custom range instead of
// a limit set by its filled rows.
PromptCountOutcome one_click_prompt_mode(const PromptCountSnapshot& s) {
  PromptCountOutcome out;
  out.remembered = s.remembered;
  if (s.custom_name_batch) {
    out.count = 1;
    out.count_first = true;
    return out;
  }
  const bool one_click = catalog::is_one_click_entrance(s.category_key);
  const bool custom_full = s.category_key == catalog::CUSTOM_IMG2IMG_ID;
  const bool custom_entry = s.playbook_index == 0 || s.style_index == 0;
  const bool is_multi = s.prompt_kind == CAROUSEL_PROMPT_KIND;
  // The limit is at least 1 even with no filled rows, which also keeps the clamp's bounds in
  // order. With 4 filled rows, a carousel count of 7 becomes 4 and an unset one becomes 4; other
  // kinds get 1.
  if (custom_full) {
    const long long available = std::max(1LL, as_count(s.filled_rows));
    out.to = available;
    out.enabled = is_multi;
    out.count = is_multi ? std::clamp(s.count.value_or(available), 1LL, available) : 1;
    return out;
  }
  // Sets only the range and the enabled flag; no count is chosen here, unlike in the other
  // branches.
  if (custom_entry) {
    out.to = CUSTOM_ENTRY_MAX;
    out.enabled = true;
    return out;
  }
  // The count is reset to the full number of catalogue prompts, whatever was typed before.
  if (!one_click) {
    const long long available = std::max(1LL, as_count(s.style_prompts));
    out.to = available;
    out.enabled = true;
    out.count = available;
    return out;
  }
  // A style without catalogue prompts still gets a range of 10 here, where the branch above falls
  // to 1.
  const long long maximum = s.style_prompts > 0 ? as_count(s.style_prompts) : 10;
  out.to = maximum;
  out.enabled = is_multi;
  if (is_multi) {
    long long current = s.count.value_or(0);
    // A count of 1 or less, or unset, counts as left over from a single-image kind, so the
    // remembered one returns. With a maximum of 8, count 1 and remembered 5 give 5, while count 12
    // gives 8.
    if (current <= 1) current = std::min(maximum, std::max(1LL, s.remembered));
    current = std::max(1LL, std::min(maximum, current));
    out.remembered = current;
    out.count = current;
  } else {
    // A carousel count is kept as typed for when the kind comes back.
    if (s.count && *s.count > 1) out.remembered = *s.count;
    out.count = 1;
  }
  return out;
}

// The style index is passed on unclamped, because the count rule tests it for 0; only the style
// lookup below clamps it. If there are no styles or no catalogue entry, style_prompts keeps its
// default.
PromptCountSnapshot prompt_count_snapshot(const catalog::TaskPageState& state, const catalog::CatalogTables& tables,
                                          long long remembered) {
  PromptCountSnapshot s;
  s.custom_name_batch = catalog::is_custom_name_batch(state, tables);
  s.category_key = catalog::current_entrance(state, tables).id;
  s.playbook_index = state.current_playbook_index;
  s.style_index = catalog::selected_style(state);
  s.filled_rows = catalog::count_custom_prompts(state);
  s.prompt_kind = state.builtin_prompt_kind;
  s.count = state.prompt_count;
  s.remembered = remembered;
  const auto styles = catalog::task_style_definitions(state, tables);
  if (!styles.empty()) {
    const long long last = static_cast<long long>(styles.size()) - 1;
    const auto& style = styles[static_cast<size_t>(std::clamp(s.style_index, 0LL, last))];
    const auto found =
        tables.catalog_style_prompts.find({s.category_key, state.current_playbook_name, style.name});
    if (found != tables.catalog_style_prompts.end()) s.style_prompts = found->second.size();
  }
  return s;
}

// An unset count becomes 3, 1 becomes 2 and 12 becomes 9. Outside the multi-reference mode
// max_refs is ignored.
ReferenceModeOutcome task_reference_mode(std::string_view ref_mode, std::optional<long long> max_refs) {
  if (text::strip(ref_mode) != MULTI_REFERENCE_MODE) return {1, false};
  return {std::clamp(max_refs.value_or(3), 2LL, 9LL), true};
}

PrintTransferTexts print_transfer_texts(const WorkspaceNeighbours& neighbours) {
  return {neighbours.print_transfer_mode, neighbours.print_transfer_default_prompt};
}

// Usage is compared exactly, without trimming. An unset prompt_rows means the rows stay as they
// are.
ReferenceUsageOutcome reference_usage(std::string_view usage, size_t filled_rows, const PrintTransferTexts& transfer) {
  if (usage != transfer.mode)
    return {"▰  选择参考图文件夹（可选）", "留空时不上传参考图；选择后固定使用文件夹内第一张图片", std::nullopt};
  ReferenceUsageOutcome out{"▰  产品底图文件夹（必选，只放1张底图）",
                            "素材放在图片文件夹；这里放固定产品底图，每次只套用1张素材", std::nullopt};
  // Rows the user filled are never replaced.
  if (filled_rows == 0) out.prompt_rows = std::vector<std::string>{transfer.default_prompt};
  return out;
}

std::array<TaskSection, 4> task_section_order(std::string_view category_key) {
  using enum TaskSection;
  if (category_key == STYLE_TRANSFER_ID) return {params_panel, actions_row, style_prompt_row, preview_box};
  return {style_prompt_row, params_panel, actions_row, preview_box};
}

// Later steps use the id of the row actually found, not the id asked for, so texts, sections and
// task key agree with each other. Throws when the table is empty, since a row is indexed right
// after.
TaskFillPlan task_fill_plan(const catalog::CatalogTables& tables, std::string_view entrance_id,
                            long long playbook_index, const std::string& playbook_name,
                            const std::string& builtin_prompt_kind) {
  if (tables.img2img_methods.empty()) throw Error("入口列表为空，无法打开任务页。");
  TaskFillPlan plan;
  plan.category_index = entrance_row_after_reload(tables, std::string(entrance_id));
  const catalog::EntranceRow& row = tables.img2img_methods[plan.category_index];
  plan.entrance_id = row.id;
  plan.title = playbook_name;
  plan.style_heading = "✿  选择" + playbook_name + "风格";

  // The catalogue functions below read a page state, so this one must be filled before they are
  // called.
  catalog::TaskPageState& page = plan.page;
  page.current_img2img_category = static_cast<long long>(plan.category_index);
  page.current_playbook_index = playbook_index;
  page.current_playbook_name = playbook_name;
  page.task_style = 0;
  page.prompt_count = plan.prompt_count;
  page.builtin_prompt_kind = builtin_prompt_kind;

  plan.styles = catalog::task_style_definitions(page, tables);
  plan.sections = task_section_order(row.id);

  const bool transfer = tables.catalog_transfer_category_ids.contains(row.id);
  if (transfer) {
    plan.reference_title = "▰  参考图文件夹（正面.jpg、背面.jpg、左侧.jpg、右侧.jpg）";
    plan.reference_hint = "文件名也可以是1、2、3、4，按顺序对应正面、背面、左侧、右侧；仅1、2也可以。";
  } else if (row.id == REFERENCE_RENDER_ID) {
    plan.reference_title = "▰  参考图文件夹（按编号逐张套图）";
    plan.reference_hint = "每张生产图依次搭配全部参考图；一条提示词可用于整组";
  } else {
    plan.reference_title = "▰  选择参考图文件夹（可选）";
    plan.reference_hint = "留空时不上传参考图；选择后固定使用文件夹内第一张图片";
  }

  const bool custom_name_batch = catalog::is_custom_name_batch(page, tables);
  plan.folder_roles = entrance_folder_roles(row.id, custom_name_batch, transfer);
  // Newlines keep the three parts apart, so index 1 with name "2x" and index 12 with name "x" give
  // different keys.
  plan.task_key = row.id + '\n' + std::to_string(playbook_index) + '\n' + playbook_name;
  if (custom_name_batch) {
    plan.document_panel_shown = true;
    if (catalog::is_extract_name_batch(page, tables)) {
      plan.input_title = "▰  SKU 图片搜索文件夹（可选）";
      plan.input_hint = "填写后按SKU匹配；留空使用定制文档内商品图";
    } else {
      plan.input_title = "▰  SKU 图片搜索文件夹";
      plan.input_hint = "递归搜索子文件夹，图片文件名必须等于SKU货号";
    }
    plan.output_hint = "桌面日期目录：按存储方式保存结果及对应SKU核对图";
  } else {
    plan.input_title = "▰  选择图片文件夹";
    plan.input_hint = "选择需要处理的原始图片文件夹";
    plan.output_hint = "选择生成结果的保存文件夹";
  }

  // Decided separately from the reference texts above, which are filled in even when the panel
  // stays hidden.
  plan.reference_panel_shown = tables.optional_reference_category_keys.contains(row.id);
  plan.style_row_shown = playbook_index != 0;

  const bool one_click = catalog::is_one_click_entrance(row.id);
  const bool custom_full = row.id == catalog::CUSTOM_IMG2IMG_ID;
  // The art settings are set to "无" here because their boxes are disabled below, so an earlier
  // choice could not be cleared by hand.
  if (one_click) {
    plan.defaults.push_back({STORAGE_MODE_VAR, "单独文件夹"});
    for (std::string_view name : ART_SETTING_VARS) plan.defaults.push_back({name, "无"});
  }
  plan.art_boxes_state = one_click ? STATE_DISABLED : STATE_READONLY;
  plan.prompt_mode_box_state = one_click || custom_full ? STATE_READONLY : STATE_DISABLED;
  plan.product_name_state = one_click || custom_full ? STATE_NORMAL : STATE_DISABLED;
  return plan;
}

}  // namespace kestrune::workspace
