#pragma once
// Freezing a batch's tasks for resuming, the stable identity of a task, and the
// reader of resume files that never fails.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/task_plan.h"

namespace kestrune {

// One snapshot entry per task with exactly the 32 members a resumed batch
// needs, in their fixed order; members a task lacks take their defaults
// (`_submission_state` "not_sent", `_failure_code` "E-NOT-SUBMITTED",
// `_retrieval` null, false, 0 or ""). `refs` become absolute paths with links
// resolved. Returns a JSON array. Throws kestrune::Error when a value cannot be
// converted (a `group_index` that is no number, a `refs` entry that is no text).
ojson serialize_generation_tasks(const std::vector<GenerationTask>& tasks);

// Folders that paths read back from a snapshot must resolve inside. An empty
// list leaves that kind of path unchecked.
struct SnapshotPathRoots {
  std::vector<std::filesystem::path> refs;     // reference photos
  std::vector<std::filesystem::path> outputs;  // `out_path` and `png_out_path`
};

// The tasks of a stored `task_snapshot` value, in its order. Anything that is
// not an array gives no tasks; entries that are not objects or lack a true
// `resume_key` are skipped; every member of an entry is kept. Throws
// kestrune::Error when `refs` is not a list of texts, or when `roots` is given
// and a reference (`pipeline_reference` included) or output path lies outside
// its folders.
std::vector<GenerationTask> deserialize_generation_tasks(const ojson& snapshot,
                                                         const SnapshotPathRoots* roots = nullptr);

// A task read back by the per-task form of the loader.
struct SnapshotTask {
  GenerationTask task;
  // Why the task may not run ("" when it may): a reference that leads out of
  // the reference folders. Only this task fails; the others run.
  std::string refused;
  // Kept output places that led out of the output folders were emptied.
  bool outputs_dropped = false;
};

// The per-task form of deserialize_generation_tasks, for resuming a batch
// whose file may have been edited by hand: a task with a reference (or a
// `pipeline_reference`) outside `roots.refs` is kept and marked refused; `out_path` with `png_out_path`
// (both together) and `custom_output_dir` outside `roots.outputs` are emptied,
// so the task is named afresh. An empty root list leaves that kind unchecked.
// Throws kestrune::Error when `refs` is not a list of texts.
std::vector<SnapshotTask> deserialize_generation_tasks_per_task(const ojson& snapshot,
                                                                const SnapshotPathRoots& roots);

// The canonical identity text of a task: the references (relative to
// `input_dir` with "/" separators when inside it, letter case ignored for that
// test; else absolute) with their size and modification time in nanoseconds
// (0 and 0 when unreadable), the task's identity fields and the identity
// settings, as JSON with sorted members, no blanks and non-ASCII kept.
std::string generation_resume_identity_text(const GenerationTask& task, const std::filesystem::path& input_dir,
                                            const ojson& settings);

// SHA-256 of the identity text, 64 lower-case hexadecimal digits.
std::string generation_resume_key(const GenerationTask& task, const std::filesystem::path& input_dir,
                                  const ojson& settings);

// The top-level object of a resume index or batch resume file when it parses
// and holds an object `completed`; otherwise a new {"version": 1,
// "completed": {}}. Never fails.
ojson load_generation_resume_file(const std::filesystem::path& path);

}  // namespace kestrune
