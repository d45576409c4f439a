// The submission checkpoint and the settlement of a failed request: what the
// batch file says at each phase of a request, and the class a failure is
// raised in.
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "records/failures.h"
#include "records/generation_outcome.h"
#include "task_test_support.h"

namespace kestrune::batch {
namespace {

using kestrune::testing::ProviderReply;
using testing::read_file;
using testing::TaskFixture;
using testing::type_of;
using testing::write_file;

class Checkpoint : public TaskFixture {};

TEST_F(Checkpoint, EachPhaseMovesTheTaskAndItsEntryInTheBatchFile) {
  picture("杯子.png");
  picture("盘子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  const std::string other_before = dumps(disk_entry(*r, 1), compact_style());

  const ojson task_only{{"protocol", "openai_image"}, {"payload", {{"task_id", "t-1"}}}};
  const ojson reference{{"recovery_file", "/journals/0123456789abcdef0123456789abcdef.json"}, {"retrievable", true}};
  const ojson unfetchable{{"recovery_file", "/journals/0123456789abcdef0123456789abcdef.json"}, {"retrievable", false}};
  const ojson failed_reply{{"payload", {{"task_id", "t-2"}, {"status", "FAILED"}}}};
  struct Step {
    std::string phase;
    ojson record;
    std::string state;
    ojson retrieval;  // what `_retrieval` holds afterwards
    // The file is rewritten before sending and for a record without a
    // journal; a journal keeps its own reply, which the file takes up with
    // its next write.
    bool written;
  };
  const std::vector<Step> steps = {
      {"attempted", task_only, "unknown", nullptr, true},  // even a result never counts before sending
      {"headers", ojson{{"payload", ojson::object()}}, "accepted", nullptr, true},
      {"response", task_only, "accepted", task_only, true},  // a reply naming only a task id
      {"headers", ojson{{"payload", ojson::object()}}, "accepted", task_only, true},  // kept
      {"result", unfetchable, "accepted", task_only, false},
      {"result", failed_reply, "accepted", task_only, true},
      {"result", reference, "accepted", reference, false},
      {"attempted", reference, "unknown", reference, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.phase + " " + dumps(s.record, compact_style()));
    const std::string file_before = read_file(r->resume_data->path());
    checkpoint(*r, 0, s.phase, s.record);
    const GenerationTask& task = r->all_tasks[0];
    EXPECT_EQ(task["_attempted_once"], true);
    EXPECT_EQ(task["_submission_state"], s.state);
    EXPECT_EQ(task.contains("_retrieval") ? task["_retrieval"] : ojson(), s.retrieval);
    if (!s.written) {
      EXPECT_EQ(read_file(r->resume_data->path()), file_before);
      continue;
    }
    const ojson entry = disk_entry(*r, 0);
    EXPECT_EQ(entry["_submission_state"], s.state);
    EXPECT_EQ(entry["_retrieval"], s.retrieval);
  }
  EXPECT_EQ(dumps(disk_entry(*r, 1), compact_style()), other_before) << "only the calling task is touched";
}

TEST_F(Checkpoint, TasksCheckpointingAtOnceAllReachTheFile) {
  constexpr size_t kTasks = 8;
  for (size_t i = 0; i < kTasks; ++i) picture("款式" + std::to_string(i + 1) + ".png");
  const auto r = start();
  ASSERT_TRUE(r);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kTasks; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 25; ++n) checkpoint(*r, i, "attempted", ojson::object());
      checkpoint(*r, i, "response", ojson{{"payload", {{"task_id", "t-" + std::to_string(i)}}}});
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < kTasks; ++i) {
    const ojson entry = disk_entry(*r, i);
    EXPECT_EQ(entry["_submission_state"], "accepted");
    EXPECT_EQ(entry["_retrieval"]["payload"]["task_id"], "t-" + std::to_string(i));
  }
}

// The run cannot write "possibly sent" into its file: the request does not
// leave, the file keeps its previous bytes, no journal is left behind, and
// the failure says the task was not sent, with its code.
TEST_F(Checkpoint, AFailedWriteAtAttemptedLeavesTheRequestUnsentAndTheFileUnchanged) {
  picture("杯子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  const fs::path file = r->resume_data->path();
  const std::string before = read_file(file);
  // The writer's temporary name for this thread is taken by a folder.
  const fs::path blocker = file.parent_path() / (file.filename().string() + "." + std::to_string(::getpid()) + "." +
                                                 std::to_string(static_cast<long>(::gettid())) + ".tmp");
  fs::create_directories(blocker);
  write_file(blocker / "占位", "x");
  const auto client = make_client();

  const std::exception_ptr failure = failure_of([&] { run_one(*r, 0, *client); });

  ASSERT_TRUE(failure);
  EXPECT_EQ(fake.post_count(), 0u);
  EXPECT_EQ(read_file(file), before);
  EXPECT_TRUE(list_journals().empty());
  EXPECT_EQ(client->submission_state(), "not_sent");
  EXPECT_EQ(type_of(failure), "RuntimeError") << "raised unchanged: nothing was sent";
  EXPECT_EQ(error_code(failure), "E-NOT-SUBMITTED");
  const GenerationTask& task = r->all_tasks[0];
  EXPECT_EQ(task["_submission_state"], "not_sent");
  EXPECT_EQ(task["_attempted_once"], true);
}

// Through the real client: a reply that names only the provider's task id
// leaves a retrieval record that the recovery path resolves to the journal.
TEST_F(Checkpoint, AReplyNamingOnlyATaskIdLeavesAFetchableRecord) {
  picture("杯子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  fake.script(kestrune::testing::PROVIDER_EDITS_PATH, {ProviderReply::task("t-77")});
  const auto client = make_client();

  const std::exception_ptr failure = failure_of([&] { run_one(*r, 0, *client); });

  ASSERT_TRUE(failure);
  EXPECT_EQ(fake.post_count(), 1u);
  const GenerationTask& task = r->all_tasks[0];
  EXPECT_EQ(task["_service_task_id"], "t-77");
  EXPECT_NE(task["_submission_state"], "not_sent");
  // The journal keeps the reply; the batch file takes the reference up with
  // its next write.
  r->resume_data->write();
  const ojson stored = disk_entry(*r, 0)["_retrieval"];
  ASSERT_TRUE(stored.is_object()) << dumps(disk_entry(*r, 0), compact_style());
  EXPECT_EQ(stored["retrievable"], true);
  const ojson journal = load_recovery_record(stored);
  EXPECT_EQ(journal["payload"]["task_id"], "t-77");
  EXPECT_EQ(type_of(failure), "SubmittedTaskError") << failure_text(failure);
}

// The rules in their order, as one table: submission state x chargeable
// retry x task id x family x failure class.
TEST(SettleGenerationError, TheFirstRuleThatAppliesDecidesTheClass) {
  kestrune::testing::ActiveRouteGuard guard;
  guard.use(ojson::object());
  MultiProviderImageClient client(kestrune::testing::relay_settings());

  auto coded = [](const char* message, const char* code) {
    ErrorOptions options;
    options.code = code;
    return std::make_exception_ptr(Error(message, std::move(options)));
  };
  const std::exception_ptr dns = coded("域名解析失败", "E-DNS");
  const std::exception_ptr timeout = coded("等待响应超时", "E-READ-TIMEOUT");
  const std::exception_ptr pending =
      std::make_exception_ptr(CompletedResultPending("t-5", "结果暂未下载", "https://cdn.example.test/r.png"));
  const std::exception_ptr content = std::make_exception_ptr(ContentSafetyRejected("E-CONTENT"));
  const std::exception_ptr gateway = coded("网关错误", "HTTP-502");

  struct Case {
    std::string name;
    std::string state;
    bool chargeable;
    std::string task_id;
    std::string family;
    std::exception_ptr failure;
    std::string raised;  // "same": the caught failure itself
    std::string task_id_raised;
  };
  const std::vector<Case> cases = {
      {"not sent", "not_sent", false, "", "", dns, "same", ""},
      {"not sent wins over chargeable", "not_sent", true, "", "", timeout, "same", ""},
      {"not sent wins over a task id", "not_sent", false, "t-1", "midjourney", pending, "same", ""},
      {"sent, broken, no task", "unknown", true, "", "", timeout, "ChargedSubmissionRetry", ""},
      {"gateway without task id", "unknown", true, "", "", gateway, "ChargedSubmissionRetry", ""},
      {"chargeable before pending", "accepted", true, "", "", pending, "ChargedSubmissionRetry", ""},
      {"Midjourney is never charged again", "unknown", true, "", "midjourney", timeout, "SubmittedTaskError", ""},
      {"a known task id is fetched, not resent", "unknown", true, "t-9", "", timeout, "SubmittedTaskError", "t-9"},
      {"finished result pending", "accepted", false, "t-5", "", pending, "same", ""},
      {"accepted content refusal", "accepted", false, "t-2", "", content, "SubmittedTaskError", "t-2"},
      {"uncertain without retry", "unknown", false, "", "", gateway, "SubmittedTaskError", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.reset_submission();
    client.set_model_family(c.family.empty() ? "gpt-image" : c.family);
    ImageRequestContext& context = client.request_context();
    context.submission_state = c.state;
    context.chargeable_retry = c.chargeable;
    context.task_id = c.task_id;

    std::exception_ptr raised;
    try {
      settle_generation_error(client, c.failure);
    } catch (...) {
      raised = std::current_exception();
    }
    ASSERT_TRUE(raised) << "never returns";
    EXPECT_EQ(error_code(raised), error_code(c.failure)) << "the first cause still names the code";
    if (c.raised == "same") {
      EXPECT_EQ(raised, c.failure);
      continue;
    }
    EXPECT_EQ(type_of(raised), c.raised);
    EXPECT_EQ(failure_text(raised), error_summary(c.failure));
    visit_failure(raised, [&](const FailureView& v) { EXPECT_EQ(v.cause, c.failure); });
    if (c.raised == "SubmittedTaskError") {
      try {
        std::rethrow_exception(raised);
      } catch (const SubmittedTaskError& e) {
        EXPECT_EQ(e.task_id, c.task_id_raised);
      }
    }
    // The context is only read.
    EXPECT_EQ(client.submission_state(), c.state);
    EXPECT_EQ(context.task_id, c.task_id);
  }
}

}  // namespace
}  // namespace kestrune::batch
