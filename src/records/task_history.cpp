#include "records/task_history.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/threads.h"
#include "records/client_messages.h"
#include "records/random_id.h"

namespace kestrune::task_history {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kCleanLimit = 800;
constexpr auto kDiagnosticInterval = std::chrono::seconds(60);
constexpr auto kCallerWait = std::chrono::milliseconds(BUSY_TIMEOUT_MS);
constexpr auto kSettleWait = std::chrono::milliseconds(2 * BUSY_TIMEOUT_MS);
// How long the writes still queued at exit may take, and the pause between
// two tries while another process holds the database.
constexpr auto kExitWait = std::chrono::seconds(5);
constexpr auto kBusyPause = std::chrono::milliseconds(50);
constexpr const char* kWriterThreadName = "task-history-writer";
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS tasks(id TEXT PRIMARY KEY,revision INTEGER NOT NULL,created_at TEXT NOT "
    "NULL,payload TEXT NOT NULL,dirty INTEGER NOT NULL DEFAULT 1);"
    "CREATE INDEX IF NOT EXISTS tasks_dirty ON tasks(dirty)";

thread_local std::string t_current;

struct Seams {
  std::mutex mutex;
  std::shared_ptr<const std::function<void()>> listener;
  std::shared_ptr<const std::function<std::string()>> client_version;
  std::shared_ptr<const std::function<void(const std::string&)>> sink;
  std::shared_ptr<const std::function<std::chrono::steady_clock::time_point()>> clock;
  // Dropped writes: when the last line went out, and how many were dropped since.
  std::optional<std::chrono::steady_clock::time_point> last_line;
  long dropped_since_line = 0;
};

// Never destroyed: the writer thread may still report while the process ends.
Seams& seams() {
  static auto* s = new Seams;
  return *s;
}

template <class T>
std::shared_ptr<const T> seam(std::shared_ptr<const T> Seams::*member) {
  std::lock_guard lock(seams().mutex);
  return seams().*member;
}

// A bare error code ("E-READ-TIMEOUT", "HTTP-502", "NET-10054") carries
// nothing to hide; cleaning would turn some codes into a sentence
// ("错误代码：E-READ-TIMEOUT") and leave others as they are, so codes are
// stored as they are.
bool error_code_token(std::string_view s) {
  auto all = [](std::string_view t, auto pred) {
    if (t.empty()) return false;
    for (char c : t) {
      if (!pred(c)) return false;
    }
    return true;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.substr(0, 2) == "E-") return all(s.substr(2), [&](char c) { return (c >= 'A' && c <= 'Z') || digit(c) || c == '-'; });
  if (s.substr(0, 5) == "HTTP-") return s.size() == 8 && all(s.substr(5), digit);
  if (s.substr(0, 4) == "NET-") return all(s.substr(4), digit);
  return false;
}

// The name of the task's file is the program's own and is kept as it is:
// worded, a name holding "失败" would be stored as an error code.
ojson stored_value(std::string_view key, const ojson& value) {
  if (!value.is_string()) return value;
  const auto& s = value.get_ref<const std::string&>();
  if (key == "file_name") return ojson(text::prefix(name_without_secrets(s), kCleanLimit));
  return error_code_token(s) ? value : ojson(clean(s));
}

bool accepted_field(std::string_view key) {
  for (std::string_view f : FIELDS) {
    if (f == key) return true;
  }
  return false;
}

// The fields as they are stored: foreign keys left out, texts cleaned. Done on
// the caller's thread, so the writer needs nothing of the wording filter
// (whose tables may already be gone while the process ends).
ojson stored_fields(const ojson& fields) {
  ojson out = ojson::object();
  if (!fields.is_object()) return out;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (accepted_field(it.key())) out[it.key()] = stored_value(it.key(), it.value());
  }
  return out;
}

void emit(const std::string& line) noexcept {
  try {
    auto sink = seam(&Seams::sink);
    if (sink && *sink) {
      (*sink)(line);
    } else {
      fmt::print(stderr, "{}\n", line);
    }
  } catch (...) {
    // A diagnostic line is best effort.
  }
}

// One line per minute at most, so a failing database cannot flood the stream,
// yet no dropped write goes unnoticed: the next line counts the silent ones.
void report_dropped_write(const std::exception_ptr& failure) noexcept {
  try {
    auto clock = seam(&Seams::clock);
    const auto now = clock && *clock ? (*clock)() : std::chrono::steady_clock::now();
    std::string line;
    {
      Seams& s = seams();
      std::lock_guard lock(s.mutex);
      if (s.last_line && now - *s.last_line < kDiagnosticInterval) {
        ++s.dropped_since_line;
        return;
      }
      line = fmt::format("任务历史写入已跳过：{}", text::prefix(failure_text(failure), kCleanLimit));
      if (s.dropped_since_line > 0) line += fmt::format("（此前另有 {} 次写入被跳过）", s.dropped_since_line);
      s.last_line = now;
      s.dropped_since_line = 0;
    }
    emit(line);
  } catch (...) {
    // The diagnostic line is best effort; the write was dropped either way.
  }
}

void notify_listener() noexcept {
  try {
    if (auto listener = seam(&Seams::listener); listener && *listener) (*listener)();
  } catch (...) {
    // Reporting is someone else's concern; the record is stored.
  }
}

std::optional<std::string> client_version() {
  auto source = seam(&Seams::client_version);
  if (!source || !*source) return std::nullopt;
  try {
    std::string version = (*source)();
    if (version.empty()) return std::nullopt;
    return version;
  } catch (...) {
    return std::nullopt;
  }
}

fs::path history_file() { return platform::roaming_dir() / "Pelorin_Auth" / "task_history.sqlite3"; }

// Write-ahead journal and schema on a fresh connection. Switching a new
// database to the write-ahead journal takes an exclusive lock that concurrent
// first users do not wait for; the mode persists in the file, so one thread
// per process sets it. The schema statements run only when the table or its
// index is missing.
void prepare_connection(sqlite::Connection& connection, const fs::path& file) {
  {
    static auto* setup_mutex = new std::mutex;
    static auto* switched = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(*setup_mutex);
    if (!switched->count(file.string())) {
      connection.exec("PRAGMA journal_mode=WAL");
      switched->insert(file.string());
    }
  }
  // In the write-ahead journal a commit needs no flush of its own: it
  // survives the end of the process, a kill included, and a power cut takes
  // back at most the last commits, never the file's consistency. The records
  // that keep paid work from being paid twice are the recovery journals; a
  // history row waits for the next checkpoint's flush. A database left in
  // another journal mode keeps every flush.
  auto mode = connection.prepare("PRAGMA journal_mode");
  if (mode.step() && mode.text(0) == "wal") connection.exec("PRAGMA synchronous=NORMAL");
  auto present = connection.prepare(
      "SELECT count(*) FROM sqlite_master WHERE (type='table' AND name='tasks') OR (type='index' AND "
      "name='tasks_dirty')");
  if (present.step() && present.integer(0) == 2) return;
  connection.exec(kSchema);
}

// A row whose stored payload no longer parses: the write cannot be merged.
KESTRUNE_ERROR_CLASS(UnreadableRow, Error);

bool busy_code(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

enum class Outcome { queued, committed, dropped, lost };

struct Write {
  fs::path file;
  std::string task_id;
  ojson fields;  // stored form: accepted keys only, texts cleaned
  // Guarded by the writer's mutex.
  Outcome outcome = Outcome::queued;
  bool caller_waiting = true;
  // Its own, so that settling a batch wakes only the callers of its writes,
  // not every task thread that waits for one of its own.
  std::condition_variable settled;
};
using WritePtr = std::shared_ptr<Write>;

// The one writer of the process. Never destroyed (the daemon thread may run
// while the process ends); the exit guard below stops it.
class Writer {
 public:
  // Queues the write and waits for it, at most kCallerWait. Returns its
  // outcome, `queued` when the caller stopped waiting.
  Outcome submit(const WritePtr& write);
  bool flush(Clock::duration limit);
  // Lets the queued writes finish within kExitWait, then ends the thread.
  void shutdown() noexcept;

 private:
  void body();
  void write_batch(std::vector<WritePtr>& batch);
  void write_group(const std::vector<WritePtr>& group);
  enum class Attempt { committed, busy, failed };
  Attempt attempt(const std::vector<WritePtr>& group, std::vector<std::exception_ptr>& unreadable,
                  std::exception_ptr& failure);
  void open_for(const fs::path& file);
  void close_connection() noexcept;
  void merge_row(const Write& write);
  void settle(const std::vector<WritePtr>& writes, const std::vector<Outcome>& outcomes);
  bool giving_up();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable settled_;
  std::deque<WritePtr> queue_;
  uint64_t queued_total_ = 0;
  uint64_t settled_total_ = 0;
  bool started_ = false;
  bool running_ = false;
  bool stopping_ = false;
  Clock::time_point give_up_at_{};
  std::thread::id thread_id_;

  // The writer thread's own.
  std::unique_ptr<sqlite::Connection> db_;
  std::optional<sqlite::Statement> select_, insert_;
  fs::path db_file_;
  dev_t db_device_ = 0;
  ino_t db_inode_ = 0;
  int open_code_ = SQLITE_OK;  // SQLite's code when the last opening failed
};

Writer& writer() {
  static auto* w = new Writer;
  return *w;
}

Outcome Writer::submit(const WritePtr& write) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    report_dropped_write(std::make_exception_ptr(Error("程序正在退出，本次任务历史写入未保存")));
    return Outcome::dropped;
  }
  if (!started_) {
    platform::spawn_daemon(kWriterThreadName, [this] { body(); });
    started_ = true;
    running_ = true;
  }
  queue_.push_back(write);
  ++queued_total_;
  work_.notify_one();
  if (running_ && std::this_thread::get_id() == thread_id_) {
    write->caller_waiting = false;
    return Outcome::queued;
  }
  if (!write->settled.wait_for(lock, kCallerWait, [&] { return write->outcome != Outcome::queued; })) {
    // The database is held elsewhere: the write stays queued and the writer
    // tells the listener once it is in.
    write->caller_waiting = false;
    return Outcome::queued;
  }
  return write->outcome;
}

