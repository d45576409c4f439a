// The style strip and the parameter panel: their building and hooks, the
// parameter selection and scope read from the page, and the mode states
// the parameter boxes drive (prompt count, references per group).
#include "workspace/task_page/task_page_parts.h"

#include "catalog/entry_catalog.h"
#include "catalog/prompt_store.h"
#include "catalog/task_page_state.h"
#include "catalog/task_prompts.h"
#include "catalog/task_styles.h"

namespace kestrune::workspace {

namespace {

// The main window's reference variables.
constexpr std::string_view kRefModeVar = "ref_mode_var";
constexpr std::string_view kMaxRefsVar = "max_refs_var";

}  // namespace

using ui::Obj;
using State = TaskPage::State;

// Each frame is created before the widgets inside it, since Tk refuses a child whose parent is
// missing. The paths are registered at the end; build_style_cards looks up task_style_frame, so
// this must run before it.
void State::build_style_strip() {
  const std::string row = at("task_left_panel") + ".style_prompt_row";
  tk.eval({"ttk::frame", row, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", row, "-row", 2, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 12})});
  tk.eval({"grid", "columnconfigure", row, 0, "-weight", 1});
  const std::string box = row + ".style_box";
  tk.eval({"ttk::frame", box, "-style", "PS.Workspace.TFrame"});
  tk.eval({"grid", box, "-row", 0, "-column", 0, "-sticky", "nsew"});
  const std::string heading = box + ".heading";
  tk.eval({"ttk::label", heading, "-text", "✿  选择风格", "-style", "PS.Workspace.TLabel", "-font", font(12, true)});
  tk.eval({"pack", heading, "-fill", "x", "-padx", 4, "-pady", Obj::list({0, 5})});
  const std::string frame = box + ".cards";
  tk.eval({"frame", frame, "-background", workspace_background(), "-borderwidth", 0, "-highlightthickness", 0});
  tk.eval({"pack", frame, "-fill", "x", "-padx", 8, "-pady", 8});
  // Tk puts the new width in place of %w, so the command gets one argument; with any other number
  // the width is passed on as nullopt. An event that comes before the cards exist does nothing, as
  // layout_task_style_cards tests the pointer.
  tk.eval({"bind", frame, "<Configure>",
           Obj::list({command("task_page_style_layout",
                              [](State& st, const std::vector<std::string>& a) {
                                st.layout_task_style_cards(a.size() == 1 ? event_int(a[0]) : std::nullopt);
                                return std::string();
                              }),
                      "%w"})});
  keep("task_style_prompt_row", row);
  keep("task_style_box", box);
  keep("task_style_heading", heading);
  keep("task_style_frame", frame);
}

// The cards reach the page's state through these hooks. Each one reads the page when it is called,
// so a changed selection, popup or parameter panel is seen without building the cards again.
void State::build_style_cards() {
  TaskStyleCardsHooks h;
  // The styles and the entrance depend on the selection alone, not on the
  // rows.
  h.styles = [this] {
    auto catalog = host.entrance_catalog();
    return catalog::task_style_definitions(read_task_page_state(host.variables(), selection(), {}),
                                           *catalog->tables());
  };
  h.entrance_id = [this] {
    auto catalog = host.entrance_catalog();
    return catalog::current_entrance(read_task_page_state(host.variables(), selection(), {}), *catalog->tables()).id;
  };
  h.first_style_is_custom = [this] {
    auto catalog = host.entrance_catalog();
    return catalog::style_takes_prompt_rows(read_task_page_state(host.variables(), selection(), {}),
                                            *catalog->tables(), 0);
  };
  h.asset_path = [this](std::string_view relative) { return host.entrance_catalog()->asset_path(relative); };
  h.bind_wheel = [this](const std::string& card) { bind_task_mousewheel(card); };
  h.hide_prompt_popup = [this] {
    if (popup) popup->hide();
  };
  h.custom_prompt_values = [this] { return task_custom_prompt_values(); };
  // The spelled-out return type matters: without it the lambda would return a copy, and a change
  // made through it would miss the page's own cache.
  h.custom_prompt_cache = [this]() -> std::vector<std::string>& { return custom_prompt_cache; };
  h.saved_prompts_for_current = [this] {
    auto catalog = host.entrance_catalog();
    return catalog::saved_prompts_for_current(catalog->paths().saved_prompts_file, page_state(),
                                              *catalog->tables());
  };
  h.set_prompt_boxes = [this](const std::vector<std::string>& values) { set_prompt_boxes(values); };
  h.update_custom_prompt_state = [this] { update_custom_prompt_state(); };
  h.update_one_click_prompt_mode_state = [this] { update_one_click_prompt_mode_state(); };
  h.update_task_prompt_summary = [this] { update_task_prompt_summary(); };
  h.schedule_layout_task_params = [this] {
    if (params) params->request_layout_when_idle();
  };
  style_cards = std::make_unique<TaskStyleCards>(host, at("task_style_frame"), std::move(h));
}

void State::layout_task_style_cards(std::optional<int> width) {
  if (style_cards) style_cards->layout_task_style_cards(width);
}

// params is set only once the panel's constructor has returned, so a hook that uses it, such as
// update_one_click_prompt_mode_state, must not run while the card is being built.
void State::build_params_panel() {
  TaskParamsHooks h;
  h.field_variable = [this](std::string_view name, std::optional<std::string_view> initial) {
    return field_variable(name, initial);
  };
  h.selection = [this] { return current_param_selection(); };
  h.update_task_prompt_summary = [this] { update_task_prompt_summary(); };
  h.update_task_scrollregion = [this] { update_task_scrollregion(); };
  // Task page filling: the mode boxes' handlers.
  h.update_task_reference_mode_state = [this] { update_task_reference_mode_state(); };
  h.update_one_click_prompt_mode_state = [this] { update_one_click_prompt_mode_state(); };
  // This needs style_cards, so build_style_cards must have run before the mode box is used.
  h.change_task_style_select_mode = [this] { style_cards->change_task_style_select_mode(); };
  params = std::make_unique<TaskParamsPanel>(host, at("task_left_panel"), std::move(h));
  for (const auto& [name, path] : params->named_widgets()) keep(name, path);
  buttons.emplace("task_save_btn", params->save_button());
}

// Read afresh on each call from the variables, the selection and the prompt rows, so a caller that
// has written a variable should take the state again.
catalog::TaskPageState State::page_state() {
  return read_task_page_state(host.variables(), selection(), prompt_row_texts());
}

ParamSelection State::current_param_selection() {
  auto catalog = host.entrance_catalog();
  return task_param_selection(page_state(), catalog::catalog_view(*catalog));
}

std::string State::task_parameter_scope() {
  auto catalog = host.entrance_catalog();
  // The qualifier is needed: inside the class the plain name finds this method, which takes no
  // arguments.
  return workspace::task_parameter_scope(page_state(), *catalog->tables());
}

// Lets one_click_prompt_mode decide from the page state and the remembered count, then applies the
// outcome to the spin box, the count variable and the panel.
void State::update_one_click_prompt_mode_state() {
  auto catalog = host.entrance_catalog();
  const PromptCountOutcome out =
      one_click_prompt_mode(prompt_count_snapshot(page_state(), *catalog->tables(), params->last_builtin_multi_count));
  ui::VariableStore& vars = host.variables();
  const std::string& spin = at("task_prompt_count_spin");
  // count_first chooses whether the count is written before or after the spin box gets its new
  // range and state. At most one of the two writes runs, and neither does when the outcome has no
  // count.
  if (out.count_first && out.count) vars.set(TASK_PROMPT_COUNT_VAR, std::to_string(*out.count));
  tk.eval({spin, "configure", "-from", out.from, "-to", out.to, "-state",
           std::string(out.enabled ? STATE_NORMAL : STATE_DISABLED)});
  // Stored before the later write, so that code the write sets off already finds the new
  // remembered count.
  params->last_builtin_multi_count = out.remembered;
  if (!out.count_first && out.count) vars.set(TASK_PROMPT_COUNT_VAR, std::to_string(*out.count));
}

// Does nothing until the spin box is registered. Otherwise the limit is written back on each call,
// changed or not, and the box is enabled or disabled as the outcome says.
void State::update_task_reference_mode_state() {
  auto spin = paths.find("task_max_refs_spin");
  if (spin == paths.end()) return;
  ui::VariableStore& vars = host.variables();
  const ReferenceModeOutcome out =
      task_reference_mode(vars.get(kRefModeVar), tk_integer(vars.get(kMaxRefsVar)));
  vars.set(kMaxRefsVar, std::to_string(out.max_refs));
  tk.eval({spin->second, "configure", "-state", std::string(out.enabled ? STATE_NORMAL : STATE_DISABLED)});
}

}  // namespace kestrune::workspace
