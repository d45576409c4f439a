#pragma once
// The local task history: one SQLite row per generation task or tracked
// operation, merged on every write, marked changed (dirty) until the report
// thread has delivered that revision.
//
// The history only observes. Its writes never raise into the caller and never
// change a request, a result or a failure.
//
// Threads: any thread may write at once. Every write of the process goes
// through one writer thread, which keeps one connection (write-ahead journal)
// and commits whatever has queued up in one transaction. A caller waits until
// its write is committed, and gets the listener call on its own thread, unless
// another connection holds the database longer than BUSY_TIMEOUT_MS: then the
// caller goes on and the write stays queued until the database is free; a
// write is never dropped because the database is locked. Writes still queued
// when the process ends get a bounded time to be saved, and a diagnostic line
// counts any that could not be. Only a write that cannot be made at all (its
// stored row no longer parses, the disk fails) is dropped, with one
// rate-limited diagnostic line. The current record is kept per thread.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "records/sqlite_db.h"

namespace kestrune::task_history {

// The twelve payload keys that writes accept; any other key is dropped.
inline constexpr std::string_view FIELDS[] = {
    "entry",    "file_name",       "model",      "level",    "submission", "submitted_at",
    "service_task_id", "generation", "download", "error",    "error_code", "client_version"};

// How long a connection waits for a lock held by another connection, and how
// long a writing caller waits for its write to be committed.
inline constexpr int BUSY_TIMEOUT_MS = 2000;

// "Pelorin_Auth/task_history.sqlite3" in the per-user roaming folder. The
// folder is created (private) on every call; a failure to create it is raised.
std::filesystem::path path();

// A new connection for reading (and the report thread's marks): busy time-out,
// write-ahead journal, table "tasks" and its index created when missing.
// Writes queued before the call are committed first (waiting at most twice
// BUSY_TIMEOUT_MS). Failures are raised. The connection belongs to the calling
// thread and ends with the returned object.
std::unique_ptr<sqlite::Connection> db();

// Waits until every write queued before the call is committed or dropped, at
// most `limit`; false when writes are still waiting then. Returns at once on
// the writer thread (from the write listener).
bool flush(std::chrono::milliseconds limit);

// The public wording of a text or failure, cut to its first 800 characters.
std::string clean(std::string_view value);
std::string clean(const std::exception_ptr& failure);

// A stored file name as it may be shown: "" (unknown) for a name that an
// earlier version stored worded down to its code ("错误代码：…"), else the name.
std::string known_file_name(std::string_view stored);

// UTC in ISO-8601 extended form with microseconds and "+00:00"
// ("2025-01-31T08:30:00.123456+00:00"); the fraction is left out when it is zero.
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// Merges `fields` (a JSON object, in order; keys outside FIELDS dropped, texts
// cleaned except bare error codes, which are kept as they are) into the record
// `task_id`, creating it when missing: revision + 1, created_at kept,
// updated_at refreshed, dirty = 1. Writes of one thread are made in the order
// given. An empty id writes nothing. Never throws.
void update(std::string_view task_id, const ojson& fields) noexcept;

// Opens (or with a known id, reopens) a record, sets its client_version and
// makes it the calling thread's current record. Returns the id (a new
// 32-digit lower-case hexadecimal id when `task_id` is empty), also when the
// write was dropped.
std::string begin(std::string_view task_id = {}, ojson fields = ojson::object());

// The calling thread's current record id, "" when it has none.
std::string current();
// Puts back an earlier current record of the calling thread ("" for none).
void restore_current(std::string task_id);

// A new random id of 32 lower-case hexadecimal digits.
std::string new_task_id();

// Seams filled by the layers above, at start-up, before any worker thread runs.
// Setting the listener or the sink first lets queued writes finish with the
// previous one (as flush with twice BUSY_TIMEOUT_MS), so that no callback
// reaches an owner that has replaced it.
// Called after every committed write (the report thread's start and wake): on
// the writing thread, or on the writer thread for a write whose caller stopped
// waiting. Not called for writes saved while the process ends.
void set_history_write_listener(std::function<void()> listener);
// Gives the installed client version; an empty text or a failure leaves the
// field out.
void set_client_version_source(std::function<std::string()> source);
// Where the diagnostic line of a dropped write goes (standard error when unset)
// and the clock that spaces such lines at most one a minute.
void set_history_diagnostic_sink(std::function<void(const std::string&)> sink);
void set_history_diagnostic_clock(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace kestrune::task_history
