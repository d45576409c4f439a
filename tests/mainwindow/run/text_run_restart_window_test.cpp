// Text-to-image runs of the real main window under Xvfb against a loopback
// provider that counts its requests. A run stopped with pictures saved and
// started again on the same prompts and output asks first, naming how many are
// saved: its default makes only the missing ones, "否" makes all again under
// new names; a run that ended normally asks nothing. A run whose output folder
// stops taking writes sends no prompt after that and ends on how to save the
// paid results it kept. Each run log opens on the folder the start took.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>

#include "core/text.h"
#include "fakes/held_replies.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/start_flow.h"
#include "records/result_recovery.h"
#include "support/file_access.h"
#include "support/small_disk.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;

const std::string kFourPrompts = "红色茶杯\n\n蓝色花瓶\n\n绿色台灯\n\n黄色雨伞";

class TextRunRestartTest : public testing::ProviderEditorTest {
 protected:
  fs::path output() const { return work_.path() / "文生图输出"; }
  size_t sent() const { return fake_.post_count(testing::PROVIDER_GENERATIONS_PATH); }
  void press(std::string_view button) { app_->tk().eval({*app_->widget(button), "invoke"}); }
  void start_and_wait() {
    press(names::START_BTN);
    ASSERT_TRUE(pump_until([&] { return !app_->workspace_run_view().worker_alive; }, 120s)) << dialog_text();
    settle();
  }
  std::vector<ui::RecordingDialogs::Call> asked(std::string_view title) const {
    std::vector<ui::RecordingDialogs::Call> out;
    for (const auto& call : dialogs_->calls)
      if (call.title == title) out.push_back(call);
    return out;
  }
  std::string run_log() {
    const auto file = app_->current_run_log_file();
    return file ? testing::read_file(*file) : std::string();
  }
  // The last prompt each request asked for, by its own words.
  std::vector<std::string> asked_prompts() const {
    std::vector<std::string> out;
    for (const auto& request : fake_.received(testing::PROVIDER_GENERATIONS_PATH)) {
      const std::string prompt = request.json().value("prompt", "");
      for (const std::string word : {"红色茶杯", "蓝色花瓶", "绿色台灯", "黄色雨伞"})
        if (prompt.find(word) != std::string::npos) out.push_back(word);
    }
    return out;
  }

  testing::HeldReplies held_;
};

struct RestartAnswer {
  const char* name;
  bool only_missing;           // the answer to the question
  size_t sent_again;           // requests of the second start
  std::vector<std::string> made_again;
};

class TextRunRestartAnswers : public TextRunRestartTest, public ::testing::WithParamInterface<RestartAnswer> {};

