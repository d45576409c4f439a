// Filling the page for the playbook the workspace has opened, and the order
// of the left column's sections for its entrance.
#include "workspace/task_page/task_page_parts.h"

#include "catalog/entry_catalog.h"
#include "catalog/prompt_store.h"

namespace kestrune::workspace {

using State = TaskPage::State;

// The steps after the entrance is found again, in their order; each reads
// what the step before it left.
void State::populate_img2img_task(const TaskFillPlan& plan) {
  ui::VariableStore& vars = host.variables();
  if (popup) popup->hide();
  tk.eval({at("task_title"), "configure", "-text", plan.title});
  tk.eval({at("task_style_heading"), "configure", "-text", plan.style_heading});
  style_cards->reset_selection();
  vars.set(TASK_PROMPT_COUNT_VAR, std::to_string(plan.prompt_count));
  vars.set(TASK_STATUS_VAR, plan.status);
  style_cards->rebuild(plan.styles.size());

  // Must come before the show and hide calls below. Giving a section its row with grid configure
  // also puts it back on screen, so a style row hidden earlier would reappear if the order were
  // applied last.
  apply_task_section_order(plan.entrance_id);
  // Each fill starts without the usage box; grid remove keeps its cell options, so a plain grid
  // call can bring it back.
  tk.eval({"grid", "remove", at("task_reference_usage_box")});
  tk.eval({at("task_reference_title_label"), "configure", "-text", plan.reference_title});
  tk.eval({at("task_reference_hint_label"), "configure", "-text", plan.reference_hint});
  tk.eval({"grid", at("task_reference_hint_label")});
  // The document panel and the reference panel share row 1 of the left column, so a plan that
  // showed both would lay one over the other.
  shown("custom_name_document_panel", plan.document_panel_shown);
  tk.eval({at("task_input_title_label"), "configure", "-text", plan.input_title});
  tk.eval({at("task_input_hint_label"), "configure", "-text", plan.input_hint});
  tk.eval({at("task_output_hint_label"), "configure", "-text", plan.output_hint});
  shown("task_reference_folder_panel", plan.reference_panel_shown);
  shown("task_style_prompt_row", plan.style_row_shown);

  auto catalog = host.entrance_catalog();
  const std::vector<std::string> saved =
      catalog::saved_prompts_for_current(catalog->paths().saved_prompts_file, plan.page, *catalog->tables());
  custom_prompt_cache = saved;
  set_prompt_boxes(saved);

  // Written after the prompt count and the status, so a default for the same variable wins.
  for (const VariableWrite& write : plan.defaults) vars.set(write.name, write.value);
  for (const char* box : {"task_art_style_box", "task_artist_style_box", "task_pattern_layout_box",
                          "task_ornament_pattern_box", "task_similarity_box"})
    tk.eval({at(box), "configure", "-state", std::string(plan.art_boxes_state)});
  tk.eval({at("task_builtin_prompt_mode_box"), "configure", "-state", std::string(plan.prompt_mode_box_state)});
  tk.eval({at("task_product_name_entry"), "configure", "-state", std::string(plan.product_name_state)});

  // Queued, not run here, so the cards are laid out once the rows and labels of this fill are in
  // place.
  host.timers().after_idle(callback([](State& st) { st.layout_task_style_cards(std::nullopt); }));
  update_custom_prompt_state();
  update_one_click_prompt_mode_state();
  update_task_reference_mode_state();
  update_task_prompt_summary();
  params->request_layout_when_idle();
  schedule_task_preview();
}

// Rows follow on from FIRST_SECTION_ROW without gaps: the third section of the list gets
// FIRST_SECTION_ROW + 2. Only the row is passed, so a section keeps its other grid options.
void State::apply_task_section_order(std::string_view category_key) {
  const auto order = task_section_order(category_key);
  for (size_t i = 0; i < order.size(); ++i)
    tk.eval({"grid", "configure", section_path(order[i]), "-row", FIRST_SECTION_ROW + static_cast<int>(i)});
}

// There is no default label, so a compiler that checks switches can point out a new section. The
// preview box also serves as the answer for a value outside the enumeration.
const std::string& State::section_path(TaskSection section) {
  switch (section) {
    case TaskSection::style_prompt_row: return at("task_style_prompt_row");
    case TaskSection::params_panel: return at("task_params_panel");
    case TaskSection::actions_row: return at("task_actions_row");
    case TaskSection::preview_box: break;
  }
  return at("task_preview_box");
}

// Relies on the widget having been gridded once with its options: grid remove remembers them, and
// the plain grid call restores the same cell. With grid forget they would be lost.
void State::shown(std::string_view attribute, bool show) {
  if (show) {
    tk.eval({"grid", at(attribute)});
  } else {
    tk.eval({"grid", "remove", at(attribute)});
  }
}

}  // namespace kestrune::workspace
