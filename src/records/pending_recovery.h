#pragma once
// Pending result recovery: on the user's request, fetches every result that a
// provider generated for an earlier image request but that never reached the
// disk, from the recovery journals (records/result_recovery.h), without ever
// submitting a job again.
//
// Each journal is replayed through an image client in recovery mode, one client
// per journal, which only reads the reply stored in the journal or polls the
// task the first submission created (GET only). The result is saved under the
// output path the journal recorded, its task-history record is marked saved,
// the batch that sent it is told (the `saved` hook), the journal is deleted, the saved file goes to the preview and the log says
// that nothing was generated or charged again. A journal whose result cannot be
// fetched stays on disk for a later attempt.
//
// The image client lives in the generation layer above; this layer reaches it
// through RecoveryClient, made per journal by the factory the program hands in.
// The main window's parts (log, preview through its UI queue) are callbacks.
//
// Where a recovery may write: only the journal's `output` or `png_output`, and
// only when both are absolute, made of plain path components (no ".", "..", no
// NUL) and lie in the same folder, the one the run chose for the result. Any
// other journal is refused and kept.
//
// Threads: start() runs on the UI thread and returns at once; a daemon thread
// "original-result-recovery" runs a pool of RECOVERY_POOL_SIZE workers over the
// journals present at the start, in listing order, and clears the running flag
// when the last one is done, whatever happened.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace kestrune {

inline constexpr int RECOVERY_POOL_SIZE = 4;
inline constexpr const char* RECOVERY_THREAD_NAME = "original-result-recovery";
inline constexpr const char* RECOVERY_ENTRY = "原任务恢复";
inline constexpr const char* NO_PENDING_RESULTS = "没有待取回的旧结果记录。";
inline constexpr const char* RECOVERY_KEPT_PREFIX = "历史任务暂未取回，记录已保留。错误代码：";
inline constexpr const char* RECOVERY_DONE_PREFIX = "原任务下载完成：";
inline constexpr const char* RECOVERY_DONE_SUFFIX = "（未重新生成、未再次扣费）";

// A retrieved result, ready to be written.
struct RecoveredImage {
  std::string bytes;   // the file's content, already in `format` and at the journal's size
  std::string format;  // "png" is saved at png_output, anything else at output
};

// The image client in recovery mode for one journal: its own client, so its
// model family and request context belong to that journal alone. It sends to
// the journal's own route only (protocol, base address, model family) and with
// the key of the journal's own credential key, never another route's.
class RecoveryClient {
 public:
  virtual ~RecoveryClient() = default;
  // The result of the journal's first submission, from the stored reply or by
  // polling the stored task with GET and downloading the result. Never submits.
  // Raises when the result cannot be had now (still pending, failed at the
  // provider, network failure, refused route or key).
  virtual RecoveredImage retrieve() = 0;
  // Writes the whole file (a temporary sibling renamed over it), with retries;
  // raises after the last failure.
  virtual void save(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Writes the further images of the same result beside `main_file`
  // (a Midjourney result's other pictures); nothing for other families.
  virtual void save_further(const std::filesystem::path& main_file) = 0;
};

// What one press of "继续取回旧结果" came to, for the answer in the window.
struct RecoverySummary {
  size_t found = 0;    // journals present at the start
  size_t fetched = 0;  // results saved
  // Each journal kept for a later press: why, in words, with the error code
  // in brackets when there is one.
  std::vector<std::string> kept;
  // Each journal that can never be fetched (its reply never arrived, so it
  // names no task and holds no result; or its reply holds nothing to fetch):
  // why, in words. Told once, then passed over by later presses.
  std::vector<std::string> unfetchable;
};

// The answer in words: what was found, fetched and not fetched, and why
// (equal reasons counted once).
std::string recovery_summary_text(const RecoverySummary& summary);

// Makes the client of one journal record; raises when it cannot be made.
using RecoveryClientFactory = std::function<std::unique_ptr<RecoveryClient>(const ojson& journal)>;

struct PendingRecoveryHooks {
  RecoveryClientFactory client;
  // The main window's log; called from any thread.
  std::function<void(const std::string&)> log;
  // Each saved file, for the preview; called from pool threads, so it must
  // only queue the work for the UI thread.
  std::function<void(const std::filesystem::path&)> preview;
  // Each saved result, before its journal goes (on a pool thread): the
  // records of the batch that sent the request take it as done. A failure is
  // logged; the result stays saved and the journal goes all the same.
  std::function<void(const std::filesystem::path& journal, const std::filesystem::path& saved)> saved;
  // The journal folder; unset: recovery_root().
  std::optional<std::filesystem::path> journal_root;
  // Once per start, after the last journal (on the recovery thread; at once
  // on the caller's when there is no journal).
  std::function<void(const RecoverySummary&)> finished;
  // Starts the recovery thread; empty: platform::spawn_daemon.
  std::function<void(std::string, std::function<void()>)> spawn;
};

// The file that a recovery of `journal` writes for the saved format: its
// png_output for "png", its output otherwise. Throws a Chinese failure when the
// two paths break the rule above.
std::filesystem::path recovery_output_path(const ojson& journal, std::string_view format);

class PendingRecovery {
 public:
  explicit PendingRecovery(PendingRecoveryHooks hooks);
  ~PendingRecovery();
  PendingRecovery(const PendingRecovery&) = delete;
  PendingRecovery& operator=(const PendingRecovery&) = delete;

  // Starts a recovery of the journals present now, unless one is running (then
  // silently nothing). With no journal, logs NO_PENDING_RESULTS and stays idle.
  // A failure to start the thread clears the flag and reaches the caller.
  void start();
  // Whether a recovery is running; the run bar and the run start read it.
  bool running() const;

  // The worker: every journal of `journals` through the pool, returning when
  // the last is done.
  RecoverySummary recover_all(const std::vector<std::filesystem::path>& journals);
  // One journal, on the calling thread. Never raises: a failure is logged with
  // its error code and the journal stays. The reason it stays, empty when the
  // result was saved.
  std::string recover(const std::filesystem::path& journal);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune
