/*
 * Passes the task page's public calls on to one shared State and fills the form for an opened
 * playbook. The constructor makes the State, links it to itself and then builds the widgets; the
 * destructor stops what could still call back into the page. Filling works from a ready
 * TaskFillPlan: it writes texts, selection and visibility, then the saved prompts and the variable
 * defaults, and last runs the updates that depend on them. The section helpers at the end place,
 * show and hide the form's parts through Tk's grid.
 */
#include "workspace/task_page/task_page.h"

#include <stdexcept>

#include "workspace/task_page/task_page_parts.h"
#include "workspace/task_page/task_prompt_rows_rules.h"
#include "catalog/entry_catalog.h"
#include "catalog/prompt_store.h"

namespace kestrune::workspace {

TaskPage::TaskPage(WorkspaceApp& host, const std::string& page, TaskPageHooks hooks)
    : state_(std::make_shared<State>(State{.host = host, .tk = host.tk(), .hooks = std::move(hooks)})) {
  // self is a weak link to the State's own shared_ptr, so it can be set only once that pointer
  // exists. Handlers such as the preview grid's lock it first and do nothing when the page has
  // gone.
  state_->self = state_;
  state_->opener->host = &host;
  // Runs last, so whatever the build creates finds self and the opener's host already set.
  state_->build(page);
}

TaskPage::~TaskPage() {
  state_->opener->close();
  // Prompt pop-up: an open one goes with the page.
  try {
    // A destructor must not let an exception out, or the program ends. A Tcl error from closing
    // the pop-up is dropped so that the steps below still run.
    hide_prompt_popup();
  } catch (const ui::TclError&) {
  }
  state_->params.reset();
  // The variable store belongs to the host, not to the page. A trace left there would stay
  // registered after the State it was made for, so each one is removed here, and the host must
  // still be alive at this point.
  for (auto id : state_->store_traces) state_->host.variables().untrace(id);
  // Task launch and preview.
  state_->cancel_task_preview();
  // Dropped after the pending render is cancelled, because render_task_preview makes a new grid
  // whenever it finds none.
  state_->preview_grid.reset();
}

const std::string& TaskPage::path(std::string_view attribute) const { return state_->at(attribute); }
const std::string& TaskPage::task_window() const { return state_->task_window; }
const std::vector<widgets::RoundedPanel>& TaskPage::task_folder_panels() const { return state_->folder_panels; }
const widgets::RoundedPanel& TaskPage::folder_panel(FolderCard card) const {
  // The enum's value is the position in folder_panels, so the panels have to be stored in the
  // enum's order. A card that is not there throws std::out_of_range.
  return state_->folder_panels.at(static_cast<size_t>(card));
}
const widgets::RoundedPanel& TaskPage::task_prompt_panel() const { return *state_->prompt_panel; }
const widgets::RoundedButton& TaskPage::button(std::string_view attribute) const {
  auto it = state_->buttons.find(attribute);
  if (it == state_->buttons.end()) throw std::out_of_range("task page has no button " + std::string(attribute));
  return it->second;
}
const widgets::RoundedEntry& TaskPage::entry(std::string_view attribute) const {
  auto it = state_->entries.find(attribute);
  if (it == state_->entries.end()) throw std::out_of_range("task page has no field " + std::string(attribute));
  return it->second;
}
std::vector<widgets::RoundedButton> TaskPage::task_action_buttons() const {
  std::vector<widgets::RoundedButton> out;
  // The fixed list gives the order, not the map. A missing button is left out and the later ones
  // move up: without task_save_btn, element 0 is task_start_btn.
  for (const char* name : {"task_save_btn", "task_start_btn", "task_resume_btn", "task_pause_btn", "task_stop_btn"}) {
    auto it = state_->buttons.find(name);
    if (it != state_->buttons.end()) out.push_back(it->second);
  }
  return out;
}
const std::vector<std::string>& TaskPage::task_prompt_texts() const { return state_->prompt_texts; }
const std::vector<TaskPage::PromptRow>& TaskPage::task_prompt_rows() const { return state_->prompt_rows; }

std::string TaskPage::scroll_task_canvas(const WheelTurn& turn) { return state_->scroll_task_canvas(turn); }
void TaskPage::update_task_scrollregion() { state_->update_task_scrollregion(); }
void TaskPage::resize_task_canvas(int width) { state_->resize_task_canvas(width); }
void TaskPage::bind_task_mousewheel(const std::string& widget) { state_->bind_task_mousewheel(widget); }
void TaskPage::move_to_top() { state_->tk.eval({state_->at("task_canvas"), "yview", "moveto", 0}); }

void TaskPage::bind_task_folder_hover(const std::string& widget, FolderCard card) {
  state_->bind_task_folder_hover(widget, card);
}
void TaskPage::set_task_folder_hover(FolderCard card, bool hover) { state_->set_task_folder_hover(card, hover); }
void TaskPage::refresh_task_folder_hover(FolderCard card) { state_->refresh_task_folder_hover(card); }
void TaskPage::choose_task_input() { state_->choose_task_input(); }
void TaskPage::choose_task_output() { state_->choose_task_output(); }
void TaskPage::choose_task_reference() { state_->choose_task_reference(); }
void TaskPage::choose_custom_name_document() { state_->choose_custom_name_document(); }
void TaskPage::open_task_output() { state_->open_task_output(); }
void TaskPage::open_task_reference() { state_->open_task_reference(); }
void TaskPage::open_task_folder(const std::string& folder, const std::string& missing_message) {
  state_->open_task_folder(folder, missing_message);
}

std::string TaskPage::append_task_prompt_row() {
  return state_->build_prompt_row(prompt_row_look(state_->light()), true);
}
std::vector<std::string> TaskPage::task_custom_prompt_values() const { return state_->task_custom_prompt_values(); }

void TaskPage::start_tertiary_generation() { state_->start_tertiary_generation(); }
void TaskPage::update_reference_usage() { state_->update_reference_usage(); }
void TaskPage::layout_task_style_cards(std::optional<int> width) { state_->layout_task_style_cards(width); }
void TaskPage::schedule_prompt_popup(size_t index, const std::string& text_widget) {
  state_->schedule_prompt_popup(index, text_widget);
}
void TaskPage::schedule_hide_prompt_popup() { state_->schedule_hide_prompt_popup(); }
void TaskPage::add_task_prompt() { state_->add_task_prompt(); }
void TaskPage::delete_task_prompt() { state_->delete_task_prompt(); }
void TaskPage::save_task_prompts() { state_->save_task_prompts(); }
void TaskPage::update_task_prompt_summary() { state_->update_task_prompt_summary(); }
void TaskPage::schedule_task_preview() { state_->schedule_task_preview(); }
const std::vector<std::string>& TaskPage::custom_prompt_cache() const { return state_->custom_prompt_cache; }

// Prompt pop-up.
void TaskPage::hide_prompt_popup() {
  if (state_->popup) state_->popup->hide();
}
PromptPopup& TaskPage::prompt_popup() { return *state_->popup; }

// Theme.
void TaskPage::restore_read_only_prompt_looks() {
  State& s = *state_;
  const PromptRowColours c = prompt_row_colours(s.light(), false);
  const std::string fill(c.fill), number(c.number), text(c.text);
  for (size_t i = 0; i < s.prompt_texts.size() && i < s.prompt_rows.size(); ++i) {
    const std::string& box = s.prompt_texts[i];
    // The existence test comes first because cget on a destroyed widget raises a Tcl error. Rows
    // in any state but disabled keep the colours they have.
    if (s.tk.eval({"winfo", "exists", box}) != "1" || s.tk.eval({box, "cget", "-state"}) != "disabled") continue;
    s.prompt_rows[i].card.set_palette(std::string(c.panel), fill, std::string(c.border));
    s.tk.eval({s.prompt_rows[i].number_label, "configure", "-background", fill, "-foreground", number});
    s.tk.eval({box, "configure", "-background", fill, "-foreground", text});
  }
}
// Task launch and preview.
void TaskPage::set_last_task_view_hook(std::function<void(const std::string& view)> hook) {
  // Read at each start of a task, so a hook set after the page is built still takes effect from
  // the next launch.
  state_->set_last_task_view = std::move(hook);
}
void TaskPage::render_task_preview() { state_->render_task_preview(); }
ui::TimerId TaskPage::task_preview_render_job() const { return state_->preview_job; }
void TaskPage::cancel_task_preview() { state_->cancel_task_preview(); }
std::string TaskPage::task_preview_thumbnail(size_t index) const {
  // The grid is made by the first render that has something new to draw; before that there is no
  // label to name.
  return state_->preview_grid ? state_->preview_grid->label(index) : std::string();
}
size_t TaskPage::task_preview_pending() const {
  return state_->preview_grid ? state_->preview_grid->pending() : 0;
}
// Task parameter panel and prompt rows.
TaskParamsPanel& TaskPage::params_panel() const { return *state_->params; }
void TaskPage::layout_task_params() { state_->params->layout_task_params(); }
void TaskPage::schedule_task_params_layout(std::optional<int> width) {
  state_->params->schedule_task_params_layout(width);
}
std::string TaskPage::task_parameter_scope() { return state_->task_parameter_scope(); }
std::vector<std::string> TaskPage::task_custom_prompts() const { return state_->task_custom_prompts(); }
void TaskPage::resize_task_prompt_panel(std::optional<size_t> visible_count) {
  state_->resize_task_prompt_panel(visible_count);
}
std::string TaskPage::scroll_prompt_list(const WheelTurn& turn) { return state_->scroll_task_canvas(turn); }
void TaskPage::set_prompt_boxes(const std::vector<std::string>& values) { state_->set_prompt_boxes(values); }
void TaskPage::update_custom_prompt_state() { state_->update_custom_prompt_state(); }

// Task page filling.
void TaskPage::populate_img2img_task(const TaskFillPlan& plan) { state_->populate_img2img_task(plan); }
const std::string& TaskPage::task_key() const { return state_->task_key; }
void TaskPage::show_own_run(bool own) {
  // An unchanged answer keeps the snapshot, so the next render can still see that nothing changed
  // and leave the widgets alone.
  if (state_->shows_own_run == own) return;
  state_->shows_own_run = own;
  // Without a snapshot the next render cannot take its early return and draws again. Nothing is
  // drawn here; that waits for the next render_task_preview.
  state_->preview_snapshot.reset();
}
TaskStyleCards& TaskPage::style_cards() const { return *state_->style_cards; }
const std::vector<long long>& TaskPage::task_selected_style_indices() const {
  return state_->style_cards->task_selected_style_indices();
}
void TaskPage::select_task_style(long long index) { state_->style_cards->select_task_style(index); }
void TaskPage::change_task_style_select_mode() { state_->style_cards->change_task_style_select_mode(); }
void TaskPage::update_one_click_prompt_mode_state() { state_->update_one_click_prompt_mode_state(); }
void TaskPage::update_task_reference_mode_state() { state_->update_task_reference_mode_state(); }
void TaskPage::apply_task_section_order(std::string_view category_key) {
  state_->apply_task_section_order(category_key);
}

using State = TaskPage::State;

// Filling the page for the playbook the workspace has opened, and the order
// of the left column's sections for its entrance.
// The steps after the entrance is found again, in their order; each reads
// what the step before it left.
void State::populate_img2img_task(const TaskFillPlan& plan) {
  ui::VariableStore& vars = host.variables();
  if (popup) popup->hide();
  tk.eval({at("task_title"), "configure", "-text", plan.title});
  tk.eval({at("task_style_heading"), "configure", "-text", plan.style_heading});
  style_cards->reset_selection();
  // The count starts over before the mode update further down. By the rules in task_mode_rules.h a
  // one-click entrance with the carousel kind takes 1 or less as a sign to bring back the
  // remembered count: with 10 remembered, a box at 1 goes to 10.
  vars.set(TASK_PROMPT_COUNT_VAR, std::to_string(plan.prompt_count));
  vars.set(TASK_STATUS_VAR, plan.status);
  task_key = plan.task_key;
  // Needs the new task_key from the line above. A launch hands the same key to the host as the
  // run's origin, so coming back to a playbook shows its run's results again, while a different
  // playbook gets an empty preview.
  shows_own_run = host.workspace_run_view().origin == task_key;
  // Forces a redraw even when paths, revision and width happen to equal those last drawn.
  preview_snapshot.reset();
  style_cards->rebuild(plan.styles.size());

  apply_task_section_order(plan.entrance_id);
  tk.eval({"grid", "remove", at("task_reference_usage_box")});
  tk.eval({at("task_reference_title_label"), "configure", "-text", plan.reference_title});
  tk.eval({at("task_reference_hint_label"), "configure", "-text", plan.reference_hint});
  tk.eval({"grid", at("task_reference_hint_label")});
  shown("custom_name_document_panel", plan.document_panel_shown);
  tk.eval({at("task_input_title_label"), "configure", "-text", plan.input_title});
  tk.eval({at("task_input_hint_label"), "configure", "-text", plan.input_hint});
  tk.eval({at("task_output_hint_label"), "configure", "-text", plan.output_hint});
  shown("task_reference_folder_panel", plan.reference_panel_shown);
  // Has to follow apply_task_section_order: its "grid configure" puts a removed row back on show,
  // so hiding the styles before it would be undone.
  shown("task_style_prompt_row", plan.style_row_shown);

  auto catalog = host.entrance_catalog();
  // The saved list is looked up with the plan's page state, not with the live variables. The local
  // named catalog does not hide the namespace, since a name before :: is looked up among
  // namespaces and types only.
  const std::vector<std::string> saved =
      catalog::saved_prompts_for_current(catalog->paths().saved_prompts_file, plan.page, *catalog->tables());
  // Replaced together with the rows; otherwise the cache would still hold the rows of the playbook
  // shown before.
  custom_prompt_cache = saved;
  set_prompt_boxes(saved);

  // Empty for an entrance that is not one-click, so the main window's variables then keep their
  // values. It comes before the updates below so that they work with the reset values.
  for (const VariableWrite& write : plan.defaults) vars.set(write.name, write.value);
  for (const char* box : {"task_art_style_box", "task_artist_style_box", "task_pattern_layout_box",
                          "task_ornament_pattern_box", "task_similarity_box"})
    tk.eval({at(box), "configure", "-state", std::string(plan.art_boxes_state)});
  tk.eval({at("task_builtin_prompt_mode_box"), "configure", "-state", std::string(plan.prompt_mode_box_state)});
  tk.eval({at("task_product_name_entry"), "configure", "-state", std::string(plan.product_name_state)});

  // Tk works out the geometry changes made above only when idle, so a width measured right here
  // could be the old one.
  host.timers().after_idle(callback([](State& st) { st.layout_task_style_cards(std::nullopt); }));
  update_custom_prompt_state();
  // Must come after set_prompt_boxes: for "custom_img2img" the count's upper limit is the number
  // of filled rows.
  update_one_click_prompt_mode_state();
  update_task_reference_mode_state();
  update_task_prompt_summary();
  params->request_layout_when_idle();
  // Debounced rather than drawn now, because the new layout may resize the preview frame, whose
  // <Configure> asks for a render too; the requests merge into one.
  schedule_task_preview();
}

void State::apply_task_section_order(std::string_view category_key) {
  const auto order = task_section_order(category_key);
  for (size_t i = 0; i < order.size(); ++i) {
    // The run buttons stay in their own row under the scrolling area.
    if (order[i] == TaskSection::actions_row) continue;
    // The row is 2 plus the position, and the skipped actions row still uses up its number. For
    // "style_transfer" the parameters get row 2, the styles 4 and the preview 5; row 3 stays empty
    // and takes no height. The actions row is gridded in the page frame instead, so a row number
    // from here would move it there.
    tk.eval({"grid", "configure", section_path(order[i]), "-row", FIRST_SECTION_ROW + static_cast<int>(i)});
  }
}

const std::string& State::section_path(TaskSection section) {
  switch (section) {
    case TaskSection::style_prompt_row: return at("task_style_prompt_row");
    case TaskSection::params_panel: return at("task_params_panel");
    case TaskSection::actions_row: return at("task_actions_row");
    // Leaves the switch for the return below, so every path returns a path. With no default label,
    // a compiler can warn when a new section is not handled.
    case TaskSection::preview_box: break;
  }
  return at("task_preview_box");
}

void State::shown(std::string_view attribute, bool show) {
  if (show) {
    tk.eval({"grid", at(attribute)});
  } else {
    // "grid remove" keeps the widget's row, column and padding, so the plain "grid" above brings
    // it back to the same place. "grid forget" would lose them.
    tk.eval({"grid", "remove", at(attribute)});
  }
}

}  // namespace kestrune::workspace
