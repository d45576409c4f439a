/*
 * Builds the parameter card once, then hides, places and reconfigures its widgets as the selection
 * or width changes. The constructor creates the controls, sorts their label and control pairs into
 * lists, and hooks up traces, the save button and the resize event. Resizes, writes of the runner
 * text mode and layout requests all lead through one re-entry guard to run_layout, which measures
 * the visible pairs and places them. The callbacks share an alive flag that the destructor clears,
 * so one that fires late does nothing.
 */
#include "workspace/task_page/task_params_panel.h"

#include <stdexcept>
#include <utility>

#include "generation/client/image_client_family.h"
#include "ui/tk.h"
#include "widgets/widget_support.h"
#include "workspace/shell/shell_rules.h"

namespace kestrune::workspace {

namespace {

using ui::Obj;

constexpr int kParamsFontSize = 11;

ui::Words words(std::span<const std::string_view> values) {
  ui::Words out;
  for (auto v : values) out.emplace_back(v);
  return out;
}

}  // namespace

TaskParamsPanel::TaskParamsPanel(WorkspaceApp& host, const std::string& left_panel, TaskParamsHooks hooks)
    : host_(host), tk_(host.tk()), hooks_(std::move(hooks)) {
  // The guard must exist before build runs, because the traces, resize event and idle job set up
  // there lead to pass_->request().
  pass_ = std::make_unique<ReentrantPass>(host_.timers(), [this] { run_layout(); });
  build(left_panel);
}

// The flag goes down first, so a callback that still fires during the cleanup turns away. The jobs
// and traces are then released, since their callbacks hold this panel's address.
TaskParamsPanel::~TaskParamsPanel() {
  *alive_ = false;
  pass_->cancel();
  host_.timers().cancel(layout_job_);
  for (auto id : idle_jobs_) host_.timers().cancel(id);
  for (auto id : traces_) host_.variables().untrace(id);
}

std::optional<std::string> TaskParamsPanel::find(std::string_view attribute) const {
  auto it = widgets_.find(attribute);
  if (it == widgets_.end()) return std::nullopt;
  return it->second;
}

// Wraps fn in a Tcl command with a fresh name and returns that name for -command or bind. The
// command holds its own share of the alive flag, so the test works even after the panel is gone.
// An empty fn is ignored, as are Tcl's arguments.
std::string TaskParamsPanel::handler(std::function<void()> fn) {
  std::string name = tk_.unique_name("task_params_cmd");
  tk_.create_command(name, [alive = alive_, fn = std::move(fn)](const std::vector<std::string>&) {
    if (*alive && fn) fn();
    return std::string();
  });
  commands_.push_back(name);
  return name;
}

// Creates one label and one control without placing them; run_layout does that later. The counter
// is raised before use, so the first pair is .label1 and .control1.
TaskParamsPanel::Pair TaskParamsPanel::build_control(const ParamControl& c) {
  const std::string n = std::to_string(++built_pairs_);
  const std::string label = frame_ + ".label" + n;
  tk_.eval({"ttk::label", label, "-text", std::string(c.label), "-style", std::string(PARAMS_LABEL_STYLE)});
  if (!c.label_attribute.empty()) widgets_.emplace(std::string(c.label_attribute), label);
  const std::string control = frame_ + ".control" + n;
  const Obj font = Obj::list({tk_.ui_font_family(), kParamsFontSize});
  switch (c.kind) {
    case ControlKind::combobox: {
      ui::Words values;
      if (c.values_from == ValuesFrom::main_window_box) {
        // A copy of the main window's list as it is now.
        if (auto box = host_.widget(c.values_box))
          for (auto& v : widgets::split_words(tk_.eval({*box, "cget", "-values"}))) values.emplace_back(std::move(v));
      } else {
        values = words(c.values);
      }
      const std::string variable = hooks_.field_variable(c.variable, std::nullopt);
      // Recorded so that run_layout can point the ratio box back at this variable after it has
      // shown another one.
      if (c.variable == IMAGE_RATIO_VAR) ratio_variables_.emplace(std::string(c.variable), variable);
      tk_.eval({"ttk::combobox", control, "-state", "readonly", "-width", c.width, "-textvariable", variable,
                "-values", Obj::list(values), "-style", std::string(PARAMS_COMBOBOX_STYLE)});
      if (c.params_font) tk_.eval({control, "configure", "-font", font});
      break;
    }
    case ControlKind::spinbox: {
      const std::string variable = hooks_.field_variable(c.variable, std::nullopt);
      tk_.eval({"ttk::spinbox", control, "-from", c.from, "-to", c.to, "-width", c.width, "-textvariable", variable,
                "-style", std::string(PARAMS_SPINBOX_STYLE), "-font", font});
      break;
    }
    case ControlKind::entry:
      tk_.eval({"ttk::entry", control, "-width", c.width, "-textvariable",
                hooks_.field_variable(c.variable, std::nullopt)});
      break;
    // The size entries are packed inside one frame, so the layout measures and places them as a
    // single control.
    case ControlKind::size_frame: {
      tk_.eval({"ttk::frame", control, "-style", std::string(PARAMS_FRAME_STYLE)});
      int k = 0;
      for (const SizeEntry& e : PRODUCT_SIZE_ENTRIES) {
        const std::string l = control + ".l" + std::to_string(k);
        const std::string f = control + ".e" + std::to_string(k);
        tk_.eval({"ttk::label", l, "-text", std::string(e.label), "-style", std::string(PARAMS_LABEL_STYLE)});
        tk_.eval({"pack", l, "-side", "left"});
        tk_.eval({"ttk::entry", f, "-width", PRODUCT_SIZE_ENTRY_WIDTH, "-textvariable",
                  hooks_.field_variable(e.variable, std::nullopt)});
        tk_.eval({"pack", f, "-side", "left", "-padx", Obj::list({2, 5})});
        ++k;
      }
      break;
    }
    case ControlKind::gif_pair:
      throw std::logic_error("the GIF pairs are the main window's");
  }
  if (!c.attribute.empty()) widgets_.emplace(std::string(c.attribute), control);
  std::function<void()> run;
  switch (c.action) {
    case ControlAction::none: break;
    case ControlAction::update_linked_image_size: run = [this] { host_.update_linked_image_size(); }; break;
    case ControlAction::configure_gif_output: run = [this] { host_.configure_gif_output(); }; break;
    case ControlAction::update_task_prompt_summary: run = hooks_.update_task_prompt_summary; break;
    case ControlAction::update_task_reference_mode_state: run = hooks_.update_task_reference_mode_state; break;
    case ControlAction::update_one_click_prompt_mode_state: run = hooks_.update_one_click_prompt_mode_state; break;
    case ControlAction::change_task_style_select_mode: run = hooks_.change_task_style_select_mode; break;
  }
  if (run) {
    // A ttk spin box runs -command when its arrows are used, not when text is typed; a combobox
    // reports a choice through its event.
    if (c.kind == ControlKind::spinbox) {
      tk_.eval({control, "configure", "-command", handler(run)});
    } else {
      tk_.eval({"bind", control, "<<ComboboxSelected>>", handler(run)});
    }
  }
  return {label, control};
}

// The order matters: the frame comes before its children, the controls before the lookups by name,
// and the starting values before the traces that watch them.
void TaskParamsPanel::build(const std::string& left_panel) {
  ui::VariableStore& vars = host_.variables();
  panel_.emplace(tk_, left_panel,
                 widgets::RoundedPanel::Options{.height = PARAMS_PANEL_HEIGHT, .fill = std::string(PARAMS_PANEL_FILL),
                                                .border = std::string(PARAMS_PANEL_BORDER)});
  tk_.eval({"grid", panel_->path(), "-row", 3, "-column", 0, "-sticky", "ew", "-pady", Obj::list({0, 18})});
  frame_ = panel_->inner();
  widgets_.emplace("task_params_panel", panel_->path());
  widgets_.emplace("task_params_frame", frame_);

  const std::string title = frame_ + ".title";
  tk_.eval({"ttk::label", title, "-text", std::string(PARAMS_TITLE), "-style", std::string(PARAMS_TITLE_STYLE)});
  widgets_.emplace("task_params_title_label", title);
  const std::string family_label = frame_ + ".family_label";
  tk_.eval({"ttk::label", family_label, "-text", std::string(MODEL_FAMILY_LABEL), "-style",
            std::string(PARAMS_LABEL_STYLE)});
  widgets_.emplace("task_model_family_label", family_label);
  const std::string family_box = frame_ + ".family_box";
  ui::Words families;
  for (auto f : client_model_families()) families.emplace_back(f);
  tk_.eval({"ttk::combobox", family_box, "-state", "readonly", "-width", MODEL_FAMILY_BOX_WIDTH, "-textvariable",
            hooks_.field_variable("image_model_family_var", std::nullopt), "-values", Obj::list(families)});
  tk_.eval({"place", family_box, "-x", MODEL_FAMILY_BOX_START_X, "-y", 0});
  widgets_.emplace("task_model_family_box", family_box);

  // The card's own variables start afresh; the runner variables replace any
  // earlier ones on the main window.
  vars.set("task_prompt_count_var", std::to_string(TASK_PROMPT_COUNT_START));
  if (!vars.exists(TASK_STYLE_SELECT_MODE_VAR)) vars.set(TASK_STYLE_SELECT_MODE_VAR, "单选");
  // Written before this panel's trace on the variable exists, so the default does not queue a
  // layout.
  vars.set(RUNNER_TEXT_MODE_VAR, RUNNER_TEXT_MODE_DEFAULT);
  vars.set(RUNNER_TEXT_LAYOUT_VAR, RUNNER_TEXT_LAYOUT_DEFAULT);

  for (const ParamControl& c : task_param_controls()) {
    if (c.kind == ControlKind::gif_pair) continue;
    // Pairs keep the table's order within their list, and run_layout measures and places them in
    // that order.
    lists_[static_cast<size_t>(c.list)].push_back(build_control(c));
  }
  // The count variable's writer summary, beside the spin box's command.
  // The summary may write the count back; as with Tcl's own traces, that
  // write does not run the summary again.
  traces_.push_back(vars.trace("task_prompt_count_var", [this, alive = alive_](const std::string&) {
    if (!*alive || in_count_trace_ || !hooks_.update_task_prompt_summary) return;
    in_count_trace_ = true;
    try {
      hooks_.update_task_prompt_summary();
    } catch (...) {
      // Cleared before the exception goes on, or later count changes would find the flag set and
      // skip the summary.
      in_count_trace_ = false;
      throw;
    }
    in_count_trace_ = false;
  }));
  // Every write of the runner text mode (the same value too) lays out again.
  traces_.push_back(vars.trace(RUNNER_TEXT_MODE_VAR, [this, alive = alive_](const std::string&) {
    if (*alive) request_layout_when_idle();
  }));

  // This needs task_format_box, made by the loop above; at() throws when the name is missing. The
  // GIF pairs join the base list after the table's own pairs, so they follow them in the layout.
  for (const auto& gif : host_.build_gif_parameter_controls(frame_, widgets_.at("task_format_box"))) {
    tk_.eval({gif.label, "configure", "-style", std::string(PARAMS_LABEL_STYLE)});
    tk_.eval({gif.spin, "configure", "-style", std::string(PARAMS_SPINBOX_STYLE), "-font",
              Obj::list({tk_.ui_font_family(), kParamsFontSize})});
    lists_[static_cast<size_t>(PairList::base)].push_back({gif.label, gif.spin});
  }

  save_btn_.emplace(tk_, frame_, std::string(SAVE_SETTINGS_TEXT), [this, alive = alive_] {
    if (*alive) host_.save_current_settings();
  }, widgets::RoundedButton::Options{.width = SAVE_BUTTON_WIDTH, .height = SAVE_BUTTON_HEIGHT,
                                       .bg = std::string(SAVE_BUTTON_FILL), .active = std::string(SAVE_BUTTON_HOVER),
                                       .radius = SAVE_BUTTON_RADIUS});
  widgets_.emplace("task_save_btn", save_btn_->path());

  // The leading plus sign adds this script to the panel's bindings instead of replacing them.
  // handler() would drop the arguments, so the command is made here to receive the width from %w.
  tk_.eval({"bind", panel_->path(), "<Configure>",
            "+" + Obj::list({[this] {
                               std::string name = tk_.unique_name("task_params_resize");
                               tk_.create_command(name, [this, alive = alive_](const std::vector<std::string>& a) {
                                 if (*alive && a.size() == 1) schedule_task_params_layout(event_int(a[0]));
                                 return std::string();
                               });
                               commands_.push_back(name);
                               return name;
                             }(),
                             "%w"})
                     .str()});
  request_layout_when_idle();
  host_.update_image_background_controls();
}

void TaskParamsPanel::request_layout_when_idle() {
  // Once the list reaches 65 ids, the oldest 64 are dropped and the newest stays. The destructor
  // can no longer cancel a dropped job, but the job's own alive test still stops it.
  idle_jobs_.push_back(host_.timers().after_idle([this, alive = alive_] {
    if (*alive) layout_task_params();
  }));
  // Finished idle jobs are dropped now and then; cancelling a finished id is
  // harmless, so only the list's growth matters.
  if (idle_jobs_.size() > 64) idle_jobs_.erase(idle_jobs_.begin(), idle_jobs_.end() - 1);
}

// run_layout calls update idletasks, which can run another queued layout in the middle of a pass,
// so a layout has to go through the guard and not call run_layout directly.
void TaskParamsPanel::layout_task_params() { pass_->request(); }

void TaskParamsPanel::schedule_task_params_layout(std::optional<int> width) {
  // The qualifier picks the free function over this method of the same name. The first lambda
  // measures the panel for a call that brings no width.
  workspace::schedule_task_params_layout(
      width, [this] { return widgets::winfo_int(tk_, "width", panel_->path()); }, layout_width_, layout_job_,
      host_.timers(), [this, alive = alive_] {
        if (*alive) layout_task_params();
      });
}

void TaskParamsPanel::run_layout() {
  layout_job_ = 0;
  // Pending geometry work is settled first, or winfo could report old sizes.
  tk_.eval({"update", "idletasks"});
  // The requested size is used because a hidden widget has one too, while its actual size may be
  // out of date.
  const auto size = [this](const std::string& w) {
    return WidgetSize{widgets::winfo_int(tk_, "reqwidth", w), widgets::winfo_int(tk_, "reqheight", w)};
  };
  ParamsMeasure m;
  m.available = widgets::winfo_int(tk_, "width", frame_);
  // Tk reports width 1 for a window that has not been laid out yet. Leaving here, before anything
  // is hidden, keeps the current arrangement.
  if (m.available < PARAMS_MIN_WIDTH) return;
  const ParamSelection selection = hooks_.selection ? hooks_.selection() : ParamSelection{};
  const std::vector<PairList> visible = visible_pair_lists(selection);

  // The runner states first: a state changes a control's requested size.
  ui::VariableStore& vars = host_.variables();
  const RunnerControlStates states = runner_control_states(selection.runner_design, vars.get(RUNNER_TEXT_MODE_VAR));
  if (states.runner_layout_state)
    tk_.eval({widgets_.at("runner_layout_box"), "configure", "-state", std::string(*states.runner_layout_state)});
  tk_.eval({widgets_.at("task_hot_element_text_entry"), "configure", "-state",
            std::string(states.hot_element_entry_state)});
  // Set first because field_variable is called below without an initial value.
  if (states.ratio_variable == RUNNER_RATIO_VAR && !vars.exists(RUNNER_RATIO_VAR)) vars.set(RUNNER_RATIO_VAR, RUNNER_RATIO);
  // A ratio variable is resolved once and then reused. Switching only points the box at another
  // variable, so each one keeps its own choice.
  auto ratio_name = ratio_variables_.find(states.ratio_variable);
  if (ratio_name == ratio_variables_.end())
    ratio_name = ratio_variables_
                     .emplace(std::string(states.ratio_variable),
                              hooks_.field_variable(states.ratio_variable, std::nullopt))
                     .first;
  tk_.eval({widgets_.at("task_ratio_box"), "configure", "-textvariable", ratio_name->second, "-state", std::string(states.ratio_state)});
  tk_.eval({widgets_.at("task_ratio_label"), "configure", "-text", "尺寸"});

  // Pairs are hidden before the visible ones are placed, so those of the previous selection do not
  // linger. place forget takes a widget off the card without destroying it.
  for (PairList list : PAIR_LISTS_HIDE_ORDER)
    for (const Pair& p : pairs(list)) {
      tk_.eval({"place", "forget", p.label});
      tk_.eval({"place", "forget", p.control});
    }

  const std::string& title = widgets_.at("task_params_title_label");
  const std::string& family_label = widgets_.at("task_model_family_label");
  const std::string& family_box = widgets_.at("task_model_family_box");
  m.title = size(title);
  m.family_label = size(family_label);
  m.save_button = size(save_btn_->path());
  m.inset_y = panel_->inset_y();
  // placed and m.pairs grow in step, so layout->pairs[i] belongs to placed[i]. The pointers stay
  // valid because the lists are filled only in build.
  std::vector<const Pair*> placed;
  for (PairList list : visible)
    for (const Pair& p : pairs(list)) {
      placed.push_back(&p);
      m.pairs.push_back({size(p.label), size(p.control)});
    }
  const std::optional<ParamsLayout> layout = workspace::layout_task_params(m);
  if (!layout) return;
  const auto place = [this](const std::string& w, Point at) { tk_.eval({"place", w, "-x", at.x, "-y", at.y}); };
  place(title, layout->title);
  place(family_label, layout->family_label);
  place(family_box, layout->family_box);
  for (size_t i = 0; i < placed.size(); ++i) {
    place(placed[i]->label, layout->pairs[i].label);
    place(placed[i]->control, layout->pairs[i].control);
  }
  place(save_btn_->path(), layout->save_button);
  // Widgets managed by place do not stretch their parent, so the card's height has to be set
  // explicitly.
  tk_.eval({panel_->path(), "configure", "-height", layout->card_height});
  // Put off until Tk is idle, so that the new card height can take effect before the scroll region
  // is updated.
  if (hooks_.update_task_scrollregion)
    idle_jobs_.push_back(host_.timers().after_idle([fn = hooks_.update_task_scrollregion, alive = alive_] {
      if (*alive) fn();
    }));
}

}  // namespace kestrune::workspace
