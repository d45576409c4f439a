#include "records/task_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "records/client_messages.h"
#include "records/sqlite_db.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

struct Row {
  bool found = false;
  int64_t revision = 0;
  std::string created_at;
  std::string payload_text;
  ojson payload;
  int64_t dirty = -1;
};

Row read_row(const std::string& id) {
  auto db = task_history::db();
  auto select = db->prepare("SELECT id, revision, created_at, payload, dirty FROM tasks WHERE id=?");
  select.bind(1, id);
  Row row;
  if (!select.step()) return row;
  row.found = true;
  row.revision = select.integer(1);
  row.created_at = select.text(2);
  row.payload_text = select.text(3);
  row.payload = ojson::parse(row.payload_text);
  row.dirty = select.integer(4);
  return row;
}

void set_dirty(const std::string& id, int64_t dirty) {
  auto db = task_history::db();
  db->prepare("UPDATE tasks SET dirty=? WHERE id=?").bind(1, dirty).bind(2, id).run();
}

int64_t row_count() {
  auto db = task_history::db();
  auto count = db->prepare("SELECT count(*) FROM tasks");
  count.step();
  return count.integer(0);
}

class TaskHistoryTest : public ::testing::Test {
 protected:
  TempDir home;
  EnvGuard env;
  std::atomic<int> writes{0};
  std::vector<std::string> diagnostics;
  std::chrono::steady_clock::time_point fake_now{};

  void SetUp() override {
    env.set("APPDATA", home.path().string());
    env.set("HOME", home.path().string());
    task_history::set_history_write_listener([this] { ++writes; });
    task_history::set_client_version_source([] { return std::string("2026.5.7"); });
    task_history::set_history_diagnostic_sink([this](const std::string& line) { diagnostics.push_back(line); });
    task_history::set_history_diagnostic_clock([this] { return fake_now; });
    task_history::restore_current("");
  }
  void TearDown() override {
    task_history::set_history_write_listener(nullptr);
    task_history::set_client_version_source(nullptr);
    task_history::set_history_diagnostic_sink(nullptr);
    task_history::set_history_diagnostic_clock(nullptr);
    task_history::restore_current("");
  }
};

TEST_F(TaskHistoryTest, DatabaseFileAndSchema) {
  const fs::path p = task_history::path();
  EXPECT_EQ(p, home.path() / "Pelorin_Auth" / "task_history.sqlite3");
  EXPECT_TRUE(fs::is_directory(p.parent_path()));
  auto db = task_history::db();
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
  // A commit in the write-ahead journal waits for the checkpoint's flush.
  auto sync = db->prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync.step());
  EXPECT_EQ(sync.integer(0), 1);
  auto index = db->prepare("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='tasks' AND name=?");
  index.bind(1, std::string_view("tasks_dirty"));
  EXPECT_TRUE(index.step());
}

TEST_F(TaskHistoryTest, EmptyIdWritesNothing) {
  task_history::update("", ojson{{"entry", "图片生成"}});
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(row_count(), 0);
  // Through the current record of a thread that has none.
  task_history::update(task_history::current(), ojson{{"entry", "图片生成"}});
  EXPECT_EQ(writes, 0);
}

TEST_F(TaskHistoryTest, FirstWriteAndMerge) {
  task_history::update("t1", ojson{{"error_code", "E-SAVE"}, {"foreign", "x"}, {"updated_at", "forged"}});
  Row first = read_row("t1");
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(first.dirty, 1);
  EXPECT_EQ(first.payload, (ojson{{"error_code", "E-SAVE"}, {"updated_at", first.created_at}}));
  EXPECT_EQ(writes, 1);

  // The report thread delivered revision 1; the next write marks the row again.
  set_dirty("t1", 0);
  task_history::update("t1", ojson{{"entry", "图片生成"}, {"error_code", ""}, {"level", 2}, {"model", ojson::array({"a"})}});
  Row second = read_row("t1");
  EXPECT_EQ(second.revision, 2);
  EXPECT_EQ(second.dirty, 1);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.payload["error_code"], "");
  EXPECT_EQ(second.payload["entry"], "图片生成");
  EXPECT_EQ(second.payload["level"], 2);
  EXPECT_EQ(second.payload["model"], ojson::array({"a"}));
  // Separators and unescaped Chinese as stored.
  EXPECT_NE(second.payload_text.find("\"entry\": \"图片生成\""), std::string::npos) << second.payload_text;
  EXPECT_NE(second.payload_text.find("\", \""), std::string::npos);

  // Only foreign keys: the row is still rewritten.
  set_dirty("t1", 0);
  task_history::update("t1", ojson{{"foreign", 1}});
  Row third = read_row("t1");
  EXPECT_EQ(third.revision, 3);
  EXPECT_EQ(third.dirty, 1);
  EXPECT_FALSE(third.payload.contains("foreign"));
  EXPECT_EQ(writes, 3);
}

