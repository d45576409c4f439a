#pragma once
// Reports changed task-history rows to the maker's control-plane service.
//
// One background thread per process ("task-history-sync") waits up to 30 s or
// until a history write wakes it, pauses 1 s so that a burst of writes goes out
// together, then sends at most 20 batches of at most 100 changed rows (oldest
// first). A row is marked reported only after the service acknowledged its whole
// batch, and only for the revision that was sent: a row written again meanwhile
// stays changed and goes out with its newer revision. After every cycle a small
// status file beside the database says whether the cycle succeeded, how many
// rows still wait and, after a failure, its error code.
//
// Reporting only reads the history, sends and clears marks; it never touches a
// generation. Delivery is at least once.
//
// The wire lives in the service layer: this layer reaches the service only
// through a ReportChannel, which the program installs at start-up
// (service/task_report_channel.h). Without a channel, reporting does nothing
// but keep the status file.
//
// A row whose stored payload cannot be read is set aside (dirty = 2) with one
// diagnostic line: it stays in the database untouched, is never sent, and no
// longer blocks the rows after it.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_text.h"
#include "records/sqlite_db.h"

namespace kestrune::task_report {

inline constexpr int BATCH_LIMIT = 100;
inline constexpr int STEPS_PER_CYCLE = 20;
inline constexpr std::chrono::milliseconds WAIT_LIMIT{30000};
inline constexpr std::chrono::milliseconds GATHER_PAUSE{1000};
inline constexpr const char* THREAD_NAME = "task-history-sync";
inline constexpr const char* STATUS_FILE_NAME = "任务同步状态.json";
inline constexpr const char* NOT_ACKNOWLEDGED = "任务上报未确认";
// The `dirty` value of a row whose payload cannot be read: kept, never sent.
inline constexpr int64_t SET_ASIDE = 2;

// The service answered, but not with {"ok": true, "acknowledged": <count>}.
KESTRUNE_ERROR_CLASS(ReportNotAcknowledged, Error);

// The way to the service.
class ReportChannel {
 public:
  virtual ~ReportChannel() = default;
  // Whether the service is configured; false means nothing is read or sent.
  virtual bool enabled() const = 0;
  // Sends the report items (a JSON array) and returns the reply's JSON value.
  // Raises for a transport failure, an error status or a reply that is not JSON.
  virtual ojson send(const ojson& tasks) const = 0;
};

struct ReporterOptions {
  std::shared_ptr<const ReportChannel> channel;  // null: not configured
  // Opens a connection to the history database; empty: task_history::db.
  std::function<std::unique_ptr<sqlite::Connection>()> db;
  // The status file; empty: STATUS_FILE_NAME beside task_history::path().
  std::filesystem::path status_file;
  std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
  std::function<void(const std::string&)> diagnostic;           // empty: standard error
};

// Whether a reply acknowledges a batch of `sent` items: an object whose `ok` is
// the JSON literal true and whose `acknowledged` is a number equal to `sent`.
bool acknowledges(const ojson& reply, std::size_t sent);

// One reporting step and the status file. Only the report thread calls these
// in the program; tests call them directly.
class TaskReporter {
 public:
  explicit TaskReporter(ReporterOptions options = {});

  void set_channel(std::shared_ptr<const ReportChannel> channel);

  // One batch: false when the service is not configured or nothing is changed;
  // true when a batch was sent and acknowledged (or only unreadable rows were
  // set aside). Raises every failure, ReportNotAcknowledged for a reply that
  // does not acknowledge the whole batch; nothing is cleared then.
  bool sync_once();

  // Writes the status file: {"ok": ..., "pending": n, "updated_at": ...} and,
  // with a failure, "error_code". Any failure is swallowed; the previous file
  // then stays.
  void save_status(bool ok, const std::exception_ptr& error = nullptr) noexcept;

  // Up to STEPS_PER_CYCLE steps, stopping at the first that finds nothing or
  // fails, then the status. Returns the failure, or null.
  std::exception_ptr run_cycle() noexcept;

 private:
  std::shared_ptr<const ReportChannel> channel() const;
  std::unique_ptr<sqlite::Connection> open_db() const;
  std::filesystem::path status_file() const;
  void diagnose(const std::string& line) const noexcept;

  ReporterOptions options_;
  mutable std::mutex mutex_;  // guards options_.channel
};

struct ReportThreadOptions {
  std::chrono::milliseconds wait_limit = WAIT_LIMIT;
  // Waits after a wake; empty: sleeps the thread.
  std::function<void(std::chrono::milliseconds)> pause;
  // Starts the thread; empty: platform::spawn_daemon.
  std::function<void(std::string, std::function<void()>)> spawn;
};

// The report thread: started once, woken by history writes, never stopped in
// the program. Destroying the object retires the thread: it ends after the
// cycle it is in, and the destructor waits for that.
class ReportThread {
 public:
  explicit ReportThread(std::shared_ptr<TaskReporter> reporter, ReportThreadOptions options = {});
  ~ReportThread();
  ReportThread(const ReportThread&) = delete;
  ReportThread& operator=(const ReportThread&) = delete;

  // Starts the thread unless it was started already; any thread may call it.
  // A failure to create the thread reaches the caller, and no later call tries
  // again.
  void start();
  // Ends the thread's current wait, or the next one at once.
  void wake();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process-wide reporter and thread.
TaskReporter& reporter();
void set_report_channel(std::shared_ptr<const ReportChannel> channel);
void start();
void wake();
// Starts and wakes the report thread after every committed history write.
void attach_to_history();

}  // namespace kestrune::task_report
