#pragma once
// The task page's parameter card on Tk: built once from the control table,
// every control a view of a variable of the main window's store, its pairs
// placed with `place` by the flow layout of task_params_rules.h. Tk thread
// only.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/timers.h"
#include "ui/variables.h"
#include "widgets/rounded_button.h"
#include "widgets/rounded_panel.h"
#include "workspace/task_page/task_params_rules.h"
#include "workspace/workspace_app.h"

namespace kestrune::workspace {

struct TaskParamsHooks {
  // The Tcl variable a control shows for a store variable, created with the
  // initial value when the store has none.
  std::function<std::string(std::string_view name, std::optional<std::string_view> initial)> field_variable;
  // The selection a layout reads (entrance, scope, the two predicates).
  std::function<ParamSelection()> selection;
  // Workspace handlers the controls run.
  std::function<void()> update_task_prompt_summary;
  std::function<void()> update_task_reference_mode_state;
  std::function<void()> update_one_click_prompt_mode_state;
  std::function<void()> change_task_style_select_mode;
  std::function<void()> update_task_scrollregion;
};

class TaskParamsPanel {
 public:
  struct Pair {
    std::string label;
    std::string control;
  };

  // Builds the card into `left_panel` (row 3) and ends with the layout hooks
  // and the main window's background rule.
  TaskParamsPanel(WorkspaceApp& host, const std::string& left_panel, TaskParamsHooks hooks);
  ~TaskParamsPanel();
  TaskParamsPanel(const TaskParamsPanel&) = delete;
  TaskParamsPanel& operator=(const TaskParamsPanel&) = delete;

  // A widget by attribute ("task_format_box", "task_params_frame", ...);
  // nullopt for a name the card does not have.
  std::optional<std::string> find(std::string_view attribute) const;
  // Every widget the card names, by attribute.
  const std::map<std::string, std::string, std::less<>>& named_widgets() const { return widgets_; }
  const widgets::RoundedPanel& panel() const { return *panel_; }
  const widgets::RoundedButton& save_button() const { return *save_btn_; }
  const std::vector<Pair>& pairs(PairList list) const { return lists_[static_cast<size_t>(list)]; }

  // One layout pass (through the re-entry guard).
  void layout_task_params();
  // The resize debounce: `width` is the event's, or the panel is measured.
  void schedule_task_params_layout(std::optional<int> width = std::nullopt);
  // A layout when Tk is next idle.
  void request_layout_when_idle();

  // The count remembered for the carousel prompt mode.
  long long last_builtin_multi_count = LAST_BUILTIN_MULTI_COUNT_START;

  int layout_width() const { return layout_width_; }
  ui::TimerId layout_job() const { return layout_job_; }

 private:
  void build(const std::string& left_panel);
  Pair build_control(const ParamControl& control);
  void run_layout();
  std::string handler(std::function<void()> fn);

  WorkspaceApp& host_;
  ui::Tk& tk_;
  TaskParamsHooks hooks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<widgets::RoundedPanel> panel_;
  std::optional<widgets::RoundedButton> save_btn_;
  std::string frame_;
  std::map<std::string, std::string, std::less<>> widgets_;
  std::array<std::vector<Pair>, PAIR_LIST_COUNT> lists_;
  std::vector<ui::VariableStore::TraceId> traces_;
  std::vector<std::string> commands_;
  // The Tcl variables the ratio box shows, by store name.
  std::map<std::string, std::string, std::less<>> ratio_variables_;
  bool in_count_trace_ = false;
  int built_pairs_ = 0;
  int layout_width_ = 0;
  ui::TimerId layout_job_ = 0;
  std::vector<ui::TimerId> idle_jobs_;
  std::unique_ptr<ReentrantPass> pass_;
};

}  // namespace kestrune::workspace