// A task's file name is stored as the program named it, whatever words it
// holds; a name an earlier version stored worded down to its code is shown
// as unknown.
TEST_F(TaskHistoryTest, FileNamesAreStoredAsTheyAre) {
  const std::string names[] = {"失败500_01 第 1 张", "错误_01 第 2 张", "OpenAI_01 第 1 张", "Pelorin_OpenAI_测试 第 1 张",
                               "photo.final 第 1 张", "Ｇｅｍｉｎｉ（全角）：样图 第 3 张", "超时-timeout error.jpg"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    task_history::update("names", ojson{{"file_name", name}, {"download", "已保存"}});
    EXPECT_EQ(read_row("names").payload["file_name"], name);
    EXPECT_EQ(task_history::known_file_name(name), name);
  }
  task_history::update("names", ojson{{"file_name", "杯子 sk-abcdef0123456789 第 1 张"}});
  EXPECT_EQ(read_row("names").payload["file_name"], "杯子 第 1 张");
  EXPECT_EQ(task_history::known_file_name("错误代码：E-GENERATION"), "");
}

TEST_F(TaskHistoryTest, TextsAreCleanedAndCut) {
  const std::string long_text(2000, 'a');
  const std::string address_text = "连接 https://relay.example/v1/images 失败";
  task_history::update("t2", ojson{{"error", long_text}, {"file_name", address_text}, {"level", 2000}});
  Row row = read_row("t2");
  EXPECT_EQ(row.payload["error"], public_message(long_text).substr(0, 800));
  EXPECT_EQ(row.payload["error"].get<std::string>().size(), 800u);
  // A name keeps its words; only the address goes.
  EXPECT_EQ(row.payload["file_name"], "连接 失败");
  EXPECT_EQ(row.payload["file_name"].get<std::string>().find("relay.example"), std::string::npos);
  EXPECT_EQ(row.payload["level"], 2000);

  // Bare error codes are kept as they are; a sentence around a code is cleaned.
  for (const std::string code : {"E-READ-TIMEOUT", "HTTP-502", "NET-10054", "E-SAVE"}) {
    SCOPED_TRACE(code);
    task_history::update("codes", ojson{{"error", code}, {"error_code", code}});
    EXPECT_EQ(read_row("codes").payload["error_code"], code);
    EXPECT_EQ(read_row("codes").payload["error"], code);
  }
  task_history::update("codes", ojson{{"error", "E-READ-TIMEOUT at https://relay.example"}});
  EXPECT_EQ(read_row("codes").payload["error"], task_history::clean("E-READ-TIMEOUT at https://relay.example"));
}

TEST_F(TaskHistoryTest, BeginAndCurrent) {
  EXPECT_EQ(task_history::current(), "");
  const std::string a = task_history::begin({}, ojson{{"entry", "图片生成"}});
  const std::string b = task_history::begin();
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(task_history::current(), b);
  std::string other_thread = "unset";
  std::thread([&] { other_thread = task_history::current(); }).join();
  EXPECT_EQ(other_thread, "");

  Row opened = read_row(a);
  EXPECT_EQ(opened.payload["client_version"], "2026.5.7");

  // Reopening merges, refreshes the client version and keeps the creation time.
  task_history::set_client_version_source([] { return std::string("2026.6.0"); });
  EXPECT_EQ(task_history::begin(a, ojson{{"entry", "原任务恢复"}, {"client_version", "forged"}}), a);
  Row reopened = read_row(a);
  EXPECT_EQ(reopened.revision, opened.revision + 1);
  EXPECT_EQ(reopened.created_at, opened.created_at);
  EXPECT_EQ(reopened.payload["entry"], "原任务恢复");
  EXPECT_EQ(reopened.payload["client_version"], "2026.6.0");
  EXPECT_EQ(task_history::current(), a);

  // Without a version the field is left out and the record still opens.
  task_history::set_client_version_source([]() -> std::string { throw std::runtime_error("no version"); });
  const std::string c = task_history::begin();
  EXPECT_TRUE(read_row(c).found);
  EXPECT_FALSE(read_row(c).payload.contains("client_version"));
}

