#pragma once
// "开始生成" on the Tk thread: the task page and the main window read into one
// snapshot, the launch decided, and what the decision leaves written applied
// through the main window's variables, prompt box and entrance state. A
// refusal shows its warning; a complete launch starts the run.
#include <functional>
#include <string>
#include <vector>

#include "catalog/task_page_state.h"
#include "workspace/workspace_app.h"

namespace kestrune::workspace {

// The launch's own rules (task_launch_rules.h), whose texts the page does not
// need to see.
struct LaunchWrites;

// The task page as the launch reads it, and the workspace's one attribute a
// launch writes.
struct TaskLaunchPage {
  catalog::TaskPageState state;
  // The multiple selection, in the order the styles were selected.
  std::vector<long long> selected_style_indices;
  // The workspace's current-task navigation ("img2img_task").
  std::function<void(const std::string& view)> set_last_task_view;
};

// One press of "开始生成"; whether the run was asked to start (false: refused).
bool launch_task_generation(WorkspaceApp& host, const TaskLaunchPage& page);

// Writes what a launch leaves on the main window, in the launch's order:
// control variables, entrance state, the prompt box with its dependent
// controls and summary, and the task page's status line.
void apply_launch_writes(WorkspaceApp& host, const LaunchWrites& writes,
                         const std::function<void(const std::string& view)>& set_last_task_view);

}  // namespace kestrune::workspace
