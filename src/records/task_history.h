#pragma once
// The local task history: one SQLite row per generation task or tracked
// operation, merged on every write, marked changed (dirty) until the report
// thread has delivered that revision.
//
// The history only observes. Its writes never raise into the caller and never
// change a request, a result or a failure; a write that cannot be made within
// the database's busy time-out is dropped (with one rate-limited diagnostic
// line) and the run goes on.
//
// Threads: every operation opens its own connection (write-ahead journal,
// 2-second busy time-out), so any thread may call them at once. The current
// record is kept per thread.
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

// How long a write waits for a lock held by another connection.
inline constexpr int BUSY_TIMEOUT_MS = 2000;

// "Pelorin_Auth/task_history.sqlite3" in the per-user roaming folder. The
// folder is created (private) on every call; a failure to create it is raised.
std::filesystem::path path();

// A new connection: busy time-out, write-ahead journal, table "tasks" and its
// index created when missing. Failures are raised. The connection belongs to
// the calling thread and ends with the returned object.
std::unique_ptr<sqlite::Connection> db();

// The public wording of a text or failure, cut to its first 800 characters.
std::string clean(std::string_view value);
std::string clean(const std::exception_ptr& failure);

// UTC in ISO-8601 extended form with microseconds and "+00:00"
// ("2025-01-31T08:30:00.123456+00:00"); the fraction is left out when it is zero.
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// Merges `fields` (a JSON object, in order; keys outside FIELDS dropped, texts
// cleaned except bare error codes, which are kept as they are) into the record `task_id`, creating it when missing: revision + 1,
// created_at kept, updated_at refreshed, dirty = 1. An empty id writes nothing.
// Never throws.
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
// Called after every committed write (the report thread's start and wake).
void set_history_write_listener(std::function<void()> listener);
// Gives the installed client version; an empty text or a failure leaves the
// field out.
void set_client_version_source(std::function<std::string()> source);
// Where the diagnostic line of a dropped write goes (standard error when unset)
// and the clock that spaces such lines at most one a minute.
void set_history_diagnostic_sink(std::function<void(const std::string&)> sink);
void set_history_diagnostic_clock(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace kestrune::task_history