bool Writer::flush(Clock::duration limit) {
  std::unique_lock lock(mutex_);
  if (!running_ || std::this_thread::get_id() == thread_id_) return settled_total_ == queued_total_;
  const uint64_t target = queued_total_;
  return settled_.wait_for(lock, limit, [&] { return settled_total_ >= target; });
}

void Writer::shutdown() noexcept {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  if (!running_) return;
  give_up_at_ = Clock::now() + kExitWait;
  work_.notify_all();
  // A try that began before the limit may wait out SQLite's busy time-out.
  const bool ended = settled_.wait_until(lock, give_up_at_ + std::chrono::milliseconds(BUSY_TIMEOUT_MS) +
                                                   std::chrono::seconds(1),
                                         [&] { return !running_; });
  if (ended) return;
  const uint64_t waiting = queued_total_ - settled_total_;
  lock.unlock();
  if (waiting > 0) emit(fmt::format("任务历史有 {} 条写入在程序退出前未能保存", waiting));
}

bool Writer::giving_up() {
  std::lock_guard lock(mutex_);
  return stopping_ && Clock::now() >= give_up_at_;
}

void Writer::body() {
  std::unique_lock lock(mutex_);
  thread_id_ = std::this_thread::get_id();
  for (;;) {
    work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;
    std::vector<WritePtr> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    lock.unlock();
    write_batch(batch);
    lock.lock();
  }
  lock.unlock();
  close_connection();
  lock.lock();
  running_ = false;
  settled_.notify_all();
}

