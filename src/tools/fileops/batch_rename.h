#pragma once
// In-place sequential renaming of the seller's photos: prefix, number, suffix,
// each file staying in its own folder. Every file is first moved aside to a
// temporary name and only then given its final name, so files of one batch can
// exchange names; a stop while files are being moved aside gives every file
// its old name back.
//
// A batch can also be cut short by a kill. Before the first move the call
// writes one journal of every (source, temporary, target) triple into the
// private folder "重命名记录" of the per-user data folder; it removes the
// journal when it ends leaving no temporary name behind.
// recover_interrupted_renames() settles what a killed batch left. No file is
// ever deleted or replaced: every move refuses a taken name.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/threads.h"

namespace kestrune::tools {

namespace fs = std::filesystem;

// Temporary names begin with this in the file's own folder.
inline constexpr std::string_view RENAME_TEMP_PREFIX = ".qvrn_rename_";
// The journal folder's name inside the per-user data folder of the program.
inline constexpr std::string_view RENAME_JOURNAL_FOLDER = "重命名记录";

struct RenameResult {
  std::size_t done = 0;  // files that now carry their new name
  // For each file whose final rename failed, in order: the source path and
  // the failure's message ("目标已存在" for a name taken meanwhile).
  std::vector<std::pair<std::string, std::string>> errors;
  std::size_t cancelled = 0;  // always 0: a stop ends the call with InterruptedError
  std::vector<std::pair<fs::path, fs::path>> plan;  // (source, target) in processing order
};

// progress(processed, total, done) after each file given its final name (or
// sent back): files handled so far, files in the plan, successful renames so far.
using RenameProgress = std::function<void(std::size_t processed, std::size_t total, std::size_t done)>;

// Renames `files` in list order (shuffled first with the system's random
// source when `shuffle`) to the cleaned prefix, the number from `start`
// (at least 0) zero-padded to `digits` (at least 1) and the file's suffix in
// lower case. A number whose name is taken by anything in the file's folder
// outside the list is skipped (names compared case-folded); the numbering runs
// on across folders. `output` is accepted and not used.
//
// `stop` is looked at before each file is moved aside: when set, every file
// already moved aside gets its old name back and InterruptedError("已停止") is
// thrown. Any other failure while moving aside is rolled back the same way and
// thrown. Once every file is aside, each takes its final name; a name taken
// meanwhile gives the entry (source, "目标已存在") in `errors` and the file its
// old name back when that is free (else it keeps its temporary name, which the
// journal keeps for recovery).
RenameResult rename_images(const std::vector<fs::path>& files, const fs::path& output, std::string_view prefix,
                           long long start = 1, long long digits = 5, bool shuffle = false,
                           const platform::StopEvent* stop = nullptr, const RenameProgress& progress = {});

// The prefix as the renaming uses it: white space trimmed, each of
// < > : " / \ | ? * and U+0000..U+001F replaced by "_", "图片" when empty.
std::string clean_rename_prefix(std::string_view prefix);

// Failures of recovery that carry no code of their own: a name held on both
// sides, a journal that cannot be read, a move the system refused for a
// reason other than a missing file or a denied access.
inline constexpr std::string_view RENAME_RECOVERY_CODE = "E-RENAME-RECOVERY";

// A file (or a journal) recovery could not settle.
struct RenameLeft {
  fs::path path;        // where it lies now: a temporary name, or the journal moved aside
  fs::path source;      // the file's old name; empty for a journal
  std::string reason;   // in Chinese
  std::string code;     // "E-FILE-PERMISSION", RENAME_RECOVERY_CODE, ...
};

// What recovery did with the journals of batches cut short.
struct RenameRecovery {
  std::size_t recovered = 0;  // temporary files given their old or their new name
  // Per folder, in the order of the paths: files given back their old name
  // and files given their new name.
  struct Folder {
    fs::path folder;
    std::size_t old_names = 0;
    std::size_t new_names = 0;
    // Of the batch's files in the folder: all, and those that had taken their
    // new name before it stopped.
    std::size_t listed = 0;
    std::size_t renamed_before = 0;
  };
  std::vector<Folder> folders;
  std::vector<RenameLeft> left;  // in the order met
  bool empty() const { return recovered == 0 && left.empty(); }
};

// The journal folder: "KestruneAI/重命名记录" in the local per-user folder.
fs::path rename_journal_dir();

// Settles every journal that a batch cut short left behind: each listed
// temporary file that still exists goes back to its old name when that is
// free, else to its new name when that is free, else stays and is reported.
// Files whose old name is held by a file of the same batch that already took
// its new name move on to their own new name first, so one batch never blocks
// itself. Each journal is removed once handled; one that does not parse is
// moved aside. An entry whose three names are not one folder's, or whose
// temporary name is not one a batch gives, moves nothing. Waits while a
// renaming runs in any process. Never deletes a user's file.
RenameRecovery recover_interrupted_renames();

// The seller's lines after a recovery, in the page's wording: one per folder
// that got files back ("已恢复上次中断的批量重命名：<n> 张图片已恢复到 <folder>
// （原名 <a> 张，新名 <b> 张）", and when the batch had stopped part way
// "；该批重命名在中途停止，共 <n> 张，其中 <c> 张已改为新名"), then one per file or journal left, naming
// it, the reason and the code. None when nothing was found.
std::vector<std::string> rename_recovery_lines(const RenameRecovery& recovery);

// recover_interrupted_renames() and its lines; a failure of recovery itself
// (the journal folder cannot be locked or listed) is one line naming the
// folder, the reason and the code. Never throws.
std::vector<std::string> recover_interrupted_renames_report();

}  // namespace kestrune::tools
