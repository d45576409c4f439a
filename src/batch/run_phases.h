#pragma once
// The phases of a batch run up to the first submission, each on the run's own
// thread. A phase that returns false has ended the run early (its messages
// given); a failure goes to the run's failure handler.
#include <string>
#include <string_view>

#include "batch/batch_run.h"

namespace kestrune::batch {

// A setting as text; "" when absent or not set.
std::string setting_text_or_empty(const ojson& settings, std::string_view key);
// A setting the run cannot do without; a kestrune::Error names it when absent.
const ojson& required_setting(const ojson& settings, std::string_view key);

// Creates a folder with its missing parents; a failure is a kestrune::Error
// with a Chinese message.
void create_folder(const fs::path& folder);

// Run log, custom-name preparation, folders and parameters, resume folder.
bool start_up(BatchRun& run);
// Reloads the batch of the output folder: its tasks, the source check and
// its identity.
bool resume_batch(BatchRun& run);
// The task list of a new batch.
bool plan_new_batch(BatchRun& run);
// Resume keys, batch id, batch folder, batch file and index of a new batch.
void create_batch_records(BatchRun& run);
// Completions, the tasks to submit, the progress text and the early ends.
bool start_records(BatchRun& run);

}  // namespace kestrune::batch
