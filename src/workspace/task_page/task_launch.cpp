/*
 * Carries one start request from the task page to the run: it reads the page and the main window
 * into a snapshot, has decide_launch judge it, and writes the outcome back through the host.
 * launch_task_generation owns that sequence and apply_launch_writes does the writing. The writes
 * are applied before the refusal is looked at, so a refused launch can still change the main
 * window. The run is started after the writes, and only without a refusal.
 */
#include "workspace/task_page/task_launch.h"

#include <memory>
#include <optional>
#include <string_view>

#include "catalog/entry_catalog.h"
#include "ui/dialogs.h"
#include "widgets/widget_support.h"
#include "ui/variables.h"
#include "workspace/task_page/task_launch_rules.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune::workspace {

namespace {

// An absent value leaves the variable as it is; a present but empty text clears it.
void set_text(ui::VariableStore& vars, std::string_view name, const std::optional<std::string>& value) {
  if (value) vars.set(name, *value);
}

void set_number(ui::VariableStore& vars, std::string_view name, const std::optional<long long>& value) {
  if (value) vars.set(name, std::to_string(*value));
}

// The main window's prompt box takes the run's prompts, one per line.
void write_prompt_box(WorkspaceApp& host, const std::string& text) {
  const auto box = host.widget(workspace_names::TEXT_PROMPT_TEXT);
  if (box) widgets::replace_text(host.tk(), *box, text);
}

}  // namespace

void apply_launch_writes(WorkspaceApp& host, const LaunchWrites& w,
                         const std::function<void(const std::string& view)>& set_last_task_view) {
  ui::VariableStore& vars = host.variables();
  // Set for a custom-name batch that was not refused; otherwise the user's own folder stays in the
  // variable.
  set_text(vars, workspace_names::OUTPUT_DIR_VAR, w.output_dir);
  if (w.last_task_view && set_last_task_view) set_last_task_view(*w.last_task_view);
  set_text(vars, workspace_names::WORK_MODE_VAR, w.work_mode);
  set_text(vars, "reference_dir_var", w.reference_dir);
  set_text(vars, workspace_names::BUILTIN_GENERATION_MODE_VAR, w.builtin_generation_mode);
  set_text(vars, "builtin_style_var", w.builtin_style);
  set_text(vars, "builtin_framework_var", w.builtin_framework);
  set_text(vars, workspace_names::PROMPT_SOURCE_MODE_VAR, w.prompt_source_mode);
  set_text(vars, "ref_mode_var", w.ref_mode);
  set_number(vars, "max_refs_var", w.max_refs);
  set_text(vars, "prompt_mode_var", w.prompt_mode);
  set_number(vars, "text_prompt_count_var", w.prompt_count);
  set_number(vars, "builtin_prompt_count_var", w.prompt_count);
  // The entrance state, the prompt list and the work mode's prompt buffer.
  host.apply_task_launch_state(w);
  // Present only when the launch got through its last step, so a refusal leaves the prompt box and
  // its summary alone.
  if (w.prompt_text) {
    host.update_prompt_source_ui();
    write_prompt_box(host, *w.prompt_text);
    host.update_text_prompt_summary();
  }
  set_text(vars, TASK_STATUS_VAR, w.task_status);
}

bool launch_task_generation(WorkspaceApp& host, const TaskLaunchPage& page) {
  // Held for the whole call, because the view below is taken from this object.
  const std::shared_ptr<catalog::EntryCatalog> catalogue = host.entrance_catalog();
  const catalog::CatalogView view = catalog::catalog_view(*catalogue);
  const WorkspaceNeighbours& outside = host.workspace_neighbours();
  const LaunchSnapshot snapshot =
      read_launch_snapshot(host.variables(), page.state, view, page.selected_style_indices);
  const TaskRuleNeighbours rules =
      task_rule_neighbours(outside, [&host](std::string_view framework) { return host.builtin_single_prompt(framework); });
  // The callbacks here refer to host and are called while decide_launch runs, within this
  // function.
  const LaunchNeighbours neighbours =
      launch_neighbours(page.state, view, rules, outside, [&host](const std::string& prompt, const std::string& framework) {
        return host.builtin_entry_prompt(prompt, framework);
      });
  const LaunchDecision decision = decide_launch(snapshot, neighbours);
  // Comes before the refusal test, since the decision also carries what was settled before the
  // refusal.
  apply_launch_writes(host, decision.writes, page.set_last_task_view);
  if (decision.refusal) {
    host.dialogs().warning(decision.refusal->title, decision.refusal->text);
    return false;
  }
  host.start_task_generation();
  return true;
}

}  // namespace kestrune::workspace
