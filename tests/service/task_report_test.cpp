// The task-history report against the loopback control-plane service: batches,
// acknowledgement rules, clearing per revision, the status file and the thread.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/wait_until.h"
#include "records/generation_outcome.h"
#include "records/task_history.h"
#include "records/task_report.h"
#include "service/task_report_channel.h"
#include "service_client_fixture.h"

namespace kestrune::service {
namespace {

using testing::ControlEndpoint;
using testing::FakeReply;

ojson ack(int64_t count) { return ojson{{"ok", true}, {"acknowledged", count}}; }

class TaskReportTest : public ServiceClientTest {
 protected:
  void SetUp() override {
    ServiceClientTest::SetUp();
    context_.client_version = "2026v05.07";
    task_history::set_history_write_listener(nullptr);
    task_history::set_client_version_source(nullptr);
  }

  // A reporter over the history of the test's per-user folder, posting to the
  // fake through the real channel.
  std::shared_ptr<task_report::TaskReporter> make_reporter(net::Timeouts timeouts = TASK_REPORT_TIMEOUTS,
                                                           std::function<std::unique_ptr<sqlite::Connection>()> db = {}) {
    task_report::ReporterOptions options;
    options.channel = std::make_shared<const ControlReportChannel>(context_, timeouts);
    options.db = std::move(db);
    options.now = [this] { return now_; };
    options.diagnostic = [this](const std::string& line) { diagnostics_.push_back(line); };
    return std::make_shared<task_report::TaskReporter>(std::move(options));
  }

  // `count` changed rows with ids "task-0000"..., oldest first, inserted in one
  // transaction.
  void insert_rows(int count, int first = 0) {
    auto db = task_history::db();
    sqlite::ImmediateTransaction transaction(*db);
    auto insert = db->prepare("INSERT INTO tasks VALUES(?,?,?,?,1)");
    for (int i = first; i < first + count; ++i) {
      insert.bind(1, id(i))
          .bind(2, int64_t{1})
          .bind(3, fmt::format("2000-01-01T{:02}:{:02}:{:02}.{:06}+00:00", i / 3600, i / 60 % 60, i % 60, i))
          .bind(4, ojson{{"entry", "图片生成"}, {"file_name", fmt::format("图{}.png", i)}}.dump());
      insert.run();
      insert.reset();
    }
    transaction.commit();
  }
  static std::string id(int i) { return fmt::format("task-{:04}", i); }

  void set_payload(const std::string& task_id, const std::string& payload) {
    task_history::db()->prepare("UPDATE tasks SET payload=? WHERE id=?").bind(1, payload).bind(2, task_id).run();
  }
  int64_t dirty(const std::string& task_id) {
    auto db = task_history::db();
    auto select = db->prepare("SELECT dirty FROM tasks WHERE id=?");
    select.bind(1, task_id);
    return select.step() ? select.integer(0) : -1;
  }
  int64_t count_dirty(int64_t value = 1) {
    auto db = task_history::db();
    auto select = db->prepare("SELECT count(*) FROM tasks WHERE dirty=?");
    select.bind(1, value);
    select.step();
    return select.integer(0);
  }

  fs::path status_path() { return task_history::path().parent_path() / fs::u8path(task_report::STATUS_FILE_NAME); }
  ojson status() { return ojson::parse(testing::read_file(status_path())); }

  // Item counts of the batches the fake received, in order.
  std::vector<size_t> batch_sizes() {
    std::vector<size_t> sizes;
    for (const auto& request : fake_->received(ControlEndpoint::task_report))
      sizes.push_back(request.json()["tasks"].size());
    return sizes;
  }