// Another connection holds the write lock past the busy time-out: the caller
// goes on, and the write waits, never dropped, until the lock is free.
TEST_F(TaskHistoryTest, ALockHeldElsewhereDelaysTheWriteWithoutDroppingIt) {
  task_history::update("held", ojson{{"entry", "图片生成"}});
  const int before = writes;
  auto holder = task_history::db();
  sqlite::ImmediateTransaction lock(*holder);

  task_history::update("held", ojson{{"entry", "changed"}});
  lock.commit();
  Row row = read_row("held");
  EXPECT_EQ(row.revision, 2);
  EXPECT_EQ(row.payload["entry"], "changed");
  EXPECT_EQ(writes, before + 1) << "the writer tells the listener once the write is in";
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

int64_t stored_revision(const std::string& id) {
  auto db = task_history::db();
  auto select = db->prepare("SELECT revision FROM tasks WHERE id=?");
  select.bind(1, id);
  return select.step() ? select.integer(0) : 0;
}

// A row whose payload no longer parses can no longer be changed; every dropped
// write is counted, but the lines are spaced a minute apart.
TEST_F(TaskHistoryTest, UnreadablePayloadAndSpacedDiagnostics) {
  task_history::update("bad", ojson{{"entry", "a"}});
  {
    auto db = task_history::db();
    db->prepare("UPDATE tasks SET payload=? WHERE id=?")
        .bind(1, std::string_view("{not json"))
        .bind(2, std::string_view("bad"))
        .run();
  }
  task_history::update("bad", ojson{{"entry", "b"}});
  EXPECT_EQ(stored_revision("bad"), 1);
  ASSERT_EQ(diagnostics.size(), 1u);

  fake_now += std::chrono::seconds(30);
  task_history::update("bad", ojson{{"entry", "c"}});
  task_history::update("bad", ojson{{"entry", "d"}});
  EXPECT_EQ(diagnostics.size(), 1u) << "at most one line a minute";

  fake_now += std::chrono::seconds(31);
  task_history::update("bad", ojson{{"entry", "e"}});
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_NE(diagnostics[1].find("此前另有 2 次写入被跳过"), std::string::npos) << diagnostics[1];
  EXPECT_EQ(stored_revision("bad"), 1);
  EXPECT_EQ(writes, 1);
}

TEST_F(TaskHistoryTest, ConcurrentWritersLoseNoRevision) {
  constexpr int kThreads = 6;
  constexpr int kWrites = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kWrites; ++i) task_history::update("shared", ojson{{"entry", "线程" + std::to_string(t)}});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_row("shared").revision, kThreads * kWrites);
  EXPECT_EQ(writes, kThreads * kWrites);
  EXPECT_TRUE(diagnostics.empty());
}

