#pragma once
// The records an image batch keeps in its output folder, from which an
// interrupted batch resumes without generating any image twice: the resume
// index naming the active batch, one batch file per batch, the older
// single-file record that is still read, and the progress text.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/product_discovery.h"

namespace kestrune::batch {

namespace fs = std::filesystem;

inline constexpr std::string_view RESUME_DIR_NAME = BATCH_RECORD_FOLDER_NAME;
inline constexpr std::string_view RESUME_INDEX_NAME = "最近一次任务.json";
inline constexpr std::string_view LEGACY_RESUME_NAME = "KestruneAI_断点续跑记录.json";
inline constexpr std::string_view PROGRESS_TEXT_NAME = "KestruneAI_任务进度.txt";
// The batch id of a record that has none.
inline constexpr std::string_view LEGACY_BATCH_ID = "历史任务";

// Status words of the progress text.
inline constexpr std::string_view STATUS_RUNNING = "运行中";
inline constexpr std::string_view STATUS_AWAITING_CONFIRMATION = "仍有未完成任务，提交结果待确认";
inline constexpr std::string_view STATUS_ALL_DONE = "已全部完成";
inline constexpr std::string_view STATUS_ROUND_OVER = "本轮已结束，仍有未完成任务";
inline constexpr std::string_view STATUS_STOPPED = "已中断，下次可继续";
inline constexpr std::string_view STATUS_FAILED = "异常中断，下次可继续";

using TimePoint = std::chrono::system_clock::time_point;

// Local time "%Y-%m-%d %H:%M:%S", the form of every time in the records.
std::string record_time(TimePoint when);
// Local time "%Y%m%d_%H%M%S_%f": date, time and microseconds, 22 characters.
std::string batch_id_at(TimePoint when);
// "任务_<batch id>.json".
std::string batch_file_name(std::string_view batch_id);

// The index of a new batch: `version` 2, `active_file`, `batch_id` and an
// empty `completed`.
ojson new_resume_index(std::string_view batch_file_name, std::string_view batch_id);
// The index after closing: empty names, `status` "closed", empty `completed`.
ojson closed_resume_index();

// The batch file that an index names, or none. `active_file` (surrounding
// blanks removed) counts only as a bare file name, with no separator, not ".."
// or ".", whose resolved place lies directly in `resume_dir`; anything else
// names no batch file, so a crafted index cannot make a run read or rewrite a
// file elsewhere.
std::optional<fs::path> indexed_batch_file(const fs::path& resume_dir, const ojson& index);

// The active record of an output folder: the batch file that the index names
// when it exists, else the legacy resume file when it exists (passed over when
// `skip_closed_legacy` is set and its `status` is "closed"). When the named
// batch file is missing and no legacy file is taken, that missing path is
// returned; none when nothing is named at all.
std::optional<fs::path> active_resume_record(const fs::path& output_dir, bool skip_closed_legacy);

// A completion record counts when it is an object whose `output_path` names a
// regular file of more than 0 bytes lying inside one of `output_roots`; any
// other value, or an operating-system error while testing, does not.
bool valid_completion(const ojson& record, const std::vector<fs::path>& output_roots);

// A task of an output folder's active batch whose request went out and whose
// result was never confirmed saved: the provider may have charged for it.
struct UnconfirmedTask {
  std::string resume_key;
  // What a new batch carries over so that it does not send the task again:
  // the record's `_submission_state`, `_attempted_once` and `_failure_code`.
  ojson submission = ojson::object();
  // A recovery record of the reply exists ("继续取回旧结果" can fetch it).
  bool fetchable = false;
};

// A result the last batch saved for a task that a new batch would make
// again: its resume key and its completion record.
struct SavedResult {
  std::string resume_key;
  ojson completion = ojson::object();
};

// What the active batch of an output folder left for a new batch of the same
// work: whether it ended short of its end (its progress text still says it
// runs, was stopped or failed, or there is none), the tasks it saved and the
// tasks it sent without a confirmed result.
struct EarlierBatch {
  bool ended_short = false;
  std::vector<SavedResult> saved;
  std::vector<UnconfirmedTask> unconfirmed;
};

// The tasks of the active batch of `output_dir` that a new batch of
// `settings` over `input_dir` would make again: its prompt one of the
// settings' prompts (unless an entrance's prompt jobs give them) and the same
// resume key under these settings (the same photos unchanged, the same
// parameters). Saved: a valid completion or a result the retrieval saved.
// Unconfirmed: not saved, submission "unknown" or "accepted". An unreadable
// record holds none. Reads only.
EarlierBatch earlier_batch(const fs::path& output_dir, const fs::path& input_dir, const ojson& settings);

// earlier_batch(...).unconfirmed.
std::vector<UnconfirmedTask> unconfirmed_tasks(const fs::path& output_dir, const fs::path& input_dir,
                                               const ojson& settings);

// Whether the progress text of `output_dir` says its batch ended short of its
// end: running (a killed or quit program never rewrote it), stopped, failed,
// or missing or unreadable.
bool batch_ended_short(const fs::path& output_dir);

// An entry of `pending_downloads`: a result that was generated but not
// downloaded.
ojson pending_download_entry(std::string_view task_id, std::string_view result_url, std::string_view base_name,
                             const ojson& prompt_index, TimePoint when);

// The progress text: six lines (seven with `last_name`), each ended by LF.
// A status that promises work for next time or says some is left
// (stopped, failed, round over, awaiting confirmation) reads
// STATUS_ALL_DONE once `done` reaches `total`: nothing is left to continue.
std::string progress_text(std::string_view status, size_t total, size_t done, TimePoint when,
                          std::string_view last_name = "");
// The progress text of a closed batch (three lines).
std::string closed_progress_text(TimePoint when);

}  // namespace kestrune::batch