TEST_P(TextRunRestartAnswers, AStoppedRunStartedAgainAsksAndPaysOnlyForWhatTheAnswerChose) {
  const RestartAnswer& a = GetParam();
  // One request at a time: two answered at once, the third held while the
  // seller stops, the fourth never sent.
  held_.hold(fake_, testing::PROVIDER_GENERATIONS_PATH, testing::ProviderReply::image(), 2);
  choose_text_to_image(output(), kFourPrompts, 4);
  app_->variables().set(names::CONCURRENCY_VAR, "1");
  press(names::START_BTN);
  ASSERT_TRUE(pump_until([&] { return held_.held() == 1; }, 60s)) << dialog_text();
  press(names::STOP_BTN);
  held_.open();
  ASSERT_TRUE(pump_until([&] { return !app_->workspace_run_view().worker_alive; }, 120s)) << dialog_text();
  settle();
  ASSERT_EQ(sent(), 3u) << dialog_text();
  ASSERT_EQ(saved(output()).size(), 3u) << dialog_text();
  EXPECT_TRUE(first_run_log_line().ends_with("] 本次使用的文件夹：保存文件夹 " + output().string())) << run_log();

  // "开始" again on the same prompts and output.
  dialogs_->calls.clear();
  dialogs_->yes_no_answers.push_back(a.only_missing);
  start_and_wait();
  if (HasFatalFailure()) return;
  const auto question = asked(start_flow::RESUME_IMAGES_TITLE);
  ASSERT_EQ(question.size(), 1u) << dialog_text();
  EXPECT_EQ(question[0].kind, "yes_no");
  EXPECT_NE(question[0].message.find("已保存 3 张"), std::string::npos) << question[0].message;
  EXPECT_NE(question[0].message.find("点‘是’：只制作还没保存的图片"), std::string::npos) << question[0].message;
  EXPECT_NE(question[0].message.find("会再次付费"), std::string::npos) << question[0].message;
  EXPECT_EQ(sent(), 3 + a.sent_again) << dialog_text();
  const std::vector<std::string> prompts = asked_prompts();
  EXPECT_EQ(std::vector<std::string>(prompts.begin() + 3, prompts.end()), a.made_again);
  // Nothing saved is written over: the pictures made again get names of their own.
  EXPECT_EQ(saved(output()).size(), 3 + a.sent_again) << dialog_text();
  EXPECT_EQ(app_->variables().get(workspace::TASK_STATUS_VAR), RUN_ALL_DONE_STATUS);
  if (a.only_missing) {
    // The prompt keeps its place in the box: in its file's name and in the log.
    EXPECT_TRUE(fs::exists(output() / "text2image_00004.png")) << dialog_text();
    const std::string pane = app_->tk().eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"});
    EXPECT_NE(pane.find("发送任务：文生图第 4 条"), std::string::npos) << pane;
  }

  // That run went through its prompts: a third start asks nothing and makes
  // every picture, as any new run does.
  dialogs_->calls.clear();
  start_and_wait();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(asked(start_flow::RESUME_IMAGES_TITLE).empty()) << dialog_text();
  EXPECT_EQ(sent(), 3 + a.sent_again + 4) << dialog_text();
  EXPECT_EQ(saved(output()).size(), 3 + a.sent_again + 4) << dialog_text();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TextRunRestartAnswers,
    ::testing::Values(RestartAnswer{"OnlyWhatIsMissing", true, 1, {"黄色雨伞"}},
                      RestartAnswer{"AllAgain", false, 4, {"红色茶杯", "蓝色花瓶", "绿色台灯", "黄色雨伞"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The output folder goes read-only, or its disk fills, when the provider
// answers the second prompt (a hook in the fake's reply, not a moment).
enum class TextRefusal { read_only, full };

class TextRunSaveRefused : public TextRunRestartTest, public ::testing::WithParamInterface<TextRefusal> {
 protected:
  void TearDown() override {
    TextRunRestartTest::TearDown();
    std::error_code ec;
    fs::permissions(output(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  testing::SmallDisk disk_{output(), 8u << 20};
};

TEST_P(TextRunSaveRefused, TheEndNamesThePaidResultsKeptAndHowToSaveThem) {
  const TextRefusal refusal = GetParam();
  if (refusal == TextRefusal::full && !disk_.ok())
    GTEST_SKIP() << "a disk that fills needs a tmpfs of its own, which only root can mount here";
  std::optional<testing::PermissionBitsHold> bits;
  if (!disk_.ok()) {
    bits.emplace();
    ASSERT_TRUE(bits->ok());
  }
  std::atomic<int> answered{0};
  std::atomic<bool> refused{false};
  fake_.set_responder(testing::PROVIDER_GENERATIONS_PATH, [&](const testing::ProviderRequest&) {
    if (++answered == 2) refused = disk_.refuse_writes(refusal == TextRefusal::full);
    return std::optional<testing::ProviderReply>(testing::ProviderReply::image());
  });
  choose_text_to_image(output(), kFourPrompts, 4);
  app_->variables().set(names::CONCURRENCY_VAR, "1");
  start_and_wait();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(refused.load()) << "the output folder could not be made to refuse writes";
  ASSERT_TRUE(pump_until([&] {
    app_->pages().workspace()->refresh_now();
    return app_->variables().get(workspace::TASK_STATUS_VAR).starts_with("生成任务");
  }, 30s)) << dialog_text();

  SCOPED_TRACE(dialog_text());
  ASSERT_EQ(saved(output()).size(), 1u);
  // The prompt whose picture the folder refused is the last one paid: the
  // two after it are never sent.
  EXPECT_EQ(sent(), 2u);
  // The request the refusal met came back and was kept whole.
  size_t kept = 0;
  for (const fs::path& journal : list_journals())
    kept += testing::read_file(journal).find(output().string()) != std::string::npos;
  const size_t received = sent() - 1;
  ASSERT_GE(received, 1u);
  EXPECT_EQ(kept, received);
  const std::string status = app_->variables().get(workspace::TASK_STATUS_VAR);
  const std::string advice = fmt::format(
      "已付费的 {} 张结果已完整保留；释放空间或改正文件夹权限后，点‘继续取回旧结果’保存，不会再次扣费。", received);
  EXPECT_NE(status.find("完成 1 张，未完成 3 张"), std::string::npos) << status;
  EXPECT_NE(status.find("主要原因：任务未发送（错误代码：E-NOT-SUBMITTED，2 张）"), std::string::npos) << status;
  EXPECT_TRUE(status.ends_with(advice)) << status;
  // Each prompt held back says so with the folder's refusal.
  const std::string log = run_log();
  for (int prompt : {3, 4}) {
    const size_t at = log.find(fmt::format("文生图第 {} 条未完成；未提交。原因：输出文件夹无法写入，未发送：无法写入文件 ", prompt));
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = text::strip(log.substr(at, log.find('\n', at) - at));
    EXPECT_TRUE(line.ends_with("（错误代码：E-NOT-SUBMITTED）")) << line;
  }
  EXPECT_EQ(log.find("仅提交一次"), std::string::npos) << log;
  // The prompt whose picture could not be written names the file and the
  // system's reason, not only a code.
  {
    const size_t at = log.find("文生图第 2 条本地保存失败；图片未重新生成。原因：无法写入文件 " + output().string());
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = text::strip(log.substr(at, log.find('\n', at) - at));
    EXPECT_TRUE(line.ends_with("（错误代码：E-SAVE）")) << line;
    EXPECT_NE(line.find(refusal == TextRefusal::full ? "：磁盘空间不足" : "只读"), std::string::npos) << line;
  }
  EXPECT_NE(run_log().find(advice), std::string::npos);
  const auto pane = [&] { return app_->tk().eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"}); };
  EXPECT_TRUE(pump_until([&] { return pane().find(advice) != std::string::npos; }, 30s)) << pane();
}

INSTANTIATE_TEST_SUITE_P(SaveRefused, TextRunSaveRefused, ::testing::Values(TextRefusal::read_only, TextRefusal::full),
                         [](const auto& info) { return info.param == TextRefusal::full ? "DiskFull" : "ReadOnly"; });

}  // namespace
}  // namespace kestrune
