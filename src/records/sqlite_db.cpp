/*
 * Wraps the SQLite C API so that destructors release the handles and a failed open, prepare, bind,
 * step or exec throws Error with SQLite's message and code. A Statement is bound, stepped and then
 * read by column; reset readies it for new values. ImmediateTransaction brackets work on a
 * Connection and rolls back unless commit succeeded.
 */
#include "records/sqlite_db.h"

#include <fmt/format.h>

#include "core/error.h"

namespace kestrune::sqlite {

namespace {

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  const char* detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw Error(fmt::format("任务记录数据库{}失败：{}（SQLite {}）", what, detail ? detail : "", rc));
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // A constructor that throws gets no destructor call, so the cleanup happens here.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    fail(db_, rc, "语句准备");
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call. Parameter
  // indexes start at 1, column indexes at 0.
  int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc, "参数绑定");
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(db_, rc, "参数绑定");
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc, "执行");
}

void Statement::run() {
  while (step()) {
  }
}

// Bindings survive sqlite3_reset, hence the separate clear; a parameter not bound again then reads
// as NULL.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column(std::string_view name) const {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && name == c) return i;
  }
  throw Error(fmt::format("任务记录数据库缺少列：{}", name));
}

std::string Statement::text(int column) const { return text_or_null(column).value_or(std::string()); }

std::optional<std::string> Statement::text_or_null(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  // The text is fetched before its size because the fetch may convert the value, and the byte
  // count must describe the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return std::string(p ? p : "", p ? static_cast<size_t>(n) : 0);
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Connection::Connection(const std::filesystem::path& file, int busy_timeout_ms) {
  // NOMUTEX drops SQLite's own locking of the connection, so two threads must not use it at once.
  int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that owns the message, so the text is copied before
    // the close.
    std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(fmt::format("任务记录数据库打开失败：{}（SQLite {}）", detail, rc));
  }
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

void Connection::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string detail = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw Error(fmt::format("任务记录数据库执行失败：{}（SQLite {}）", detail, rc));
  }
}

// IMMEDIATE takes the write lock at the start, so a competing writer shows up here, after the busy
// timeout, and not at a later write.
ImmediateTransaction::ImmediateTransaction(Connection& db) : db_(db) {
  db_.exec("BEGIN IMMEDIATE");
  open_ = true;
}

ImmediateTransaction::~ImmediateTransaction() {
  if (!open_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (...) {
    // A failed statement may already have ended the transaction.
  }
}

void ImmediateTransaction::commit() {
  // If this throws, open_ stays true and the destructor attempts the rollback.
  db_.exec("COMMIT");
  open_ = false;
}

}  // namespace kestrune::sqlite