  std::vector<std::string> diagnostics_;
};

TEST_F(TaskReportTest, RequestCarriesIdentityVersionAndRowsOldestFirst) {
  enable();
  insert_rows(2);
  task_history::update("later", ojson{{"entry", "写标题"}, {"error", "超时"}});
  fake_->script(ControlEndpoint::task_report, {FakeReply::json(ack(3))});

  EXPECT_TRUE(make_reporter()->sync_once());

  const auto requests = fake_->received(ControlEndpoint::task_report);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  const ojson body = requests[0].json();
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client_name", "client_platform", "client_version", "tasks"}));
  EXPECT_EQ(body["client_name"], "KestruneAI");
  EXPECT_EQ(body["client_version"], "2026v05.07");

  const ojson& tasks = body["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].dump(), ojson({{"task_id", "task-0000"},
                                    {"revision", 1},
                                    {"created_at", "2000-01-01T00:00:00.000000+00:00"},
                                    {"data", {{"entry", "图片生成"}, {"file_name", "图0.png"}}}})
                                 .dump());
  EXPECT_EQ(tasks[1]["task_id"], "task-0001");
  EXPECT_EQ(tasks[2]["task_id"], "later");
  EXPECT_EQ(tasks[2]["data"]["entry"], "写标题");
  EXPECT_EQ(tasks[2]["created_at"], tasks[2]["data"]["updated_at"]);
  EXPECT_EQ(count_dirty(), 0);
}

// A row an earlier version wrote with a worded code in place of its file
// name goes out with the name unknown, never with the code as a name.
TEST_F(TaskReportTest, AFileNameStoredAsAnErrorCodeIsSentAsUnknown) {
  enable();
  insert_rows(2);
  set_payload(id(0), ojson{{"entry", "图片生成"}, {"file_name", "错误代码：E-GENERATION"}, {"download", "已保存"}}.dump());
  fake_->script(ControlEndpoint::task_report, {FakeReply::json(ack(2))});
  EXPECT_TRUE(make_reporter()->sync_once());
  const auto requests = fake_->received(ControlEndpoint::task_report);
  ASSERT_EQ(requests.size(), 1u);
  const ojson tasks = requests[0].json()["tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["data"]["file_name"], "");
  EXPECT_EQ(tasks[0]["data"]["download"], "已保存");
  EXPECT_EQ(tasks[1]["data"]["file_name"], "图1.png");
}

// What the service may answer, and what each answer does to the rows and to the
// status file.
TEST_F(TaskReportTest, AcknowledgementRules) {
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;  // the reply to the first try, then the second
    bool refused = false;            // the service's port refuses connections
    double read_timeout = 15;
    const char* code;                // "" when the batch is acknowledged
    size_t posts;
  };
  FakeReply not_json = FakeReply::html_page(200);
  const std::vector<Case> cases = {
      {"ack n", {FakeReply::json(ack(3))}, false, 15, "", 1},
      {"ack n as a float", {FakeReply::json(ojson::parse(R"({"ok": true, "acknowledged": 3.0})"))}, false, 15, "", 1},
      {"ack n-1", {FakeReply::json(ack(2))}, false, 15, "E-GENERATION", 1},
      {"ack n+1", {FakeReply::json(ack(4))}, false, 15, "E-GENERATION", 1},
      {"acknowledged missing", {FakeReply::json({{"ok", true}})}, false, 15, "E-GENERATION", 1},
      {"acknowledged as text", {FakeReply::json({{"ok", true}, {"acknowledged", "3"}})}, false, 15, "E-GENERATION", 1},
      {"ok as number", {FakeReply::json({{"ok", 1}, {"acknowledged", 3}})}, false, 15, "E-GENERATION", 1},
      {"ok as text", {FakeReply::json({{"ok", "true"}, {"acknowledged", 3}})}, false, 15, "E-GENERATION", 1},
      {"reply is a list", {FakeReply::json(ojson::array({ack(3)}))}, false, 15, "E-GENERATION", 1},
      {"status 500", {FakeReply::error_detail("boom", 500)}, false, 15, "HTTP-500", 1},
      {"status 400 with ack", {FakeReply::json(ack(3), 400)}, false, 15, "HTTP-400", 1},
      {"not JSON", {not_json}, false, 15, "E-GENERATION", 1},
      {"slow beyond the read time-out", {FakeReply::hang(), FakeReply::hang()}, false, 1, "E-READ-TIMEOUT", 2},
      {"refused port", {}, true, 15, "E-CONNECTION", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t posts_before = fake_->count(ControlEndpoint::task_report);
    if (c.refused) {
      server(fmt::format("http://127.0.0.1:{}/", testing::closed_loopback_port()));
    } else {
      server(fake_->base_url() + "//");
    }
    task_history::db()->exec("DELETE FROM tasks");
    insert_rows(3);
    fake_->script(ControlEndpoint::task_report, c.replies);

    auto reporter = make_reporter({5, c.read_timeout});
    const std::exception_ptr failure = reporter->run_cycle();

    EXPECT_EQ(fake_->count(ControlEndpoint::task_report) - posts_before, c.posts);
    if (std::string(c.code).empty()) {
      EXPECT_FALSE(failure);
      EXPECT_EQ(count_dirty(), 0);
      EXPECT_EQ(testing::read_file(status_path()),
                R"({"ok": true, "pending": 0, "updated_at": "2026-05-07T10:00:00+00:00"})");
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(error_code(failure), c.code);
      EXPECT_EQ(count_dirty(), 3) << "nothing is cleared, not even in part";
      EXPECT_EQ(testing::read_file(status_path()),
                fmt::format(R"({{"ok": false, "pending": 3, "updated_at": "2026-05-07T10:00:00+00:00", )"
                            R"("error_code": "{}"}})",
                            c.code));
    }
  }
}

TEST_F(TaskReportTest, UnacknowledgedBatchRaisesItsOwnFailure) {
  enable();
  insert_rows(1);
  fake_->script(ControlEndpoint::task_report, {FakeReply::json(ack(0))});
  try {
    make_reporter()->sync_once();
    FAIL() << "an unacknowledged batch must fail";
  } catch (const task_report::ReportNotAcknowledged& e) {
    EXPECT_EQ(e.message(), "任务上报未确认");
  }
  EXPECT_EQ(dirty(id(0)), 1);
}

TEST_F(TaskReportTest, DisabledServiceSendsNothingAndReportsWaitingRows) {
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // runtime_api_config.json, none when absent
  };
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt},
      {"switched off", R"({"server": {"enabled": false, "base_url": "http://127.0.0.1:1"}})"},
      {"no base address", R"({"server": {"enabled": true, "base_url": "  "}})"},
  };
  insert_rows(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / RUNTIME_API_CONFIG_FILE);
    if (c.settings) testing::write_file(root_ / RUNTIME_API_CONFIG_FILE, *c.settings);
    auto reporter = make_reporter();
    EXPECT_FALSE(reporter->sync_once());
    EXPECT_FALSE(reporter->run_cycle());
    EXPECT_EQ(status(), ojson::parse(R"({"ok": true, "pending": 4, "updated_at": "2026-05-07T10:00:00+00:00"})"));
  }
  EXPECT_EQ(fake_->received_all().size(), 0u);
  EXPECT_EQ(count_dirty(), 4);
}

