#pragma once
// A thin layer over the SQLite C interface: one connection, statements with
// bound parameters only, and an immediate transaction that rolls back unless
// committed. Every failure is a kestrune::Error whose message carries SQLite's
// own text. A connection belongs to the thread that opened it.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::sqlite {

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, int64_t value);

  // Runs one step: true while a row is ready, false when the statement is done.
  bool step();
  // Runs the statement to its end, discarding rows.
  void run();
  // Clears bindings and rewinds, so the statement can run again.
  void reset();

  // Columns of the current row, numbered from 0, or looked up by name.
  int column(std::string_view name) const;
  std::string text(int column) const;
  std::optional<std::string> text_or_null(int column) const;
  int64_t integer(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (creating when missing) the database file and waits up to
  // `busy_timeout_ms` for a lock held by another connection.
  Connection(const std::filesystem::path& file, int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs fixed statements that take no parameters.
  void exec(const char* sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// "BEGIN IMMEDIATE" on construction: the write lock is held from the first read.
// Rolled back on destruction unless commit() succeeded.
class ImmediateTransaction {
 public:
  explicit ImmediateTransaction(Connection& db);
  ~ImmediateTransaction();
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  void commit();

 private:
  Connection& db_;
  bool open_ = false;
};

}  // namespace kestrune::sqlite
