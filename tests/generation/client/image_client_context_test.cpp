/*
 * Checks the record that MultiProviderImageClient keeps for each thread using it: which calls
 * change it, what a reset clears and what stays, and that it does not pass to another thread or a
 * later client. Tests write fields through request_context() and read them back there or through
 * the client's own methods, so both views have to agree. Submissions are imitated with
 * begin_send() or plain assignments to the record. An ActiveRouteGuard given an empty route object
 * is set up before each client is built.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "generation/client/image_client.h"
#include "generation/image_client_test_support.h"
#include "records/client_messages.h"

namespace kestrune {
namespace {

using testing::ActiveRouteGuard;
using testing::relay_settings;

const std::string kKeepRuleLine = "诊断：保持一次提交规则，未继续切换请求格式。";

TEST(RequestContext, AThreadSeesOnlyItsOwnSubmission) {
  ActiveRouteGuard guard;
  guard.use(ojson::object());
  MultiProviderImageClient client(relay_settings());
  EXPECT_EQ(client.submission_state(), "not_sent");

  std::string seen_there;
  // The thread is joined in the same statement, so seen_there is written before the checks below
  // read it. begin_send() takes the worker's record from not_sent to unknown; a record shared
  // between threads would show unknown on the main thread as well.
  std::thread([&] {
    client.reset_submission();
    client.request_context().begin_send();
    seen_there = client.submission_state();
  }).join();
  EXPECT_EQ(seen_there, "unknown");
  EXPECT_EQ(client.submission_state(), "not_sent");
  EXPECT_FALSE(client.request_context().attempted);
}

TEST(RequestContext, ResetClearsTheSubmissionAndKeepsTheTask) {
  testing::PrivateUserFolders dir;
  ActiveRouteGuard guard;
  guard.use(ojson::object());
  MultiProviderImageClient client(relay_settings());
  // Taken before the reset and read after it, so the checks rely on reset_submission() clearing
  // this same record in place.
  ImageRequestContext& c = client.request_context();

  // Everything a task and a finished request leave behind.
  c.submission_state = "accepted";
  c.task_id = "task-1";
  c.chargeable_retry = true;
  c.terminal_response = true;
  c.attempted = true;
  c.history_status = "生成中";
  c.diagnostic_error = "HTTP-502";
  c.result_images = std::vector<std::string>{"png"};
  c.downloaded_results["https://cdn.test/a.png"] = "bytes";
  c.result_image_paths = {"/out/a_2.png"};
  c.last_checkpoint = std::make_pair(std::string("accepted"), ojson::object());
  c.mj_sync = true;
  c.rozuza_task_id = "r-1";
  c.mj_task_id = "m-1";
  c.mj_requested_at = "2026-01-01T00:00:00+08:00";
  client.set_size("2048x2048");
  c.task_label = "杯子 第 1 张";
  c.history_id = "h-1";
  c.entry_label = "图生图";
  c.custom_name = true;
  c.print_transfer = true;
  c.recovery = ojson{{"create_url", "https://relay.example.test/v1/images/edits"}};
  c.checkpoint = [](const std::string&, const ojson&) {};
  client.set_result_destination(dir / "out.jpg", dir / "out.png", "jpg", "2048x2048");
  c.credential_key = "image_rozuza";
  c.model = "gpt-image-2-2k";
  c.base_url = "https://relay.example.test/v1";
  c.diagnostic_stage = "下载图片";

  client.reset_submission();

  EXPECT_EQ(client.submission_state(), "not_sent");
  EXPECT_EQ(c.task_id, "");
  EXPECT_FALSE(c.chargeable_retry);
  EXPECT_FALSE(c.terminal_response);
  EXPECT_FALSE(c.attempted);
  // No value at all, which differs from an empty text; result_images and last_checkpoint likewise
  // go back to being unset.
  EXPECT_FALSE(c.history_status);
  EXPECT_EQ(c.diagnostic_error, "");
  EXPECT_FALSE(c.result_images);
  EXPECT_TRUE(c.downloaded_results.empty());
  EXPECT_TRUE(c.result_image_paths.empty());
  EXPECT_FALSE(c.last_checkpoint);
  EXPECT_FALSE(c.mj_sync);
  EXPECT_EQ(c.rozuza_task_id, "");
  EXPECT_EQ(c.mj_task_id, "");
  EXPECT_EQ(c.mj_requested_at, "");

  // From here on the fields belong to the task: its labels, destination ticket, checkpoint
  // callback, recovery data and route choice have to outlive a reset.
  EXPECT_EQ(client.size(), "2048x2048");
  EXPECT_EQ(c.task_label, "杯子 第 1 张");
  EXPECT_EQ(c.history_id, "h-1");
  EXPECT_EQ(c.entry_label, "图生图");
  EXPECT_TRUE(c.custom_name);
  EXPECT_TRUE(c.print_transfer);
  EXPECT_FALSE(c.recovery.is_null());
  EXPECT_TRUE(c.checkpoint);
  EXPECT_TRUE(c.result_ticket);
  EXPECT_EQ(c.credential_key, "image_rozuza");
  EXPECT_EQ(c.model, "gpt-image-2-2k");
  EXPECT_EQ(c.base_url, "https://relay.example.test/v1");
  // The stage survives although diagnostic_error is cleared, so after a reset it still names the
  // earlier step until something overwrites it.
  EXPECT_EQ(c.diagnostic_stage, "下载图片");
}

TEST(RequestContext, ATaskThatMaySendNoMoreSaysSoOnce) {
  ActiveRouteGuard guard;
  guard.use(ojson::object());
  struct Case {
    std::string name;
    std::function<void(ImageRequestContext&)> set;
    bool terminal;
  };
  // A task id, an attempt and a final refusal are each enough alone to make the submission
  // terminal. The task id counts even while attempted is false, and chargeable_retry by itself
  // does not count.
  const std::vector<Case> cases = {
      {"fresh", [](ImageRequestContext&) {}, false},
      {"task id only", [](ImageRequestContext& c) { c.task_id = "t-9"; }, true},
      {"attempted", [](ImageRequestContext& c) { c.attempted = true; }, true},
      {"final refusal", [](ImageRequestContext& c) { c.terminal_response = true; }, true},
      {"chargeable retry alone", [](ImageRequestContext& c) { c.chargeable_retry = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogLines log;
    ImageClientSettings s = relay_settings();
    s.log_callback = log.callback();
    MultiProviderImageClient client(s);
    client.reset_submission();
    c.set(client.request_context());
    EXPECT_EQ(client.submission_terminal(), c.terminal);
    // The whole log is compared, so a terminal answer has to log exactly this one line and a
    // non-terminal answer nothing.
    const std::vector<std::string> want =
        c.terminal ? std::vector<std::string>{public_display_text(kKeepRuleLine)} : std::vector<std::string>{};
    EXPECT_EQ(log.lines(), want);
  }
}

TEST(RequestContext, ResultDestinationKeepsTheLastTicket) {
  testing::PrivateUserFolders dir;
  ActiveRouteGuard guard;
  guard.use(ojson::object());
  MultiProviderImageClient client(relay_settings());

  ResultTicket& first = client.set_result_destination(dir / "a.jpg", dir / "a.png", "jpg", "1024x1024");
  // Copied before the next call, because the record holds a single ticket and setting another
  // destination replaces it; first must not be read after that.
  const std::string first_id = first.id();
  ResultTicket& second = client.set_result_destination(dir / "b.webp", dir / "b.png", "webp", "2048x2048", "透明背景");
  ASSERT_TRUE(client.request_context().result_ticket);
  EXPECT_EQ(&second, &*client.request_context().result_ticket);
  EXPECT_NE(second.id(), first_id);
  EXPECT_EQ(second.data()["selected_format"], "webp");
  EXPECT_EQ(second.data()["background"], "透明背景");
  EXPECT_FALSE(std::filesystem::exists(second.path())) << "nothing is written before the first checkpoint";

  // Leaving out the background gives the default and does not carry over the value from the ticket
  // before.
  client.set_result_destination(dir / "c.jpg", dir / "c.png", "jpg", "1024x1024");
  EXPECT_EQ(client.request_context().result_ticket->data()["background"], "正常");
}

TEST(RequestContext, RecordsEndWithTheirThreadOrWithTheClient) {
  ActiveRouteGuard guard;
  guard.use(ojson::object());
  // Held by pointer so that the second thread below can destroy the client while that thread is
  // still running.
  auto client = std::make_unique<MultiProviderImageClient>(relay_settings());
  // Threads that used a client that is gone end cleanly, and a new client never
  // sees an old client's record.
  std::thread worker([&] { client->request_context().task_id = "old"; });
  worker.join();
  // Here the client goes first and the thread that holds a record for it ends later. The fresh
  // client may be given the same memory as the old one, so a record found by address alone could
  // bring "late" back.
  std::thread late([&] {
    client->request_context().task_id = "late";
    client.reset();
    MultiProviderImageClient fresh(relay_settings());
    EXPECT_EQ(fresh.request_context().task_id, "");
  });
  late.join();
}

}  // namespace
}  // namespace kestrune