TEST_F(TaskReportTest, OneCycleSendsBoundedBatchesUntilNothingIsLeft) {
  enable();
  insert_rows(250);
  fake_->script(ControlEndpoint::task_report,
                {FakeReply::json(ack(100)), FakeReply::json(ack(100)), FakeReply::json(ack(50))});

  EXPECT_FALSE(make_reporter()->run_cycle());

  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{100, 100, 50}));
  const auto requests = fake_->received(ControlEndpoint::task_report);
  EXPECT_EQ(requests[0].json()["tasks"][0]["task_id"], id(0));
  EXPECT_EQ(requests[1].json()["tasks"][0]["task_id"], id(100));
  EXPECT_EQ(requests[2].json()["tasks"][49]["task_id"], id(249));
  EXPECT_EQ(status()["pending"], 0);
  EXPECT_EQ(status()["ok"], true);
}

TEST_F(TaskReportTest, OneCycleStopsAfterTwentyBatches) {
  enable();
  insert_rows(2500);
  fake_->set_standing(ControlEndpoint::task_report, FakeReply::json(ack(100)));

  EXPECT_FALSE(make_reporter()->run_cycle());

  EXPECT_EQ(batch_sizes(), std::vector<size_t>(20, 100));
  EXPECT_EQ(count_dirty(), 500);
  EXPECT_EQ(status(), ojson::parse(R"({"ok": true, "pending": 500, "updated_at": "2026-05-07T10:00:00+00:00"})"));
}

