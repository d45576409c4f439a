#pragma once
// Results of a batch that "继续取回旧结果" saved outside the batch's own run.
// A result saved is done for every later step: resuming the batch, the
// question before a new batch over the same folder, and the collection of
// unfinished photos all read the batch file's completions, so the retrieval
// records its result there, and a resumed batch takes a result the retrieval
// saved without a record (a kill in between, an older build) as done too.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "batch/batch_file.h"
#include "batch/resume_records.h"
#include "core/json_text.h"
#include "core/task_plan.h"

namespace kestrune::batch {

// The completion record of `task` saved at `output_path`: `output_path`
// (resolved), `base_name`, `prompt_index` and `completed_at`. Throws
// kestrune::Error when the task's `prompt_index` is no whole number.
ojson completion_record(const GenerationTask& task, const fs::path& output_path, TimePoint when);

// The saved result of a task whose request was answered but whose completion
// is not recorded, when the retrieval saved it: its `_retrieval` names a
// journal that is gone (a journal goes only once its result is whole on
// disk) and its `out_path` or `png_out_path` is a valid completion within
// `output_roots` (see valid_completion). None otherwise, or when anything
// cannot be read.
std::optional<fs::path> result_saved_by_retrieval(const GenerationTask& task,
                                                  const std::vector<fs::path>& output_roots);

// Records `saved`, the result that the request of the journal named
// `journal_name` ("<32 hex digits>.json") brought, as the completion of its
// task in the batch that sent it: the active batch of the nearest folder
// around `saved` one of whose tasks refers to that journal. A batch file that
// does not parse is left alone. Returns whether a batch took it. Throws
// kestrune::Error when the batch file cannot be written (it stays whole).
bool record_retrieved_result(const fs::path& saved, std::string_view journal_name, TimePoint when);

}  // namespace kestrune::batch
