#pragma once
// The source photos of running batches. While a batch runs it holds a lease on
// every source file of its tasks; when it ends, the photos of the tasks that did
// not complete are cut into a new dated folder of unfinished pictures in the
// output folder ("未完成图片_<time>", marked by ".qvrn_unfinished" and listed in
// "未完成清单.csv"). A photo that another running batch still holds stays where
// it is.
//
// Threads: one process-wide re-entrant lock guards the lease table and runs
// every collection as one critical section, so the lease test of a photo and
// its move happen with no claim or release in between.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"
#include "core/task_plan.h"

namespace kestrune {

// The key of a source path: absolute, links and ".." resolved (a relative path
// taken against the working folder). One file always has one key.
std::string source_key(const std::filesystem::path& path);

// Leases every source of every task's `refs` once; returns the keys.
std::set<std::string> claim_sources(const std::vector<GenerationTask>& tasks);
// Gives back one lease per key; keys never claimed or already released are fine.
void release_sources(const std::set<std::string>& keys);
// How many running batches hold the source now (0 when none).
int source_lease_count(const std::string& key);

// One line of "未完成清单.csv".
struct UnfinishedRow {
  std::string base_name;     // "原图名称"
  std::string prompt_index;  // "第几张", decimal
  std::string failure_code;  // "错误代码"
  std::string source;        // "原位置": the source key
  std::string current;       // "当前位置": where the photo is now
  std::string outcome;       // "归集结果": "已剪切" or "保留原位：" and the reason
};

struct UnfinishedCollection {
  std::optional<std::filesystem::path> folder;  // the new folder; none when every task completed
  ojson moved = ojson::object();                // source key -> target path text, in move order
  std::vector<UnfinishedRow> rows;
};

// A collection that stopped part way. The photos moved before the failure stay
// moved; `partial` holds them (and the rows so far), the list was written when
// it could be, and every task's `refs` already point to the moved files, so the
// caller can still record where each photo went.
class UnfinishedCollectionError : public Error {
 public:
  UnfinishedCollectionError(std::string message, ErrorOptions options, UnfinishedCollection partial_value)
      : Error(std::move(message), std::move(options)), partial(std::move(partial_value)) {}
  std::string type_name() const override { return "UnfinishedCollectionError"; }

  UnfinishedCollection partial;
};

// The code an unfinished task is listed with: its own failure code; for a task
// without one whose request may have reached the provider (submission state
// "accepted" or "unknown"), UNCONFIRMED_SUBMISSION_CODE; else "E-NOT-SUBMITTED".
std::string unfinished_failure_code(const GenerationTask& task);

// Moves the sources of the tasks whose `resume_key` is not in `completed` into a
// new folder "未完成图片_<%Y%m%d_%H%M%S>" (then "_2", "_3" ...) of `output_dir`,
// keeping their paths relative to `input_dir`; skips `excluded` paths and
// sources outside the input folder; never overwrites a file. A source of a
// task whose result awaits fetching (its `_retrieval` record) is listed and
// stays where it is. Writes the marker
// and the list, and rewrites `refs` of every task to the moved locations. Call
// once per batch, after its own release_sources and after all its workers have
// finished. `now` stands in for the clock in the folder name.
UnfinishedCollection collect_unfinished(std::vector<GenerationTask>& tasks, const std::set<std::string>& completed,
                                        const std::filesystem::path& input_dir,
                                        const std::filesystem::path& output_dir,
                                        const std::vector<std::filesystem::path>& excluded = {},
                                        std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

// Moves one file to `target`, never replacing an existing one: a rename within
// one file system, else a copy with its permissions and times, flushed, then the
// source removed (the copy is taken back when the source cannot be removed).
// Failures are kestrune::Error with file-not-found or permission-denied kinds
// where they apply.
void move_file_no_replace(const std::filesystem::path& source, const std::filesystem::path& target);
// The copy-then-remove half of the move, used across file systems.
void copy_then_remove(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kestrune
