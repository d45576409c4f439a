// Closing the real main window under Xvfb, the route pointed at a loopback
// provider: idle it closes at once; during a batch whose replies are slow it
// asks first, submits nothing more, and closes only once every request
// already sent (and so paid for) has its result saved, with the batch's
// progress text telling the truth. "立即退出" while paid replies are still on
// their way names how many results leaving would lose and leaves only when
// the user agrees twice.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "batch/resume_records.h"
#include "fakes/held_replies.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/main_run_host.h"
#include "mainwindow/run/run_control.h"
#include "records/paid_requests.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;

class WindowCloseTest : public testing::ProviderEditorTest {
 protected:
  void TearDown() override {
    held_.open();
    testing::ProviderWindowTest::TearDown();
  }

  void choose_image_to_image(int photos, int concurrency) {
    for (int i = 0; i < photos; ++i)
      testing::write_file(input_dir() / fmt::format("产品{}.png", i),
                          testing::png_of(testing::solid(64, 48, {40, 40, 200})));
    ProviderWindowTest::choose_image_to_image(concurrency);
  }
  // What the window manager's close button runs.
  void close_button() { app_->tk().eval({"eval", app_->tk().eval({"wm", "protocol", ".", "WM_DELETE_WINDOW"})}); }
  std::string progress_text() {
    std::ifstream in(output_dir() / std::string(batch::PROGRESS_TEXT_NAME));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t sent() { return fake_.received(testing::PROVIDER_EDITS_PATH).size(); }
  std::string wait_text() { return app_->tk().eval({".close_wait.text", "cget", "-text"}); }
  // The questions asked after the first one.
  std::vector<ui::RecordingDialogs::Call> later_questions() {
    return {dialogs_->calls.begin() + std::min<size_t>(1, dialogs_->calls.size()), dialogs_->calls.end()};
  }

  testing::HeldReplies held_;
};

TEST_F(WindowCloseTest, AnIdleWindowClosesAtOnceWithoutAsking) {
  close_button();
  EXPECT_FALSE(app_->tk().root_exists());
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
}

TEST_F(WindowCloseTest, ClosingDuringARunWaitsUntilEveryPaidReplyIsSaved) {
  auto slow = testing::ProviderReply::image();
  slow.delay = 1500ms;
  fake_.set_standing(testing::PROVIDER_EDITS_PATH, slow);
  // Two of the fixture's photos and four more, two requests at a time.
  choose_image_to_image(4, 2);
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return sent() >= 2; })) << dialog_text();

  // The user declines first: the run goes on and the window stays.
  dialogs_->yes_no_answers.push_back(false);
  close_button();
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].kind, "yes_no");
  EXPECT_TRUE(app_->tk().root_exists());
  EXPECT_TRUE(app_->run_control().worker_alive());

  // Then agrees: the waiting window shows while the replies are out.
  dialogs_->yes_no_answers.push_back(true);
  close_button();
  ASSERT_TRUE(app_->tk().root_exists());
  EXPECT_EQ(app_->tk().eval({"winfo", "exists", ".close_wait"}), "1");
  // A second close request while waiting asks nothing more.
  close_button();
  EXPECT_EQ(dialogs_->calls.size(), 2u) << dialog_text();

  ASSERT_TRUE(pump_until([&] { return !app_->tk().root_exists(); })) << dialog_text();
  EXPECT_FALSE(app_->run_control().worker_alive());
  // The rest of the six photos was never submitted, and every request that
  // went out has its result saved.
  EXPECT_LT(sent(), 6u);
  EXPECT_EQ(saved(output_dir()).size(), sent()) << dialog_text();
  const std::string progress = progress_text();
  EXPECT_EQ(progress.find(batch::STATUS_RUNNING), std::string::npos) << progress;
  EXPECT_NE(progress.find(batch::STATUS_STOPPED), std::string::npos) << progress;
}

// Eight requests out, their replies held at the provider: each is paid for
// and would be lost by leaving now.
struct LeaveCase {
  const char* name;
  std::vector<bool> answers;  // to the questions of "立即退出"
  size_t questions;
  bool leaves;
};

class LeavingWhileRepliesAreOut : public WindowCloseTest, public ::testing::WithParamInterface<int> {};

