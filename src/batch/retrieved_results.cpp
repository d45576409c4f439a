#include "batch/retrieved_results.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "batch/engine_support.h"
#include "core/path_resolve.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "records/result_recovery.h"

namespace kestrune::batch {

namespace {

// The retrieval saves from several threads at once: each batch file is read
// and rewritten by one of them at a time.
std::mutex& batch_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Whether the task's answered request is the one of the journal: journal ids
// are random and never reused, so the name alone tells.
bool refers_to_journal(const ojson& task, std::string_view journal_name) {
  const ojson* retrieval = settings_value(task, "_retrieval");
  if (!retrieval || !retrieval->is_object()) return false;
  const ojson* file = settings_value(*retrieval, "recovery_file");
  return file && file->is_string() &&
         fs::path(file->get_ref<const std::string&>()).filename().string() == journal_name;
}

// Whether the task was to save its result at `file` (resolved): a kill
// between the journal's reply and the batch record's update leaves the task
// without a reference to its journal, and its planned name alone tells,
// as no two tasks of a batch share a name.
bool planned_at(const ojson& task, const fs::path& file) {
  for (std::string_view key : {"out_path", "png_out_path"}) {
    const std::string path = member_text(task, key);
    if (!path.empty() && resolved_path_or_absolute(fs::path(path)) == file) return true;
  }
  return false;
}

}  // namespace

ojson completion_record(const GenerationTask& task, const fs::path& output_path, TimePoint when) {
  const ojson* index = settings_value(task, "prompt_index");
  ojson completion = ojson::object();
  completion["output_path"] = resolved_path_or_absolute(output_path).string();
  completion["base_name"] = member_text(task, "base_name");
  completion["prompt_index"] = index ? json_whole_number(*index, "prompt_index") : 0;
  completion["completed_at"] = record_time(when);
  return completion;
}

std::optional<fs::path> result_saved_by_retrieval(const GenerationTask& task,
                                                  const std::vector<fs::path>& output_roots) {
  try {
    const ojson* retrieval = settings_value(task, "_retrieval");
    if (!retrieval || !retrieval->is_object()) return std::nullopt;
    const std::optional<fs::path> journal = referenced_journal(*retrieval);
    if (!journal) return std::nullopt;
    // Only a journal known to be gone: one that cannot be looked at may still
    // hold a result not yet saved.
    struct stat st {};
    if (::lstat(journal->c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    for (std::string_view key : {"out_path", "png_out_path"}) {
      const std::string path = member_text(task, key);
      if (!path.empty() && valid_completion(ojson{{"output_path", path}}, output_roots)) return fs::path(path);
    }
  } catch (const std::exception&) {
    // A task that cannot be read is not taken as done.
  }
  return std::nullopt;
}

bool record_retrieved_result(const fs::path& saved, std::string_view journal_name, TimePoint when) {
  std::lock_guard lock(batch_file_mutex());
  const fs::path file = resolved_path_or_absolute(saved);
  for (fs::path folder = file.parent_path();; folder = folder.parent_path()) {
    const std::optional<fs::path> record = active_resume_record(folder, /*skip_closed_legacy=*/true);
    std::error_code ec;
    if (record && fs::is_regular_file(*record, ec)) {
      std::optional<ojson> data = read_json_state_file(*record);
      const ojson* snapshot = data && data->is_object() ? settings_value(*data, "task_snapshot") : nullptr;
      if (snapshot && snapshot->is_array()) {
        const ojson* found = nullptr;
        for (const ojson& task : *snapshot)
          if (task.is_object() && refers_to_journal(task, journal_name)) {
            found = &task;
            break;
          }
        if (!found)
          for (const ojson& task : *snapshot)
            if (task.is_object() && planned_at(task, file)) {
              found = &task;
              break;
            }
        if (found && !member_text(*found, "resume_key").empty()) {
          const ojson& task = *found;
          const std::string key = member_text(task, "resume_key");
          ojson completion = completion_record(task, file, when);
          BatchFile batch(*record, std::move(*data));
          batch.set_completion(key, std::move(completion));
          batch.set("updated_at", record_time(when));
          batch.write();
          return true;
        }
      }
    }
    if (folder == folder.parent_path()) return false;
  }
}

}  // namespace kestrune::batch