void Writer::write_batch(std::vector<WritePtr>& batch) {
  // Runs of writes to one database file share a transaction; the file changes
  // only when the per-user folder does (tests).
  std::size_t begin = 0;
  while (begin < batch.size()) {
    std::size_t end = begin + 1;
    while (end < batch.size() && batch[end]->file == batch[begin]->file) ++end;
    write_group(std::vector<WritePtr>(batch.begin() + static_cast<std::ptrdiff_t>(begin),
                                      batch.begin() + static_cast<std::ptrdiff_t>(end)));
    begin = end;
  }
}

void Writer::write_group(const std::vector<WritePtr>& group) {
  for (;;) {
    std::vector<std::exception_ptr> unreadable(group.size());
    std::exception_ptr failure;
    const Attempt result = attempt(group, unreadable, failure);
    if (result == Attempt::committed) {
      std::vector<Outcome> outcomes;
      for (const auto& u : unreadable) {
        if (u) report_dropped_write(u);
        outcomes.push_back(u ? Outcome::dropped : Outcome::committed);
      }
      settle(group, outcomes);
      return;
    }
    if (result == Attempt::busy) {
      if (giving_up()) {
        emit(fmt::format("任务历史有 {} 条写入在程序退出前未能保存：{}", group.size(),
                         text::prefix(failure_text(failure), kCleanLimit)));
        settle(group, std::vector<Outcome>(group.size(), Outcome::lost));
        return;
      }
      std::this_thread::sleep_for(kBusyPause);
      continue;
    }
    // A failure that is not a lock: each write on its own, so that only the
    // one that cannot be made is dropped.
    if (group.size() > 1) {
      for (const WritePtr& write : group) write_group({write});
      return;
    }
    report_dropped_write(failure);
    settle(group, {Outcome::dropped});
    return;
  }
}

