#include "records/task_history.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <set>
#include <optional>

#include "core/error.h"
#include "core/text.h"
#include "platform/paths.h"
#include "records/client_messages.h"
#include "records/random_id.h"

namespace kestrune::task_history {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCleanLimit = 800;
constexpr auto kDiagnosticInterval = std::chrono::seconds(60);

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

Seams& seams() {
  static Seams s;
  return s;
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

ojson stored_value(const ojson& value) {
  if (!value.is_string()) return value;
  const auto& s = value.get_ref<const std::string&>();
  return error_code_token(s) ? value : ojson(clean(s));
}

bool accepted_field(std::string_view key) {
  for (std::string_view f : FIELDS) {
    if (f == key) return true;
  }
  return false;
}

// One line per minute at most, so a locked database cannot flood the stream,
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
    auto sink = seam(&Seams::sink);
    if (sink && *sink) {
      (*sink)(line);
    } else {
      fmt::print(stderr, "{}\n", line);
    }
  } catch (...) {
    // The diagnostic line is best effort; the write was dropped either way.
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

void write_row(std::string_view task_id, const ojson& fields) {
  auto connection = db();
  sqlite::ImmediateTransaction transaction(*connection);

  ojson payload = ojson::object();
  std::optional<std::string> created_at;
  int64_t revision = 1;
  {
    auto select = connection->prepare("SELECT * FROM tasks WHERE id=?");
    select.bind(1, task_id);
    if (select.step()) {
      auto parsed = parse_json(select.text(select.column("payload")));
      if (!parsed || !parsed->is_object()) throw Error("任务记录内容无法解析，已跳过本次写入");
      payload = std::move(*parsed);
      created_at = select.text(select.column("created_at"));
      revision = select.integer(select.column("revision")) + 1;
    }
  }

  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (!accepted_field(it.key())) continue;
      payload[it.key()] = stored_value(it.value());
    }
  }
  const std::string updated_at = utc_timestamp(std::chrono::system_clock::now());
  payload["updated_at"] = updated_at;

  JsonStyle style;
  style.ensure_ascii = false;
  auto insert = connection->prepare("INSERT OR REPLACE INTO tasks VALUES(?,?,?,?,1)");
  insert.bind(1, task_id).bind(2, revision).bind(3, created_at.value_or(updated_at)).bind(4, dumps(payload, style));
  insert.run();
  transaction.commit();
}

}  // namespace

fs::path path() {
  const fs::path folder = platform::roaming_dir() / "Pelorin_Auth";
  platform::ensure_private_dir(folder);
  return folder / "task_history.sqlite3";
}

std::unique_ptr<sqlite::Connection> db() {
  const fs::path file = path();
  auto connection = std::make_unique<sqlite::Connection>(file, BUSY_TIMEOUT_MS);
  // Switching a new database to the write-ahead journal takes an exclusive
  // lock that concurrent first writers do not wait for; the mode persists in
  // the file, so one thread per process sets it.
  {
    static std::mutex setup_mutex;
    static std::set<std::string> switched;
    std::lock_guard<std::mutex> lock(setup_mutex);
    if (!switched.count(file.string())) {
      connection->exec("PRAGMA journal_mode=WAL");
      switched.insert(file.string());
    }
  }
  connection->exec(
      "CREATE TABLE IF NOT EXISTS tasks(id TEXT PRIMARY KEY,revision INTEGER NOT NULL,created_at TEXT NOT "
      "NULL,payload TEXT NOT NULL,dirty INTEGER NOT NULL DEFAULT 1)");
  connection->exec("CREATE INDEX IF NOT EXISTS tasks_dirty ON tasks(dirty)");
  return connection;
}

std::string clean(std::string_view value) { return text::prefix(public_message(value), kCleanLimit); }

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
  try {
    write_row(task_id, fields);
  } catch (...) {
    report_dropped_write(std::current_exception());
    return;
  }
  try {
    if (auto listener = seam(&Seams::listener); listener && *listener) (*listener)();
  } catch (...) {
    // Reporting is someone else's concern; the record is stored.
  }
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
  std::lock_guard lock(seams().mutex);
  seams().listener = std::make_shared<const std::function<void()>>(std::move(listener));
}

void set_client_version_source(std::function<std::string()> source) {
  std::lock_guard lock(seams().mutex);
  seams().client_version = std::make_shared<const std::function<std::string()>>(std::move(source));
}

void set_history_diagnostic_sink(std::function<void(const std::string&)> sink) {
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