// Twenty threads write two hundred rows each while another connection keeps
// taking the write lock to clear marks, as the report thread does: every row
// arrives, and no write is dropped as locked.
TEST_F(TaskHistoryTest, TwentyWritersUnderALockingReaderLoseNoRow) {
  constexpr int kThreads = 20;
  constexpr int kRows = 200;
  task_history::update("first", ojson{{"entry", "图片生成"}});
  std::atomic<bool> done{false};
  std::atomic<int> marks{0};
  std::thread marker([&] {
    sqlite::Connection connection(task_history::path(), task_history::BUSY_TIMEOUT_MS);
    while (!done) {
      try {
        sqlite::ImmediateTransaction transaction(connection);
        connection.prepare("UPDATE tasks SET dirty=0 WHERE dirty=1").run();
        transaction.commit();
        ++marks;
      } catch (const Error&) {
        // Locked out for a while: the marks wait for the next round.
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRows; ++i) {
        const std::string id = "w" + std::to_string(t) + "-" + std::to_string(i);
        task_history::update(id, ojson{{"entry", "图片生成"}, {"file_name", id + ".jpg"}});
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  marker.join();

  EXPECT_GT(marks, 0);
  EXPECT_EQ(row_count(), 1 + kThreads * kRows);
  auto db = task_history::db();
  auto revisions = db->prepare("SELECT count(*) FROM tasks WHERE revision=1 AND payload LIKE '%.jpg%'");
  ASSERT_TRUE(revisions.step());
  EXPECT_EQ(revisions.integer(0), kThreads * kRows);
  EXPECT_EQ(writes, 1 + kThreads * kRows);
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
}

// Writes still queued when the program ends: a child run of this program
// (below) holds the database from another connection while it writes, then
// ends. A lock freed soon after lets the write in before the process is gone;
// a lock that is never freed leaves a line that counts the lost write.
std::string self_program() { return fs::read_symlink("/proc/self/exe").string(); }

testing::RunResult run_exit_child(const fs::path& home, bool release) {
  return testing::run_program({self_program(), "--gtest_also_run_disabled_tests",
                               "--gtest_filter=TaskHistoryExit.DISABLED_WriteQueuedAtExit"},
                              {"KESTRUNE_HISTORY_EXIT_HOME=" + home.string(),
                               std::string("KESTRUNE_HISTORY_EXIT_RELEASE=") + (release ? "1" : "0")},
                              120);
}

TEST_F(TaskHistoryTest, WritesQueuedAtExitAreSavedOrCounted) {
  const testing::RunResult saved = run_exit_child(home.path(), true);
  ASSERT_EQ(saved.status, 0) << saved.output;
  EXPECT_EQ(saved.output.find("未能保存"), std::string::npos) << saved.output;
  Row row = read_row("late");
  EXPECT_EQ(row.revision, 2);
  EXPECT_EQ(row.payload["entry"], "退出前写入");

  TempDir other;
  const testing::RunResult lost = run_exit_child(other.path(), false);
  ASSERT_EQ(lost.status, 0) << lost.output;
  EXPECT_NE(lost.output.find("任务历史有 1 条写入在程序退出前未能保存"), std::string::npos) << lost.output;
}

// Kept alive to the end of the process, and so never reported as leaked.
sqlite::Connection* g_exit_holder = nullptr;

TEST(TaskHistoryExit, DISABLED_WriteQueuedAtExit) {
  const char* home = std::getenv("KESTRUNE_HISTORY_EXIT_HOME");
  ASSERT_NE(home, nullptr);
  const bool release = std::string(std::getenv("KESTRUNE_HISTORY_EXIT_RELEASE")) == "1";
  EnvGuard env;
  env.set("APPDATA", std::string(home));
  task_history::update("late", ojson{{"entry", "图片生成"}});
  g_exit_holder = new sqlite::Connection(task_history::path(), task_history::BUSY_TIMEOUT_MS);
  g_exit_holder->exec("BEGIN IMMEDIATE");
  // Returns after the caller's wait; the write stays queued.
  task_history::update("late", ojson{{"entry", "退出前写入"}});
  if (release) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      g_exit_holder->exec("COMMIT");
    }).detach();
  }
}

TEST(TaskHistoryTimestamp, IsoFormInUtc) {
  using namespace std::chrono;
  const system_clock::time_point base = sys_days{2025y / 1 / 31} + 8h + 30min;
  EXPECT_EQ(task_history::utc_timestamp(base + microseconds(123456)), "2025-01-31T08:30:00.123456+00:00");
  EXPECT_EQ(task_history::utc_timestamp(base + microseconds(5)), "2025-01-31T08:30:00.000005+00:00");
  EXPECT_EQ(task_history::utc_timestamp(base), "2025-01-31T08:30:00+00:00");
}

}  // namespace
}  // namespace kestrune