TEST_F(TaskReportTest, FailureEndsTheCycleAndTheNextCycleSendsAgain) {
  enable();
  insert_rows(150);
  fake_->script(ControlEndpoint::task_report,
                {FakeReply::json(ack(100)), FakeReply::error_detail("busy", 503), FakeReply::json(ack(50))});
  auto reporter = make_reporter();

  EXPECT_TRUE(reporter->run_cycle());
  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{100, 50}));
  EXPECT_EQ(count_dirty(), 50);
  EXPECT_EQ(status()["error_code"], "HTTP-503");

  EXPECT_FALSE(reporter->run_cycle());
  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{100, 50, 50}));
  EXPECT_EQ(count_dirty(), 0);
  EXPECT_FALSE(status().contains("error_code"));
}

TEST_F(TaskReportTest, RowWrittenWhileItsBatchIsInFlightIsSentAgainWithItsNewRevision) {
  enable();
  insert_rows(3);
  fake_->script(ControlEndpoint::task_report, {FakeReply::json(ack(3)), FakeReply::json(ack(1))});
  // The reporter reads on its first connection and clears on its second: the
  // row changes in between, as a worker's write would while the POST is out.
  int opens = 0;
  auto reporter = make_reporter(TASK_REPORT_TIMEOUTS, [&] {
    if (++opens == 2) task_history::update(id(1), ojson{{"download", "已保存"}});
    return task_history::db();
  });

  EXPECT_TRUE(reporter->sync_once());
  EXPECT_EQ(dirty(id(0)), 0);
  EXPECT_EQ(dirty(id(1)), 1);
  EXPECT_EQ(dirty(id(2)), 0);

  EXPECT_TRUE(reporter->sync_once());
  const auto requests = fake_->received(ControlEndpoint::task_report);
  ASSERT_EQ(requests.size(), 2u);
  const ojson resent = requests[1].json()["tasks"];
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0]["task_id"], id(1));
  EXPECT_EQ(resent[0]["revision"], 2);
  EXPECT_EQ(resent[0]["data"]["download"], "已保存");
  EXPECT_EQ(dirty(id(1)), 0);
  EXPECT_FALSE(reporter->sync_once());
}

TEST_F(TaskReportTest, UnreadablePayloadIsSetAsideWithOneLineAndNeverBlocksLaterRows) {
  enable();
  insert_rows(5);
  set_payload(id(1), "{not json");
  set_payload(id(3), "[1, 2]");
  fake_->script(ControlEndpoint::task_report, {FakeReply::json(ack(3))});
  auto reporter = make_reporter();

  EXPECT_FALSE(reporter->run_cycle());

  ASSERT_EQ(batch_sizes(), (std::vector<size_t>{3}));
  const ojson sent = fake_->received(ControlEndpoint::task_report)[0].json()["tasks"];
  EXPECT_EQ(sent[0]["task_id"], id(0));
  EXPECT_EQ(sent[1]["task_id"], id(2));
  EXPECT_EQ(sent[2]["task_id"], id(4));
  EXPECT_EQ(dirty(id(1)), task_report::SET_ASIDE);
  EXPECT_EQ(dirty(id(3)), task_report::SET_ASIDE);
  EXPECT_EQ(count_dirty(), 0);
  EXPECT_EQ(status()["pending"], 0);
  ASSERT_EQ(diagnostics_.size(), 2u);
  EXPECT_NE(diagnostics_[0].find(id(1)), std::string::npos);

  // Set aside once: later cycles neither send nor mention it again.
  EXPECT_FALSE(reporter->run_cycle());
  EXPECT_EQ(diagnostics_.size(), 2u);
  EXPECT_EQ(fake_->count(ControlEndpoint::task_report), 1u);
}

