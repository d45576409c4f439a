/*
 * Keeps a JSON file per unfinished run that lists the results already saved. A RunRecorder holds
 * only the run's identity and folders; the record itself lives on disk, so saved() reads, extends
 * and rewrites the file under a lock shared by the recorders of the process. begin() has to come
 * first, because saved() does nothing without a file, and end() removes it. A later run looks the
 * record up with find_run_record and filters it with results_still_saved.
 */
#include "generation/recovery/run_record.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "core/atomic_json.h"
#include "core/local_iso_time.h"
#include "core/settings_values.h"
#include "core/state_file_read.h"
#include "platform/paths.h"
#include "records/result_recovery.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// One writer at a time reads, adds to and writes a record.
std::mutex& run_record_mutex() {
  // One lock for the whole process, whatever the folder or run key.
  static std::mutex m;
  return m;
}

// A missing member and one that is not a string both read as "".
std::string run_record_member(const ojson& data, const char* key) {
  const ojson* v = settings_value(data, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<RunRecord> run_record_of(const ojson& data) {
  // Only a value that is not an object is refused. Members that are missing or of another type
  // keep their defaults, so callers have to test the run key themselves.
  if (!data.is_object()) return std::nullopt;
  RunRecord record;
  record.run_key = run_record_member(data, "run_key");
  record.mode = run_record_member(data, "mode");
  record.output_dir = run_record_member(data, "output_dir");
  if (const ojson* tasks = settings_value(data, "tasks"); tasks && tasks->is_number_integer())
    record.tasks = tasks->get<long long>();
  record.started_at = run_record_member(data, "started_at");
  record.updated_at = run_record_member(data, "updated_at");
  if (const ojson* saved = settings_value(data, "saved"); saved && saved->is_array()) {
    for (const ojson& entry : *saved) {
      if (!entry.is_object()) continue;
      SavedRunResult result{run_record_member(entry, "task_key"), run_record_member(entry, "prefix"),
                            run_record_member(entry, "file")};
      // An entry without a task key or file name is of no use for skipping work and is dropped; an
      // empty prefix is accepted.
      if (!result.task_key.empty() && !result.file.empty()) record.saved.push_back(std::move(result));
    }
  }
  return record;
}

// A name made by this program inside the output folder; anything that could
// reach elsewhere is not one.
bool run_record_plain_name(const std::string& name) {
  // "a.png" passes; "../a.png" and "sub/a.png" do not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void run_record_add(std::vector<SavedRunResult>& saved, SavedRunResult result) {
  for (SavedRunResult& entry : saved) {
    // Task key and prefix together identify a result. Saving the same pair again replaces the
    // entry in its place, while the same task key under another prefix gets an entry of its own.
    if (entry.task_key == result.task_key && entry.prefix == result.prefix) {
      entry = std::move(result);
      return;
    }
  }
  saved.push_back(std::move(result));
}

}  // namespace

ojson RunRecord::to_json() const {
  ojson list = ojson::array();
  for (const SavedRunResult& v : saved)
    list.push_back(ojson{{"task_key", v.task_key}, {"prefix", v.prefix}, {"file", v.file}});
  return ojson{{"run_key", run_key},       {"mode", mode},       {"output_dir", output_dir},
               {"tasks", tasks},           {"saved", list},      {"started_at", started_at},
               {"updated_at", updated_at}};
}

fs::path run_record_root(std::string_view folder, const std::optional<fs::path>& root) {
  const fs::path path = (root ? *root : recovery_root()) / fs::u8path(std::string(folder));
  // Lookups come through here too, so find_run_record creates the folder even when there is no
  // record.
  platform::ensure_private_dir(path);
  return path;
}

std::optional<RunRecord> find_run_record(std::string_view folder, const std::string& run_key,
                                         const std::optional<fs::path>& root) {
  // An empty key would name the file ".json".
  if (run_key.empty()) return std::nullopt;
  const std::optional<ojson> data = read_json_state_file(run_record_root(folder, root) / (run_key + ".json"));
  if (!data) return std::nullopt;
  std::optional<RunRecord> record = run_record_of(*data);
  // The key inside the file must agree with its name, so a file copied under another run's name is
  // not taken for that run.
  if (!record || record->run_key != run_key) return std::nullopt;
  return record;
}

std::vector<SavedRunResult> results_still_saved(const RunRecord& record, const fs::path& output_dir) {
  std::vector<SavedRunResult> out;
  for (const SavedRunResult& result : record.saved) {
    // The name was read from disk and is about to be joined to the folder, so it is tested first.
    if (!run_record_plain_name(result.file)) continue;
    std::error_code ec;
    // With the error code a path that cannot be examined counts as not saved instead of throwing.
    if (fs::is_regular_file(output_dir / fs::u8path(result.file), ec)) out.push_back(result);
  }
  return out;
}

RunRecorder::RunRecorder(std::string folder, std::string run_key, std::string mode, fs::path output_dir,
                         std::optional<fs::path> root)
    : folder_(std::move(folder)),
      run_key_(std::move(run_key)),
      mode_(std::move(mode)),
      output_dir_(std::move(output_dir)),
      root_(std::move(root)) {}

fs::path RunRecorder::file() const { return run_record_root(folder_, root_) / (run_key_ + ".json"); }

void RunRecorder::begin(long long tasks, const std::vector<SavedRunResult>& carried) const {
  std::lock_guard lock(run_record_mutex());
  const fs::path path = file();
  std::error_code ec;
  // A missing file also reads as nothing, hence the test for existence: only a file that is there
  // and does not parse is moved aside.
  if (fs::exists(path, ec) && !read_json_state_file(path)) move_aside_bad_file(path);
  RunRecord record;
  record.run_key = run_key_;
  record.mode = mode_;
  record.output_dir = output_dir_.string();
  record.tasks = tasks;
  // The file is replaced as a whole, so results of an earlier run stay on record only if the
  // caller passes them in `carried`.
  record.saved = carried;
  record.started_at = record.updated_at = local_iso_now();
  atomic_write_json(path, record.to_json(), JsonFileForm::readable);
}

void RunRecorder::saved(SavedRunResult result) const {
  std::lock_guard lock(run_record_mutex());
  const fs::path path = file();
  std::error_code ec;
  // Writing now would bring back the record that end() removed.
  if (!fs::exists(path, ec)) return;
  const std::optional<ojson> data = read_json_state_file(path);
  std::optional<RunRecord> record = data ? run_record_of(*data) : std::nullopt;
  if (!record) {
    // Damaged since it was written: kept aside, and this run's own result
    // starts a record of its own.
    move_aside_bad_file(path);
    // Results listed before the damage remain only in the file set aside. The recorder does not
    // hold the task count, so it stays 0 here.
    record.emplace();
    record->run_key = run_key_;
    record->mode = mode_;
    record->output_dir = output_dir_.string();
    record->started_at = local_iso_now();
  }
  // Added to what was just read from disk, not to a list in memory, so results recorded meanwhile
  // by another recorder of the same run are kept.
  run_record_add(record->saved, std::move(result));
  record->updated_at = local_iso_now();
  atomic_write_json(path, record->to_json(), JsonFileForm::readable);
}

void RunRecorder::end() const noexcept {
  try {
    std::lock_guard lock(run_record_mutex());
    std::error_code ec;
    // A failed removal is ignored; the record then stays and a later lookup can still find it.
    fs::remove(file(), ec);
  } catch (...) {
    // The folder could not even be named: there is no record to remove.
  }
}

}  // namespace kestrune
