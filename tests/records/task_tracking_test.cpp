/*
 * Runs tracked and tracked_operation against a real history database in a temporary home, then
 * reads the stored rows back with plain SQL. Each call opens or reopens a record, makes it current
 * while the body runs, writes the outcome and puts the previous current record back. A generation
 * leaves its id in the client's last_history_id; an operation's id has to be taken from inside the
 * body, because "outer" is current again afterwards. Time moves only when a test advances
 * fake_now, so the durations in the reported lines are exact.
 */
#include "records/task_tracking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "records/generation_outcome.h"
#include "records/task_history.h"
#include "records/records_test_support.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Gives a null JSON value when no row has this id, so a missing record shows up as failed field
// checks. Stored text that is not JSON makes the parse throw.
ojson payload_of(const std::string& id) {
  auto db = task_history::db();
  auto select = db->prepare("SELECT payload FROM tasks WHERE id=?");
  select.bind(1, id);
  return select.step() ? ojson::parse(select.text(0)) : ojson();
}

struct RowMeta {
  int64_t revision = 0;
  std::string created_at;
};

// A missing row leaves revision 0 and an empty creation time. Stored rows start at revision 1, so
// 0 cannot be mistaken for a real one.
RowMeta meta_of(const std::string& id) {
  auto db = task_history::db();
  auto select = db->prepare("SELECT revision, created_at FROM tasks WHERE id=?");
  select.bind(1, id);
  RowMeta m;
  if (select.step()) m = {select.integer(0), select.text(1)};
  return m;
}

class TrackingTest : public ::testing::Test {
 protected:
  TempDir home;
  EnvGuard env;
  std::chrono::steady_clock::time_point fake_now{};

  void SetUp() override {
    env.set("APPDATA", home.path().string());
    env.set("HOME", home.path().string());
    set_tracking_clock([this] { return fake_now; });
    // A recognisable id that no test opens: finding it current after a call proves that the
    // earlier value was put back, not just cleared.
    task_history::restore_current("outer");
  }
  void TearDown() override {
    // The clock function holds a pointer to this fixture, so it must be removed before the fixture
    // is destroyed.
    set_tracking_clock(nullptr);
    task_history::restore_current("");
  }
};

TEST_F(TrackingTest, GenerationThatReturns) {
  testing::FakeImageClient client;
  client.context.entry_label = "详情页";
  client.context.task_label = "产品A_1";
  std::string id_during;
  std::string current_during;
  const std::string bytes = tracked(client, [&] {
    // The id is set on the client only while the body runs. If it were missing, the empty fallback
    // would fail the length check below before any row is read.
    id_during = client.context.history_id.value_or("");
    current_during = task_history::current();
    // 12.34 seconds, which the closing line shows with one decimal as 12.3.
    fake_now += std::chrono::microseconds(12340000);
    return std::string("PNG");
  });
  EXPECT_EQ(bytes, "PNG");
  ASSERT_EQ(id_during.size(), 32u);
  EXPECT_EQ(current_during, id_during) << "inner steps write through the current record";
  EXPECT_EQ(task_history::current(), "outer");
  // The id moves to last_history_id once the call ends. Left in history_id, it would make the next
  // generation on this client reopen the same row.
  EXPECT_FALSE(client.context.history_id.has_value());
  EXPECT_EQ(client.context.last_history_id, id_during);

  const ojson p = payload_of(id_during);
  EXPECT_EQ(p["entry"], "详情页");
  EXPECT_EQ(p["file_name"], "产品A_1");
  EXPECT_EQ(p["model"], "gpt-image-2");
  EXPECT_EQ(p["level"], "2K");
  EXPECT_EQ(p["submission"], "已取得结果");
  EXPECT_EQ(p["generation"], "已取得图片");
  EXPECT_EQ(p["download"], "图片数据已取回");
  EXPECT_EQ(p["error"], "");
  EXPECT_EQ(p["error_code"], "");
  EXPECT_EQ(client.lines,
            (std::vector<std::string>{"软件任务编号：" + id_during, "已取得图片数据；总耗时 12.3 秒。"}));
}

TEST_F(TrackingTest, GenerationReopensTheCallersRecord) {
  testing::FakeImageClient client;
  const std::string id = task_history::begin({}, ojson{{"entry", "图片生成"}});
  const RowMeta before = meta_of(id);
  // An id already on the client makes tracked reopen that record instead of creating one. begin
  // also made it the current record, so here the value put back is this id and not "outer".
  client.context.history_id = id;
  tracked(client, [] {});
  const RowMeta after = meta_of(id);
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_EQ(after.revision, before.revision + 2);  // reopened, then the outcome
  EXPECT_EQ(payload_of(id)["entry"], "图片生成");
  EXPECT_EQ(client.context.last_history_id, id);
  EXPECT_FALSE(client.context.history_id.has_value());
  EXPECT_EQ(task_history::current(), id) << "the previous current record is put back";
}

