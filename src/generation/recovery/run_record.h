#pragma once
// The record of a run that has not ended yet: which of its results are
// already saved. A paid request's own records (the recovery journal, the
// pending-video record) cover a result until it is saved; this record covers
// it afterwards, so that a run cut short by a quit, a stop, a kill or a crash
// knows, when it is started again on the same work and output folder, which
// results were paid for and saved. It is written when the run has its task
// list and again as each result is in place, and removed when the run went
// through all its tasks without being stopped. It holds no key.
//
// Records are JSON files named by the run's key (64 hexadecimal digits) in a
// folder of the recovery folder (records/result_recovery.h) that each kind of
// run names. Writes of one process are serialised: two runs of the same work
// (one stopped and still fetching, one started after it) add to one record
// without losing each other's results.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace kestrune {

struct SavedRunResult {
  std::string task_key;  // what makes the task the same work
  std::string prefix;    // the task's label
  std::string file;      // the saved result's name in the output folder
};

struct RunRecord {
  std::string run_key;
  std::string mode;
  std::string output_dir;
  long long tasks = 0;  // how many results the run makes
  std::vector<SavedRunResult> saved;
  std::string started_at;  // local ISO 8601 time with offset
  std::string updated_at;

  ojson to_json() const;
};

// `folder` in recovery_root() (or in `root`), created private.
std::filesystem::path run_record_root(std::string_view folder,
                                      const std::optional<std::filesystem::path>& root = std::nullopt);

// The record of the run key in `folder`, when one is there and reads as a
// record.
std::optional<RunRecord> find_run_record(std::string_view folder, const std::string& run_key,
                                         const std::optional<std::filesystem::path>& root = std::nullopt);

// The record's results still in place in `output_dir` under a plain file name.
std::vector<SavedRunResult> results_still_saved(const RunRecord& record, const std::filesystem::path& output_dir);

// The record of one run as it goes. Each call writes the whole record
// atomically (flushed) or raises; a failed write leaves the previous record.
class RunRecorder {
 public:
  RunRecorder(std::string folder, std::string run_key, std::string mode, std::filesystem::path output_dir,
              std::optional<std::filesystem::path> root = std::nullopt);

  // Writes the run's record afresh: `tasks` results, of which `carried` were
  // saved by the earlier run and are not made again. An earlier record that
  // does not parse is moved aside first.
  void begin(long long tasks, const std::vector<SavedRunResult>& carried) const;
  // Adds a saved result to the record on disk. Nothing once the record is
  // gone: a run of the same work that ended meanwhile removed it.
  void saved(SavedRunResult result) const;
  // The run went through all its tasks: the record goes.
  void end() const noexcept;

 private:
  std::filesystem::path file() const;

  std::string folder_;
  std::string run_key_;
  std::string mode_;
  std::filesystem::path output_dir_;
  std::optional<std::filesystem::path> root_;
};

}  // namespace kestrune