Writer::Attempt Writer::attempt(const std::vector<WritePtr>& group, std::vector<std::exception_ptr>& unreadable,
                                std::exception_ptr& failure) {
  int code = SQLITE_OK;
  bool in_transaction = false;
  open_code_ = SQLITE_OK;
  try {
    open_for(group.front()->file);
    db_->exec("BEGIN IMMEDIATE");
    in_transaction = true;
    for (std::size_t i = 0; i < group.size(); ++i) {
      try {
        merge_row(*group[i]);
      } catch (const UnreadableRow&) {
        unreadable[i] = std::current_exception();
      }
    }
    db_->exec("COMMIT");
    return Attempt::committed;
  } catch (...) {
    failure = std::current_exception();
    code = db_ ? sqlite3_errcode(db_->handle()) : open_code_;
  }
  if (db_ && in_transaction && !sqlite3_get_autocommit(db_->handle())) {
    try {
      db_->exec("ROLLBACK");
    } catch (...) {
      close_connection();
    }
  }
  if (busy_code(code)) return Attempt::busy;
  // The connection may be what failed (a file gone, a disk error): the next
  // try opens a new one.
  close_connection();
  return Attempt::failed;
}

void Writer::open_for(const fs::path& file) {
  struct stat st{};
  if (db_ && db_file_ == file && ::stat(file.c_str(), &st) == 0 && st.st_dev == db_device_ &&
      st.st_ino == db_inode_)
    return;
  // A database file removed or replaced since it was opened is opened anew.
  close_connection();
  open_code_ = SQLITE_OK;
  platform::ensure_private_dir(file.parent_path());
  auto connection = std::make_unique<sqlite::Connection>(file, BUSY_TIMEOUT_MS);
  std::optional<sqlite::Statement> select, insert;
  try {
    prepare_connection(*connection, file);
    if (::stat(file.c_str(), &st) != 0) throw Error("任务记录数据库文件无法读取");
    select.emplace(connection->prepare("SELECT revision, created_at, payload FROM tasks WHERE id=?"));
    insert.emplace(connection->prepare("INSERT OR REPLACE INTO tasks VALUES(?,?,?,?,1)"));
  } catch (...) {
    open_code_ = sqlite3_errcode(connection->handle());
    throw;
  }
  db_ = std::move(connection);
  select_.emplace(std::move(*select));
  insert_.emplace(std::move(*insert));
  db_file_ = file;
  db_device_ = st.st_dev;
  db_inode_ = st.st_ino;
}

void Writer::close_connection() noexcept {
  select_.reset();
  insert_.reset();
  db_.reset();
  db_file_.clear();
}

void Writer::merge_row(const Write& write) {
  struct Rewind {
    sqlite::Statement& statement;
    ~Rewind() { statement.reset(); }
  };
  ojson payload = ojson::object();
  std::optional<std::string> created_at;
  int64_t revision = 1;
  {
    Rewind rewind{*select_};
    select_->bind(1, write.task_id);
    if (select_->step()) {
      auto parsed = parse_json(select_->text(2));
      if (!parsed || !parsed->is_object()) throw UnreadableRow("任务记录内容无法解析，已跳过本次写入");
      payload = std::move(*parsed);
      created_at = select_->text(1);
      revision = select_->integer(0) + 1;
    }
  }
  for (auto it = write.fields.begin(); it != write.fields.end(); ++it) payload[it.key()] = it.value();
  const std::string updated_at = utc_timestamp(std::chrono::system_clock::now());
  payload["updated_at"] = updated_at;

  JsonStyle style;
  style.ensure_ascii = false;
  Rewind rewind{*insert_};
  insert_->bind(1, write.task_id)
      .bind(2, revision)
      .bind(3, created_at.value_or(updated_at))
      .bind(4, dumps(payload, style));
  insert_->run();
}

void Writer::settle(const std::vector<WritePtr>& writes, const std::vector<Outcome>& outcomes) {
  std::vector<bool> tell(writes.size(), false);
  std::vector<bool> wake(writes.size(), false);
  bool exiting = false;
  {
    std::lock_guard lock(mutex_);
    exiting = stopping_;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      writes[i]->outcome = outcomes[i];
      wake[i] = writes[i]->caller_waiting;
      tell[i] = outcomes[i] == Outcome::committed && !writes[i]->caller_waiting;
    }
  }
  // Callers still waiting get their outcome now and call the listener
  // themselves; the others are told here, before the writes count as settled.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (wake[i]) writes[i]->settled.notify_one();
  }
  if (!exiting) {
    for (bool t : tell) {
      if (t) notify_listener();
    }
  }
  {
    std::lock_guard lock(mutex_);
    settled_total_ += writes.size();
  }
  settled_.notify_all();
}