TEST_F(TaskReportTest, BatchOfOnlyUnreadableRowsSendsNothingAndMovesOn) {
  enable();
  insert_rows(2);
  set_payload(id(0), "");
  set_payload(id(1), "{");
  insert_rows(1, 2);
  // Only readable rows go out; the unreadable ones take a step without a POST.
  fake_->script(ControlEndpoint::task_report, {FakeReply::json(ack(1))});
  auto reporter = make_reporter();
  EXPECT_FALSE(reporter->run_cycle());
  EXPECT_EQ(batch_sizes(), (std::vector<size_t>{1}));
  EXPECT_EQ(count_dirty(), 0);
  EXPECT_EQ(count_dirty(task_report::SET_ASIDE), 2);

  // A batch of nothing but unreadable rows makes progress without a POST.
  insert_rows(1, 3);
  set_payload(id(3), "nope");
  EXPECT_TRUE(reporter->sync_once());
  EXPECT_FALSE(reporter->sync_once());
  EXPECT_EQ(fake_->count(ControlEndpoint::task_report), 1u);
}

TEST_F(TaskReportTest, StatusWriteFailureKeepsThePreviousFile) {
  enable();
  insert_rows(2);
  fake_->set_standing(ControlEndpoint::task_report, FakeReply::json(ack(2)));
  bool broken = false;
  auto reporter = make_reporter(TASK_REPORT_TIMEOUTS, [&]() -> std::unique_ptr<sqlite::Connection> {
    if (broken) throw Error("database is locked");
    return task_history::db();
  });
  EXPECT_FALSE(reporter->run_cycle());
  const std::string before = testing::read_file(status_path());

  broken = true;
  now_ += std::chrono::hours(1);
  reporter->save_status(true);
  EXPECT_EQ(testing::read_file(status_path()), before);
  // The cycle's own failure is handed back, and the status still cannot be written.
  const std::exception_ptr failure = reporter->run_cycle();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure_text(failure), "database is locked");
  EXPECT_EQ(testing::read_file(status_path()), before);
}

TEST_F(TaskReportTest, ManyStartsStartOneThreadAndAFailedStartIsNotRetried) {
  std::atomic<int> spawned{0};
  {
    task_report::ReportThreadOptions options;
    options.spawn = [&](std::string name, std::function<void()>) {
      EXPECT_EQ(name, "task-history-sync");
      ++spawned;
    };
    task_report::ReportThread thread(make_reporter(), options);
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i) callers.emplace_back([&] { thread.start(); });
    for (auto& t : callers) t.join();
    EXPECT_EQ(spawned.load(), 1);
  }
  {
    int attempts = 0;
    task_report::ReportThreadOptions options;
    options.spawn = [&](std::string, std::function<void()>) {
      ++attempts;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    task_report::ReportThread thread(make_reporter(), options);
    EXPECT_THROW(thread.start(), std::system_error);
    EXPECT_NO_THROW(thread.start());
    EXPECT_EQ(attempts, 1);
  }
}

TEST_F(TaskReportTest, ThreadReportsAfterEachWake) {
  enable();
  insert_rows(2);
  fake_->script(ControlEndpoint::task_report, {FakeReply::json(ack(2)), FakeReply::json(ack(1))});
  std::atomic<int> pauses{0};
  task_report::ReportThreadOptions options;
  options.pause = [&](std::chrono::milliseconds length) {
    EXPECT_EQ(length, task_report::GATHER_PAUSE);
    ++pauses;
  };
  {
    task_report::ReportThread thread(make_reporter(), options);
    thread.start();
    thread.wake();
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(status_path()); }));
    EXPECT_EQ(batch_sizes(), (std::vector<size_t>{2}));
    EXPECT_EQ(status()["pending"], 0);

    fs::remove(status_path());
    insert_rows(1, 2);
    thread.wake();
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(status_path()); }));
    EXPECT_EQ(batch_sizes(), (std::vector<size_t>{2, 1}));
  }
  EXPECT_EQ(pauses.load(), 2);
}

}  // namespace
}  // namespace kestrune::service