TEST_F(TrackingTest, GenerationThatFails) {
  struct Case {
    std::string stage;
    std::string expected_stage;
  };
  // With no stage set on the client, the diagnosis falls back to "准备请求"; a stage that is set
  // appears as given.
  for (const Case& c : std::vector<Case>{{"", "准备请求"}, {"等待响应", "等待响应"}}) {
    SCOPED_TRACE(c.expected_stage);
    testing::FakeImageClient client;
    client.context.diagnostic_stage = c.stage;
    ErrorOptions options;
    // Both kinds are set, and the stored code is E-READ-TIMEOUT: the timeout decides it, not the
    // more general http kind.
    options.kinds = Kind::http | Kind::read_timeout;
    const auto thrown = std::make_shared<Error>("Read timed out. (read timeout=180)", options);
    const Error* caught = nullptr;
    try {
      tracked(client, [&]() -> std::string {
        // 1500 ms, shown as 1.5秒 in the diagnosis line.
        fake_now += std::chrono::milliseconds(1500);
        throw *thrown;
      });
    } catch (const Error& e) {
      caught = &e;
      EXPECT_EQ(e.message(), thrown->message());
      EXPECT_EQ(e.kinds(), thrown->kinds());
    }
    ASSERT_NE(caught, nullptr);
    const std::string id = client.context.last_history_id;
    const ojson p = payload_of(id);
    EXPECT_EQ(p["generation"], "未取得图片");
    EXPECT_EQ(p["error"], "E-READ-TIMEOUT");
    EXPECT_EQ(p["error_code"], "E-READ-TIMEOUT");
    EXPECT_EQ(p["submission"], "unknown");
    EXPECT_EQ(p["download"], "未开始");
    ASSERT_EQ(client.lines.size(), 2u);
    // rfind with position 0 matches only at the start of the line. The text after "原因=" is left
    // unchecked.
    EXPECT_EQ(client.lines[1].rfind("诊断：阶段=" + c.expected_stage + "；耗时=1.5秒；异常=RuntimeError；原因=", 0), 0u)
        << client.lines[1];
    EXPECT_EQ(task_history::current(), "outer");
    EXPECT_FALSE(client.context.history_id.has_value());
  }
}

// Two exception_ptr values are equal only when they refer to the same exception object. Throwing a
// copy or a new error would fail here, and could also lose the SubmittedTaskError type and its
// task id.
TEST_F(TrackingTest, GenerationFailureIsTheSameObject) {
  testing::FakeImageClient client;
  std::exception_ptr original;
  try {
    throw SubmittedTaskError("E-MJ-PENDING：同步请求未取得完整结果", {}, "task-1");
  } catch (...) {
    original = std::current_exception();
  }
  std::exception_ptr seen;
  try {
    tracked(client, [&] { std::rethrow_exception(original); });
  } catch (...) {
    seen = std::current_exception();
  }
  EXPECT_EQ(seen, original);
  EXPECT_EQ(payload_of(client.context.last_history_id)["error_code"], "E-MJ-PENDING");
}

TEST_F(TrackingTest, Operations) {
  struct Case {
    std::string name;
    std::string entry;
    OperationSubject subject;
    std::string model, level, file_name, opened_download, done_download;
  };
  // The title case takes its file name from the source path, the video case from the output path,
  // each cut to its last part. A model in the first argument wins over the second: m1 is stored,
  // not m2. 1080p is kept as the level, while 720p and a missing resolution both become "其他".
  const std::vector<Case> cases = {
      {"title", "写标题", operation_subject(ojson(), ojson(), "/photos/杯子 1.JPG", ""), "", "其他", "杯子 1.JPG",
       "不适用", "不适用"},
      {"video", "视频生成",
       operation_subject(ojson::object(), ojson{{"model", "veo3"}, {"resolution", "1080p"}}, "", "/out/v.mp4"),
       "veo3", "1080p", "v.mp4", "未开始", "已保存"},
      {"config first", "视频生成",
       operation_subject(ojson{{"model", "m1"}}, ojson{{"model", "m2"}, {"resolution", "720p"}}, "", ""), "m1",
       "其他", "", "未开始", "已保存"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    ojson opened;
    const int answer = tracked_operation(c.entry, c.subject, [&] {
      id = task_history::current();
      // Read while the body runs, because the outcome is later merged into the same row and
      // replaces the opening values of generation and download.
      opened = payload_of(id);
      return 42;
    });
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(task_history::current(), "outer");
    EXPECT_EQ(opened["entry"], c.entry);
    EXPECT_EQ(opened["model"], c.model);
    EXPECT_EQ(opened["level"], c.level);
    EXPECT_EQ(opened["file_name"], c.file_name);
    EXPECT_EQ(opened["submission"], "准备请求");
    EXPECT_EQ(opened["generation"], "处理中");
    EXPECT_EQ(opened["download"], c.opened_download);
    const ojson done = payload_of(id);
    EXPECT_EQ(done["generation"], "完成");
    EXPECT_EQ(done["download"], c.done_download);
    EXPECT_EQ(done["error"], "");
    EXPECT_EQ(done["error_code"], "");
  }
}

TEST_F(TrackingTest, OperationThatFails) {
  std::string id;
  ErrorOptions options;
  options.kinds = kinds_of(Kind::file_not_found);
  try {
    // An empty subject is enough here: the error fields and the stages are what is checked.
    tracked_operation("视频生成", OperationSubject{}, [&] {
      id = task_history::current();
      throw Error("视频文件不存在", options);
    });
    // Reached only if the error was swallowed; it must come through to the caller.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "视频文件不存在");
  }
  const ojson p = payload_of(id);
  EXPECT_EQ(p["error_code"], "E-FILE-MISSING");
  // The expected text is built from an equal error, so this check follows the cleaning rules
  // instead of fixing their wording.
  EXPECT_EQ(p["error"], task_history::clean(std::make_exception_ptr(Error("视频文件不存在", options))));
  EXPECT_EQ(p["generation"], "未完成");
  // Submission and download keep their opening values; a failure changes generation and the two
  // error fields.
  EXPECT_EQ(p["submission"], "准备请求");
  EXPECT_EQ(p["download"], "未开始");
  EXPECT_EQ(task_history::current(), "outer");
}

}  // namespace
}  // namespace kestrune