// Gives the writes still queued at exit their bounded time.
struct ExitGuard {
  ~ExitGuard() { writer().shutdown(); }
} exit_guard;

}  // namespace

fs::path path() {
  const fs::path folder = platform::roaming_dir() / "Pelorin_Auth";
  platform::ensure_private_dir(folder);
  return folder / "task_history.sqlite3";
}

std::unique_ptr<sqlite::Connection> db() {
  writer().flush(kSettleWait);
  const fs::path file = path();
  auto connection = std::make_unique<sqlite::Connection>(file, BUSY_TIMEOUT_MS);
  prepare_connection(*connection, file);
  return connection;
}

bool flush(std::chrono::milliseconds limit) { return writer().flush(limit); }

std::string clean(std::string_view value) {
  // Without route names the wording depends on the text alone, and a run
  // stores the same few short texts (states, stages, empty errors) for every
  // task: each is worded once.
  constexpr std::size_t kRemembered = 512, kShort = 120;
  if (value.size() > kShort) return text::prefix(public_message(value), kCleanLimit);
  struct Memo {
    std::mutex mutex;
    std::unordered_map<std::string, std::string> worded;
  };
  static auto* memo = new Memo;  // never destroyed: writes may run while the process ends
  std::string key(value);
  {
    std::lock_guard lock(memo->mutex);
    if (auto it = memo->worded.find(key); it != memo->worded.end()) return it->second;
  }
  std::string worded = text::prefix(public_message(value), kCleanLimit);
  std::lock_guard lock(memo->mutex);
  if (memo->worded.size() >= kRemembered) memo->worded.clear();
  memo->worded.emplace(std::move(key), worded);
  return worded;
}

std::string known_file_name(std::string_view stored) {
  return text::starts_with(stored, "错误代码：") ? std::string() : std::string(stored);
}

std::string clean(const std::exception_ptr& failure) { return text::prefix(public_message(failure), kCleanLimit); }

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros_total = duration_cast<microseconds>(when.time_since_epoch()).count();
  auto seconds_part = micros_total / 1000000;
  auto micros = micros_total % 1000000;
  if (micros < 0) {
    micros += 1000000;
    --seconds_part;
  }
  const std::time_t t = static_cast<std::time_t>(seconds_part);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) out += fmt::format(".{:06}", micros);
  out += "+00:00";
  return out;
}

void update(std::string_view task_id, const ojson& fields) noexcept {
  if (task_id.empty()) return;
  Outcome outcome = Outcome::dropped;
  try {
    auto write = std::make_shared<Write>();
    write->file = history_file();
    write->task_id = std::string(task_id);
    write->fields = stored_fields(fields);
    outcome = writer().submit(write);
  } catch (...) {
    report_dropped_write(std::current_exception());
    return;
  }
  if (outcome == Outcome::committed) notify_listener();
}

std::string begin(std::string_view task_id, ojson fields) {
  std::string id = task_id.empty() ? new_task_id() : std::string(task_id);
  t_current = id;
  if (!fields.is_object()) fields = ojson::object();
  if (auto version = client_version()) fields["client_version"] = *version;
  update(id, fields);
  return id;
}

std::string current() { return t_current; }

void restore_current(std::string task_id) { t_current = std::move(task_id); }

std::string new_task_id() { return random_hex_id(); }

void set_history_write_listener(std::function<void()> listener) {
  writer().flush(kSettleWait);
  std::lock_guard lock(seams().mutex);
  seams().listener = std::make_shared<const std::function<void()>>(std::move(listener));
}

void set_client_version_source(std::function<std::string()> source) {
  std::lock_guard lock(seams().mutex);
  seams().client_version = std::make_shared<const std::function<std::string()>>(std::move(source));
}

void set_history_diagnostic_sink(std::function<void(const std::string&)> sink) {
  writer().flush(kSettleWait);
  std::lock_guard lock(seams().mutex);
  seams().sink = std::make_shared<const std::function<void(const std::string&)>>(std::move(sink));
}

void set_history_diagnostic_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(seams().mutex);
  seams().clock = std::make_shared<const std::function<std::chrono::steady_clock::time_point()>>(std::move(clock));
  seams().last_line.reset();
  seams().dropped_since_line = 0;
}

}  // namespace kestrune::task_history