TEST_P(LeavingWhileRepliesAreOut, NamesTheLossAndLeavesOnlyWhenConfirmedTwice) {
  const LeaveCase cases[] = {
      {"the first question declined", {false}, 1, false},
      {"the second question declined", {true, false}, 2, false},
      {"confirmed twice", {true, true}, 2, true},
  };
  const LeaveCase& c = cases[GetParam()];
  SCOPED_TRACE(c.name);
  held_.hold(fake_);
  // The fixture's two photos and six more, all eight requests at once.
  choose_image_to_image(6, 8);
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return held_.held() == 8 && paid_requests::on_wire() == 8; })) << dialog_text();

  dialogs_->yes_no_answers.push_back(true);
  close_button();
  ASSERT_EQ(app_->tk().eval({"winfo", "exists", ".close_wait"}), "1") << dialog_text();
  // The window says what leaving would cost on this route: nothing of it
  // could be fetched later.
  EXPECT_NE(wait_text().find("还有8个请求已经计费"), std::string::npos) << wait_text();
  EXPECT_EQ(wait_text().find("继续取回旧结果"), std::string::npos) << wait_text();

  for (bool answer : c.answers) dialogs_->yes_no_answers.push_back(answer);
  app_->tk().eval({".close_wait.leave", "invoke"});
  const auto questions = later_questions();
  ASSERT_EQ(questions.size(), c.questions) << dialog_text();
  for (const auto& q : questions) {
    EXPECT_EQ(q.kind, "yes_no_default_no");
    EXPECT_NE(q.message.find("8个已付费的结果"), std::string::npos) << q.message;
  }
  if (c.leaves) {
    EXPECT_FALSE(app_->tk().root_exists());
    return;
  }
  ASSERT_TRUE(app_->tk().root_exists());
  EXPECT_TRUE(app_->run_control().worker_alive());

  // The replies come: every one is saved, and only then the window goes.
  held_.open();
  ASSERT_TRUE(pump_until([&] { return !app_->tk().root_exists(); })) << dialog_text();
  EXPECT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), 8u);
  EXPECT_EQ(saved(output_dir()).size(), 8u) << dialog_text();
}

INSTANTIATE_TEST_SUITE_P(WindowClose, LeavingWhileRepliesAreOut, ::testing::Values(0, 1, 2));

// Dialogs that let the test act while a question is open, as replies arrive
// while a seller reads.
class ActingDialogs : public ui::RecordingDialogs {
 public:
  std::function<void(const std::string& title)> on_question;
  bool ask_yes_no_default_no(const std::string& title, const std::string& message) override {
    if (on_question) on_question(title);
    return RecordingDialogs::ask_yes_no_default_no(title, message);
  }
};

class ClosingFromTheTaskPage : public WindowCloseTest {
 protected:
  ClosingFromTheTaskPage() { dialogs_ = acting_; }
  std::string task_status() {
    app_->pages().workspace()->refresh_now();
    return app_->variables().get(workspace::TASK_STATUS_VAR);
  }
  std::shared_ptr<ActingDialogs> acting_ = std::make_shared<ActingDialogs>();

  // Two photos of a playbook making eight pictures, started from the task
  // page; returns once all eight requests are out and held at the provider.
  void start_eight_from_the_page() {
    held_.hold(fake_);
    for (const char* name : {"盘子.png", "碗.png"})
      testing::write_file(input_dir() / name, testing::png_of(testing::solid(64, 48, {40, 160, 40})));
    open_iron_art_playbook(8);
    if (HasFatalFailure()) return;
    app_->tk().eval(
        {"event", "generate", app_->pages().workspace()->task_page().button("task_start_btn").path(), "<Button-1>"});
    ASSERT_TRUE(pump_until([&] { return held_.held() == 8 && paid_requests::on_wire() == 8; })) << dialog_text();
  }
};

// Eight requests out from the task page: while the close waits, the page
// says so and counts them; four replies arrive while the first question of
// "立即退出" is open, and the second question names the four still out.
TEST_F(ClosingFromTheTaskPage, ThePageWaitsAndEachQuestionCountsWhatIsOutWhenAsked) {
  start_eight_from_the_page();
  if (HasFatalFailure()) return;

  dialogs_->yes_no_answers.push_back(true);
  close_button();
  ASSERT_EQ(app_->tk().eval({"winfo", "exists", ".close_wait"}), "1") << dialog_text();
  // The run lives on: the page never says it ended.
  EXPECT_EQ(task_status(), "正在关闭：还有 8 个已发出的请求在等待服务商返回结果，保存后自动关闭。");

  acting_->on_question = [&](const std::string& title) {
    if (title != "立即退出") return;
    held_.release(4);
    // Replies are saved by the run's threads, whatever the window does.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (paid_requests::on_wire() > 4 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(2ms);
  };
  dialogs_->yes_no_answers.push_back(true);
  dialogs_->yes_no_answers.push_back(false);
  app_->tk().eval({".close_wait.leave", "invoke"});
  const auto questions = later_questions();
  ASSERT_EQ(questions.size(), 2u) << dialog_text();
  EXPECT_NE(questions[0].message.find("还有8个请求已经计费"), std::string::npos) << questions[0].message;
  EXPECT_NE(questions[1].message.find("立即退出将丢失4个已付费的结果"), std::string::npos) << questions[1].message;
  ASSERT_TRUE(app_->tk().root_exists());
  ASSERT_TRUE(pump_until([&] { return saved(output_dir()).size() == 4; })) << dialog_text();
  EXPECT_EQ(task_status(), "正在关闭：还有 4 个已发出的请求在等待服务商返回结果，保存后自动关闭。");

  held_.open();
  ASSERT_TRUE(pump_until([&] { return !app_->tk().root_exists(); })) << dialog_text();
  EXPECT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), 8u);
  EXPECT_EQ(saved(output_dir()).size(), 8u);
}

