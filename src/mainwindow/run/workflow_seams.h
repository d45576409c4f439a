#pragma once
// The batch run's workflow functions, filled from the tool libraries that
// implement them. Every run of the main window gets this one record.
#include "batch/workflow_seams.h"

namespace kestrune {

batch::WorkflowSeams make_workflow_seams();

}  // namespace kestrune
