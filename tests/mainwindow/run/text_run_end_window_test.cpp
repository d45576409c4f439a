// The end of a text-to-image run of the real main window under Xvfb, the
// route pointed at a loopback provider that fails its requests in one way:
// the status names the counts and the reason in words, the bar shows what was
// saved and is never full for a run that saved nothing, the results pane
// holds this run's cards only, and the run log names each failed prompt with
// a reason in words before its code.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "core/text.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/provider_window_fixture.h"
#include "records/generation_outcome.h"
#include "records/run_outcome.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;
using testing::ProviderReply;

const std::string kThreePrompts = "红色茶杯\n\n蓝色花瓶\n\n绿色台灯";

class TextRunEndWindowTest : public testing::ProviderEditorTest {
 protected:
  void run_into(const fs::path& output) {
    choose_text_to_image(output, kThreePrompts, 3);
    app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
    ASSERT_TRUE(pump_until([&] { return !app_->workspace_run_view().worker_alive; }, 120s)) << dialog_text();
    settle();
  }
  double bar(const char* option) { return std::stod(app_->tk().eval({*app_->widget(names::PROGRESS), "cget", option})); }
  std::string status() { return app_->variables().get(workspace::TASK_STATUS_VAR); }
  std::string run_log() {
    const auto file = app_->current_run_log_file();
    if (!file) return {};
    std::ifstream in(*file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(TextRunEndWindowTest, EachKindOfFailureEndsTheRunWithWhatHappened) {
  // A first run that succeeds leaves its three cards.
  run_into(work_.path() / "输出_成功");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(pump_until([&] { return app_->results_previews().paths().size() >= 3; }, 30s)) << dialog_text();
  EXPECT_EQ(status(), RUN_ALL_DONE_STATUS);
  EXPECT_EQ(bar("-value"), 3);

  // In the last kind only the vase's requests fail.
  int round = 0;
  for (const auto& kind : testing::image_failure_kinds()) {
    SCOPED_TRACE(kind.name);
    const fs::path output = work_.path() / fmt::format("输出_{}", ++round);
    if (kind.only_some) {
      fake_.set_standing(testing::PROVIDER_GENERATIONS_PATH, ProviderReply::image());
      fake_.set_responder(testing::PROVIDER_GENERATIONS_PATH, [reply = kind.reply](const testing::ProviderRequest& r) {
        if (r.json().value("prompt", "").find("蓝色花瓶") != std::string::npos) return std::optional<ProviderReply>(reply);
        return std::optional<ProviderReply>();
      });
    } else {
      fake_.set_standing(testing::PROVIDER_GENERATIONS_PATH, kind.reply);
    }
    const size_t done = kind.only_some ? 2 : 0;
    run_into(output);
    if (HasFatalFailure()) return;
    EXPECT_EQ(saved(output).size(), done) << dialog_text();

    EXPECT_EQ(status(), fmt::format("{}：完成 {} 张，未完成 {} 张。主要原因：{}（错误代码：{}，{} 张）。",
                                    "生成任务未完成", done, 3 - done,
                                    code_explanation(kind.code), kind.code, 3 - done))
        << dialog_text();
    EXPECT_EQ(bar("-maximum"), 3);
    EXPECT_EQ(bar("-value"), static_cast<double>(done));

    // Only this run's cards.
    ASSERT_TRUE(pump_until([&] { return app_->results_previews().paths().size() >= done; }, 30s));
    EXPECT_EQ(app_->results_previews().paths().size(), done);
    for (const fs::path& card : app_->results_previews().paths())
      EXPECT_TRUE(card.string().starts_with(output.string() + "/")) << card;

    // The window log ends on the same status; the run log names the failed
    // prompt, then a reason in words, then the code.
    const auto pane = [&] { return app_->tk().eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"}); };
    EXPECT_TRUE(pump_until([&] { return pane().find(status()) != std::string::npos; }, 30s)) << pane();
    const std::string vase = "文生图第 2 条未完成";
    const std::string code_part = fmt::format("（错误代码：{}）", kind.code);
    bool found = false;
    for (const std::string& line : text::split(run_log(), "\n")) {
      const size_t subject = line.find(vase);
      const size_t code = line.find(code_part);
      if (subject == std::string::npos || code == std::string::npos) continue;
      found = true;
      const size_t colon = line.find("：", subject + vase.size());
      ASSERT_LT(colon, code) << line;
      const std::string reason = line.substr(colon, code - colon);
      EXPECT_TRUE(testing::holds_chinese(std::string_view(reason).substr(std::string_view("：").size()))) << line;
    }
    EXPECT_TRUE(found) << run_log();
    EXPECT_EQ(run_log().find("文生图第 1 条未完成") == std::string::npos, kind.only_some) << run_log();
    fake_.set_responder(testing::PROVIDER_GENERATIONS_PATH, {});
  }
}

// One request at a time: the bar counts the first prompt's picture while the
// second prompt's request is still out and the third has not been sent.
TEST_F(TextRunEndWindowTest, TheBarFollowsEachSettledPromptWhileLaterOnesAreStillToBeSent) {
  // The first request is answered at once; the later ones wait for the gate.
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    int requests = 0;
    int held = 0;
  };
  auto gate = std::make_shared<Gate>();
  fake_.set_responder(testing::PROVIDER_GENERATIONS_PATH, [gate](const testing::ProviderRequest&) {
    std::unique_lock lock(gate->mutex);
    if (gate->requests++ > 0) {
      ++gate->held;
      gate->opened.wait_for(lock, std::chrono::minutes(2), [&] { return gate->open; });
    }
    return std::optional<ProviderReply>(ProviderReply::image());
  });
  const auto held = [&] {
    std::lock_guard lock(gate->mutex);
    return gate->held;
  };
  choose_text_to_image(work_.path() / "输出_进度", kThreePrompts, 3);
  app_->variables().set(names::CONCURRENCY_VAR, "1");
  app_->tk().eval({*app_->widget(names::START_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return held() >= 1; }, 60s)) << dialog_text();
  EXPECT_TRUE(pump_until([&] { return bar("-value") == 1; }, 60s)) << dialog_text();
  EXPECT_EQ(bar("-maximum"), 3);
  EXPECT_EQ(fake_.received(testing::PROVIDER_GENERATIONS_PATH).size(), 2u);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->opened.notify_all();
  }
  ASSERT_TRUE(pump_until([&] { return !app_->workspace_run_view().worker_alive; }, 120s)) << dialog_text();
  EXPECT_EQ(bar("-value"), 3);
  EXPECT_EQ(status(), RUN_ALL_DONE_STATUS);
}

}  // namespace
}  // namespace kestrune