// A plain stop from the task page while eight requests are out: the page
// says it is stopping and counts what is still out as replies arrive, and
// tells the run's end only once the run has ended.
TEST_F(ClosingFromTheTaskPage, AStopWaitingForRepliesSaysSoUntilTheRunEnds) {
  start_eight_from_the_page();
  if (HasFatalFailure()) return;

  app_->tk().eval(
      {"event", "generate", app_->pages().workspace()->task_page().button("task_stop_btn").path(), "<Button-1>"});
  ASSERT_TRUE(app_->run_control().worker_alive());
  EXPECT_EQ(task_status(), "正在停止：还有 8 个已发出的请求在等待服务商返回结果。");

  held_.release(4);
  ASSERT_TRUE(pump_until([&] { return saved(output_dir()).size() == 4 && paid_requests::on_wire() == 4; }))
      << dialog_text();
  EXPECT_EQ(task_status(), "正在停止：还有 4 个已发出的请求在等待服务商返回结果。");

  held_.open();
  ASSERT_TRUE(pump_until(
      [&] { return !app_->run_control().worker_alive() && app_->main_run_link()->thread_end_shown(); }))
      << dialog_text();
  EXPECT_EQ(saved(output_dir()).size(), 8u);
  const std::string ended = task_status();
  EXPECT_EQ(ended.find("正在停止"), std::string::npos) << ended;
  EXPECT_NE(ended, "生成任务已结束，可在下方查看结果。") << "a stopped run never reads as one that ended by itself";
  EXPECT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), 8u);
  // Every reply was saved: nothing waits any more, on the page or in the window.
  EXPECT_EQ(app_->queues().background_waiting_count(), 0);
  EXPECT_EQ(app_->variables().get(workspace::TASK_BACKGROUND_WAITING_VAR), "后台等待：0");
}

// Declining leaves the window waiting; a further close request while it
// waits (the window manager's button or the waiting window's own) only
// brings the waiting window forward.
TEST_F(WindowCloseTest, CloseRequestsWhileWaitingAskNothingMore) {
  held_.hold(fake_);
  choose_image_to_image(0, 2);
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return held_.held() == 2; })) << dialog_text();
  dialogs_->yes_no_answers.push_back(true);
  close_button();
  ASSERT_EQ(app_->tk().eval({"winfo", "exists", ".close_wait"}), "1");
  app_->tk().eval({"eval", app_->tk().eval({"wm", "protocol", ".close_wait", "WM_DELETE_WINDOW"})});
  close_button();
  EXPECT_EQ(dialogs_->calls.size(), 1u) << dialog_text();
  EXPECT_TRUE(app_->tk().root_exists());
  held_.open();
  ASSERT_TRUE(pump_until([&] { return !app_->tk().root_exists(); })) << dialog_text();
  EXPECT_EQ(saved(output_dir()).size(), 2u) << dialog_text();
}

// On a route whose requests create tasks at the provider, every request out
// has its task on record once the provider named it: the waiting window says
// that "继续取回旧结果" fetches them later, and leaving asks nothing more.
// The tasks' queries are held at the provider, so the run is still inside
// them when the window asks (else a stopped run may end before the waiting
// window is up, and the window rightly closes at once).
TEST_F(WindowCloseTest, WithEveryTaskOnRecordLeavingAtOnceLosesNothingAndSaysSo) {
  routes_.use(ojson{{"r1", testing::fake_route(fake_, "ruruzode_async")}}, "r1");
  settle();
  for (const char* id : {"task-1", "task-2"}) {
    fake_.relay_task(testing::PROVIDER_EDITS_PATH, testing::PROVIDER_GENERATIONS_PATH, id, {});
    held_.hold_queries(fake_, testing::ProviderFake::task_path(testing::PROVIDER_GENERATIONS_PATH, id),
                       testing::ProviderReply::task_status(id, "processing"));
  }
  choose_image_to_image(0, 2);
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return held_.held() == 2 && paid_requests::on_wire() == 0; })) << dialog_text();

  dialogs_->yes_no_answers.push_back(true);
  close_button();
  ASSERT_EQ(app_->tk().eval({"winfo", "exists", ".close_wait"}), "1") << dialog_text();
  EXPECT_NE(wait_text().find("继续取回旧结果"), std::string::npos) << wait_text();
  EXPECT_EQ(wait_text().find("已经计费，正在等待"), std::string::npos) << wait_text();
  app_->tk().eval({".close_wait.leave", "invoke"});
  EXPECT_FALSE(app_->tk().root_exists());
  EXPECT_EQ(dialogs_->calls.size(), 1u) << dialog_text();
  EXPECT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), 2u);
}

}  // namespace
}  // namespace kestrune
