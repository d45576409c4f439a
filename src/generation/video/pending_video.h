#pragma once
// The record of a paid video task that has not reached the disk yet: written
// as soon as the provider names the task, deleted once the video is in place
// or the provider reports the task failed. After a crash, a kill or a download
// that gave up, the task is fetched again from this record by reading the
// provider's task, never by submitting it again. A record holds no key.
//
// A creating request is on record before it leaves, as "sent" (no task id
// yet): a process that ends before the reply arrives leaves the relay's task
// made and charged, and nothing else that says so. The same file becomes the
// ordinary record once the reply names the task, and goes when the relay
// plainly refused the request or it never left the machine.
//
// Records are small JSON files named by a 32-digit hexadecimal id in the
// "videos" folder of the recovery folder (records/result_recovery.h).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace kestrune {

struct PendingVideo {
  std::filesystem::path file;  // the record's own file
  std::string id;              // 32 hexadecimal digits, the file's stem
  std::string task_id;         // the provider's task id
  std::string model;
  std::string poll_url;        // secret query values masked
  std::string output_path;     // where the call meant to write the video
  std::string task_key;        // the caller's key of the job, "" when none
  std::string created_at;      // local ISO 8601 time with offset
  // A sent record the seller answered "not again" about: "held"; "" while
  // unanswered.
  std::string answer;

  // Sent, and the relay's task not known yet: nothing to poll.
  bool awaiting_task() const { return task_id.empty(); }
  ojson to_json() const;
};

// "videos" in recovery_root() (or in `root`), created private.
std::filesystem::path pending_video_root(const std::optional<std::filesystem::path>& root = std::nullopt);

// Writes a new record (atomically, flushed) and returns it. Raises on a
// failed write.
PendingVideo write_pending_video(std::string task_id, std::string model, std::string_view poll_url,
                                 std::string output_path, std::string task_key,
                                 const std::optional<std::filesystem::path>& root = std::nullopt);

// Writes the record of a creating request about to be sent for `task_key`
// (atomically, flushed) and returns it. Raises on a failed write.
PendingVideo write_sent_video(std::string model, std::string output_path, std::string task_key,
                              const std::optional<std::filesystem::path>& root = std::nullopt);

// Turns a sent record into the ordinary record of the task the relay named,
// in the same file. Raises on a failed write; the sent record stays then.
void record_video_task(PendingVideo& record, std::string task_id, std::string_view poll_url);

// Every readable record in the folder with a task to fetch; files that are
// not records (other names, broken JSON, missing task id or poll address) and
// sent records are skipped.
std::vector<PendingVideo> list_pending_videos(const std::optional<std::filesystem::path>& root = std::nullopt);

// The newest record written for `task_key`; nullopt for an empty key or when
// there is none.
std::optional<PendingVideo> find_pending_video(std::string_view task_key,
                                               const std::optional<std::filesystem::path>& root = std::nullopt);

// The sent records of `task_key` not answered yet, oldest first; none for an
// empty key.
std::vector<PendingVideo> find_sent_videos(std::string_view task_key,
                                           const std::optional<std::filesystem::path>& root = std::nullopt);
// Whether any sent record, answered or not, is in the folder.
bool any_sent_video(const std::optional<std::filesystem::path>& root = std::nullopt);

// Settles every unanswered sent record of `task_key` by the seller's answer
// "not again" to the question about it: the file stays, for the seller and
// the run log, as state "settled" with the answer and its time, and the job
// is held back at every later start without asking (held_by_answer). A
// record that cannot be rewritten stays as it was. (Sent again, a record
// goes once the new request is on record.)
void hold_sent_videos(std::string_view task_key,
                      const std::optional<std::filesystem::path>& root = std::nullopt) noexcept;
// Whether the seller answered "not again" about a sent record of `task_key`:
// that job is held back without asking.
bool held_by_answer(std::string_view task_key, const std::optional<std::filesystem::path>& root = std::nullopt);

// Deletes the record's file; a missing file or a failed deletion is ignored.
void remove_pending_video(const PendingVideo& record) noexcept;

}  // namespace kestrune
