/*
 * Moves changed task rows from the history database to the service and clears their marks once the
 * reply confirms them. A history write calls the listener set by attach_to_history, which starts
 * the background thread if needed and sets its wake event. The thread then runs a cycle: sync_once
 * repeats batch by batch, and save_status records how it ended. Rows keep their mark until a batch
 * is confirmed, so a failed cycle leaves them for a later one. The channel is shared between
 * threads under the reporter's mutex, and the thread's state is shared between the ReportThread
 * object and the running body.
 */
#include "records/task_report.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "core/atomic_json.h"
#include "platform/threads.h"
#include "records/generation_outcome.h"
#include "records/task_history.h"

namespace kestrune::task_report {

namespace fs = std::filesystem;

namespace {

struct ChangedRow {
  std::string id;
  int64_t revision = 0;
  std::string created_at;
  std::string payload;
};

std::vector<ChangedRow> changed_rows(sqlite::Connection& db) {
  auto select = db.prepare(fmt::format("SELECT * FROM tasks WHERE dirty=1 ORDER BY created_at LIMIT {}", BATCH_LIMIT));
  const int id = select.column("id");
  const int revision = select.column("revision");
  const int created_at = select.column("created_at");
  const int payload = select.column("payload");
  std::vector<ChangedRow> rows;
  while (select.step())
    rows.push_back({select.text(id), select.integer(revision), select.text(created_at), select.text(payload)});
  return rows;
}

// Sets `dirty` of exactly the revisions read, in one transaction, so a row
// written again since then keeps its mark.
void mark_rows(sqlite::Connection& db, const std::vector<const ChangedRow*>& rows, int64_t dirty) {
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer is met
  // here and not halfway through the rows.
  sqlite::ImmediateTransaction transaction(db);
  // If revision 4 was read and the row now stands at revision 5, the WHERE clause matches nothing
  // and the newer mark survives.
  auto update = db.prepare("UPDATE tasks SET dirty=? WHERE id=? AND revision=?");
  for (const ChangedRow* row : rows) {
    update.bind(1, dirty).bind(2, row->id).bind(3, row->revision);
    update.run();
    // SQLite accepts new bindings only after a statement that ran has been reset.
    update.reset();
  }
  transaction.commit();
}

// A manual-reset event: stays set until cleared.
class WakeEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    // Notified after the lock is released, so a woken waiter does not block on the mutex straight
    // away.
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }
  void wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so an event set earlier returns at once, and a
    // spurious wake-up goes back to waiting. The caller is not told whether the event or the limit
    // ended the wait.
    cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace

bool acknowledges(const ojson& reply, std::size_t sent) {
  if (!reply.is_object()) return false;
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return false;
  const auto count = reply.find("acknowledged");
  if (count == reply.end()) return false;
  // Unsigned is tested first because is_number_integer is true for unsigned values too.
  if (count->is_number_unsigned()) return count->get<uint64_t>() == sent;
  // The sign is checked before the cast: -1 would otherwise turn into a huge unsigned count.
  if (count->is_number_integer()) return count->get<int64_t>() >= 0 && static_cast<uint64_t>(count->get<int64_t>()) == sent;
  // A reply that writes the count as 97.0 still matches 97 sent items.
  if (count->is_number_float()) return count->get<double>() == static_cast<double>(sent);
  return false;
}

TaskReporter::TaskReporter(ReporterOptions options) : options_(std::move(options)) {}

void TaskReporter::set_channel(std::shared_ptr<const ReportChannel> channel) {
  std::lock_guard lock(mutex_);
  options_.channel = std::move(channel);
}

std::shared_ptr<const ReportChannel> TaskReporter::channel() const {
  std::lock_guard lock(mutex_);
  return options_.channel;
}

std::unique_ptr<sqlite::Connection> TaskReporter::open_db() const {
  return options_.db ? options_.db() : task_history::db();
}

fs::path TaskReporter::status_file() const {
  if (!options_.status_file.empty()) return options_.status_file;
  // The name is not ASCII, so u8path is used to have its bytes read as UTF-8.
  return task_history::path().parent_path() / fs::u8path(STATUS_FILE_NAME);
}

// Swallows whatever the sink throws, so a failing log line cannot abort the batch that sync_once
// is working on.
void TaskReporter::diagnose(const std::string& line) const noexcept {
  try {
    if (options_.diagnostic) {
      options_.diagnostic(line);
    } else {
      fmt::print(stderr, "{}\n", line);
    }
  } catch (...) {
    // A diagnostic line is best effort.
  }
}

bool TaskReporter::sync_once() {
  // Holds its own reference for the whole step: set_channel may install another channel during the
  // send without destroying this one.
  const auto channel = this->channel();
  if (!channel || !channel->enabled()) return false;

  std::vector<ChangedRow> rows;
  {
    // The read ends here: no transaction is open while the batch is in flight.
    auto db = open_db();
    rows = changed_rows(*db);
  }
  if (rows.empty()) return false;

  ojson tasks = ojson::array();
  // Both lists point into rows, which must not grow or be reordered from here on.
  std::vector<const ChangedRow*> sent, unreadable;
  for (const ChangedRow& row : rows) {
    auto data = parse_json(row.payload);
    if (!data || !data->is_object()) {
      unreadable.push_back(&row);
      continue;
    }
    // Only the outgoing copy gets the replaced name; the stored payload stays as it is.
    if (auto name = data->find("file_name"); name != data->end() && name->is_string())
      *name = task_history::known_file_name(name->get_ref<const std::string&>());
    tasks.push_back(ojson{{"task_id", row.id},
                          {"revision", row.revision},
                          {"created_at", row.created_at},
                          {"data", std::move(*data)}});
    // Grows in step with tasks, so its size is the count the reply must confirm. With 100 rows
    // read and 3 unreadable, that is 97.
    sent.push_back(&row);
  }

  // A payload that cannot be read would fail every batch that holds it, and so
  // hold back every later row for good; it is set aside instead.
  if (!unreadable.empty()) {
    auto db = open_db();
    // Done before the send, so a transport failure does not undo it. The mark applies to this
    // revision only; a newer one is read again on its own merits.
    mark_rows(*db, unreadable, SET_ASIDE);
    for (const ChangedRow* row : unreadable)
      diagnose(fmt::format("任务记录内容无法解析，已跳过上报：{}（第 {} 版）", row->id, row->revision));
  }
  // True although nothing was sent: the rows set aside no longer match dirty=1, so the next step
  // reaches the rows behind them.
  if (sent.empty()) return true;

  const ojson reply = channel->send(tasks);
  // Throwing before the marks are cleared keeps the whole batch at dirty=1, so a later cycle sends
  // it again, even if the service had already stored part of it.
  if (!acknowledges(reply, sent.size())) throw ReportNotAcknowledged(NOT_ACKNOWLEDGED);

  auto db = open_db();
  mark_rows(*db, sent, 0);
  return true;
}

void TaskReporter::save_status(bool ok, const std::exception_ptr& error) noexcept {
  try {
    int64_t pending = 0;
    {
      auto db = open_db();
      auto count = db->prepare("SELECT count(*) FROM tasks WHERE dirty=1");
      // Rows that were set aside carry another dirty value and are not counted as pending.
      if (count.step()) pending = count.integer(0);
    }
    ojson status = ojson::object();
    status["ok"] = ok;
    status["pending"] = pending;
    status["updated_at"] = task_history::utc_timestamp(options_.now ? options_.now() : std::chrono::system_clock::now());
    if (error) status["error_code"] = error_code(error);
    JsonStyle style;
    style.ensure_ascii = false;
    // Rewritten at every cycle and read by nothing that decides: not flushed.
    atomic_write_bytes(status_file(), dumps(status, style), StateFlush::unflushed);
  } catch (...) {
    // The status only informs; the file keeps its previous content.
  }
}

std::exception_ptr TaskReporter::run_cycle() noexcept {
  std::exception_ptr failure;
  try {
    // With 250 changed rows the steps take 100, 100 and 50, and the fourth finds none and ends the
    // loop. At most 20 × 100 = 2000 rows go out per cycle; the rest wait for the next one. A
    // failure in a later step does not undo the batches confirmed before it.
    for (int step = 0; step < STEPS_PER_CYCLE; ++step) {
      if (!sync_once()) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  save_status(!failure, failure);
  return failure;
}

// Owned jointly by the ReportThread and the thread's closure. start_lock guards started;
// life_mutex guards running and orders it against retired, which is atomic because the loop also
// reads it without the lock.
struct ReportThread::State {
  std::shared_ptr<TaskReporter> reporter;
  ReportThreadOptions options;
  WakeEvent wake;

  std::mutex start_lock;
  bool started = false;

  std::atomic<bool> retired{false};
  std::mutex life_mutex;
  std::condition_variable life_cv;
  bool running = false;

  void body();
};

void ReportThread::State::body() {
  {
    std::lock_guard lock(life_mutex);
    // Checked under the same lock as the destructor's write: either the destructor sees running
    // and waits, or this body sees retired and leaves without touching the reporter.
    if (retired) return;
    running = true;
  }
  // Clears running on each way out of the loop; without it the destructor would wait for ever.
  struct Leave {
    State& s;
    ~Leave() {
      {
        std::lock_guard lock(s.life_mutex);
        s.running = false;
      }
      s.life_cv.notify_all();
    }
  } leave{*this};

  while (true) {
    // A wait that merely times out also leads to a cycle, which is how rows left by a failure are
    // retried without a new write.
    wake.wait_for(options.wait_limit);
    if (retired) return;
    // A write after this point sets the event again; one between the wait and
    // here is seen anyway, because writers commit before they wake.
    wake.clear();
    if (options.pause) {
      options.pause(GATHER_PAUSE);
    } else {
      std::this_thread::sleep_for(GATHER_PAUSE);
    }
    // Checked again because the object may have been retired during the pause.
    if (retired) return;
    reporter->run_cycle();
  }
}

ReportThread::ReportThread(std::shared_ptr<TaskReporter> reporter, ReportThreadOptions options)
    : state_(std::make_shared<State>()) {
  state_->reporter = std::move(reporter);
  state_->options = std::move(options);
}

ReportThread::~ReportThread() {
  {
    std::lock_guard lock(state_->life_mutex);
    // Must be set before the wake: a thread woken first could read false, clear the event and wait
    // out its full limit.
    state_->retired = true;
  }
  state_->wake.set();
  std::unique_lock lock(state_->life_mutex);
  // Passes at once if the body never began or has already ended.
  state_->life_cv.wait(lock, [this] { return !state_->running; });
}

void ReportThread::start() {
  {
    std::lock_guard lock(state_->start_lock);
    if (state_->started) return;
    // Set under the lock, so that of several simultaneous callers only one goes on to spawn.
    state_->started = true;
  }
  // The thread holds the state, so it never outlives what it reads.
  auto body = [state = state_] { state->body(); };
  if (state_->options.spawn) {
    state_->options.spawn(THREAD_NAME, std::move(body));
  } else {
    platform::spawn_daemon(THREAD_NAME, std::move(body));
  }
}

void ReportThread::wake() { state_->wake.set(); }

namespace {

// Never destroyed: the daemon thread may run while the process ends.
struct Process {
  // Declared before thread, whose initializer copies this pointer; members are initialized in
  // declaration order.
  std::shared_ptr<TaskReporter> reporter = std::make_shared<TaskReporter>();
  ReportThread thread{reporter};
};

Process& process() {
  static auto* p = new Process;
  return *p;
}

}  // namespace

TaskReporter& reporter() { return *process().reporter; }

void set_report_channel(std::shared_ptr<const ReportChannel> channel) { reporter().set_channel(std::move(channel)); }

void start() { process().thread.start(); }

void wake() { process().thread.wake(); }

void attach_to_history() {
  // Runs on each notified write; after the first, start returns at its flag. A wake that comes
  // before the thread reaches its wait is kept by the event.
  task_history::set_history_write_listener([] {
    start();
    wake();
  });
}

}  // namespace kestrune::task_report
