#pragma once
// What a task page launch leaves in the main window's entrance state: the
// members its writes set, copied into the attributes that collecting the
// settings turns into settings keys; unset members stay.
#include "batch/run_host.h"
#include "workspace/task_page/task_launch_rules.h"

namespace kestrune {

void apply_launch_attributes(batch::WorkspaceAttributes& attributes, const workspace::LaunchWrites& writes);

}  // namespace kestrune
