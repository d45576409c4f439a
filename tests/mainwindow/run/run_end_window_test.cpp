// The end of a run on the task page of the real main window under Xvfb, the
// route pointed at a loopback provider that fails every request in one way:
// the status names the counts, the reason in words and the folder of the
// unfinished photos, with a link that opens it; the bar is not full; and the
// results pane holds this run's cards only.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "batch/resume_records.h"
#include "core/text.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/preview/results_previews.h"
#include "mainwindow/provider_window_fixture.h"
#include "mainwindow/run/main_run_host.h"
#include "mainwindow/run/run_control.h"
#include "records/generation_outcome.h"
#include "records/run_outcome.h"
#include "support/fake_opener.h"
#include "support/skips.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace names = window_names;
namespace fs = std::filesystem;
using testing::ProviderReply;

// Recorded boxes that also note the task page's status while each is up: a
// real box waits for the seller, and the page's refresh runs meanwhile.
struct BoxWatch : ui::RecordingDialogs {
  std::function<std::string()> status;
  std::vector<std::string> status_at_box;
  void warning(const std::string& title, const std::string& message) override {
    if (status) status_at_box.push_back(status());
    ui::RecordingDialogs::warning(title, message);
  }
  void error(const std::string& title, const std::string& message) override {
    if (status) status_at_box.push_back(status());
    ui::RecordingDialogs::error(title, message);
  }
};

class RunEndWindowTest : public testing::ProviderWindowTest {
 protected:
  void SetUp() override {
    // A display of its own: the page's link is clicked by an event.
    KESTRUNE_NEED_DISPLAY(testing::use_private_display(env_), "no Xvfb");
    opener_.emplace(opener_dir_.path());
    dialogs_ = boxes_;
    testing::ProviderWindowTest::SetUp();
    if (IsSkipped() || !app_) return;
    boxes_->status = [this] { return status(); };
    use_fake_route();
  }
  std::shared_ptr<BoxWatch> boxes_ = std::make_shared<BoxWatch>();

  // Start on the task page, then the event loop until the run is over and
  // the page's refresh has shown its end.
  void run_from_the_task_page() {
    workspace::TaskPage& page = app_->pages().workspace()->task_page();
    app_->tk().eval({"event", "generate", page.button("task_start_btn").path(), "<Button-1>"});
    settle();
    ASSERT_TRUE(dialogs_->calls.empty()) << dialog_text();
    ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive(); }, 120s)) << dialog_text();
    // The refresh runs every 1.5 s; the buttons come back with it.
    ASSERT_TRUE(pump_until([&] { return page.button("task_start_btn").look().enabled; }, 20s));
    settle();
  }

  std::string status() { return app_->variables().get(workspace::TASK_STATUS_VAR); }
  double task_bar(const char* option) {
    return std::stod(app_->tk().eval({app_->pages().workspace()->task_page().path("task_progress"), "cget", option}));
  }
  bool link_shown() {
    return app_->tk().eval(
               {"winfo", "ismapped", app_->pages().workspace()->task_page().path("task_unfinished_link")}) == "1";
  }
  // A red cup and a blue vase: a request is told by the colour it sends.
  void put_photos() {
    testing::write_file(input_dir() / "杯子.png", testing::png_of(testing::solid(64, 48, {200, 40, 40})));
    testing::write_file(input_dir() / "花瓶.png", testing::png_of(testing::solid(64, 48, {40, 40, 200})));
  }
  bool task_preview_empty() {
    const std::string first = app_->pages().workspace()->task_page().task_preview_thumbnail(0);
    return first.empty() || app_->tk().eval({"winfo", "exists", first}) != "1";
  }

  testing::EnvGuard env_;
  testing::TempDir opener_dir_;
  std::optional<testing::FakeOpener> opener_;
};

TEST_F(RunEndWindowTest, AFailedRunSaysSoAndShowsOnlyItsOwnCards) {
  // A first run that succeeds leaves its four cards in the results pane.
  open_iron_art_playbook(2, work_.path() / "输出_成功");
  if (HasFatalFailure()) return;
  run_from_the_task_page();
  if (HasFatalFailure()) return;
  // A card reaches the pane through the preview queue, which may still hold
  // the last results when the run's end is shown.
  ASSERT_TRUE(pump_until([&] { return app_->results_previews().paths().size() >= 4; }, 30s)) << dialog_text();
  ASSERT_EQ(app_->results_previews().paths().size(), 4u) << dialog_text();
  EXPECT_EQ(status(), "生成任务已结束，可在下方查看结果。");
  EXPECT_EQ(task_bar("-value"), task_bar("-maximum"));
  EXPECT_FALSE(link_shown());

  // In the last kind only the vase's requests fail.
  int round = 0;
  for (const auto& kind : testing::image_failure_kinds()) {
    SCOPED_TRACE(kind.name);
    put_photos();
    const fs::path output = work_.path() / fmt::format("输出_{}", ++round);
    if (kind.only_some) {
      fake_.set_standing(testing::PROVIDER_EDITS_PATH, ProviderReply::image());
      fake_.set_responder(testing::PROVIDER_EDITS_PATH, [reply = kind.reply](const testing::ProviderRequest& r) {
        for (const auto& field : r.fields) {
          if (!field.is_file()) continue;
          const vips::VImage sent = vips::VImage::new_from_buffer(field.data.data(), field.data.size(), "");
          if (sent.extract_band(2).avg() > sent.extract_band(0).avg()) return std::optional<ProviderReply>(reply);
        }
        return std::optional<ProviderReply>();
      });
    } else {
      fake_.set_standing(testing::PROVIDER_EDITS_PATH, kind.reply);
    }
    const size_t done = kind.only_some ? 2 : 0;
    open_iron_art_playbook(2, output);
    if (HasFatalFailure()) return;
    const size_t posts_before = fake_.post_count(testing::PROVIDER_EDITS_PATH);
    const size_t pane_before =
        app_->tk().eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"}).size() - 1;
    run_from_the_task_page();
    if (HasFatalFailure()) return;
    EXPECT_GE(fake_.post_count(testing::PROVIDER_EDITS_PATH), posts_before + 4);
    EXPECT_EQ(saved(output).size(), done) << dialog_text();

    // The status: what is done, what is not, why, and where the photos went.
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(output))
      if (e.is_directory() && e.path().filename().string().starts_with("未完成图片_")) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u) << dialog_text();
    EXPECT_EQ(fs::exists(folders[0] / "杯子.png"), !kind.only_some);
    EXPECT_TRUE(fs::exists(folders[0] / "花瓶.png"));
    EXPECT_EQ(status(), fmt::format("{}：完成 {} 张，未完成 {} 张。主要原因：{}（错误代码：{}，{} 张）。"
                                    "未完成的原图已移到输出文件夹中的“{}”。",
                                    "生成任务未完成", done, 4 - done,
                                    code_explanation(kind.code), kind.code, 4 - done,
                                    folders[0].filename().string()))
        << dialog_text();
    EXPECT_NE(status(), RUN_ALL_DONE_STATUS);

    // The bar of the page and of the window: what was saved, never full.
    EXPECT_EQ(task_bar("-maximum"), 4);
    EXPECT_EQ(task_bar("-value"), static_cast<double>(done));
    EXPECT_EQ(app_->variables().get(workspace::TASK_PROGRESS_PERCENT_VAR), done ? "50%" : "0%");
    EXPECT_EQ(std::stod(app_->tk().eval({*app_->widget(names::PROGRESS), "cget", "-value"})),
              static_cast<double>(done));

    // The cards of the run before are gone: only this run's are shown.
    ASSERT_TRUE(pump_until([&] { return app_->results_previews().paths().size() >= done; }, 30s));
    EXPECT_EQ(app_->results_previews().paths().size(), done);
    for (const fs::path& card : app_->results_previews().paths())
      EXPECT_TRUE(card.string().starts_with(output.string() + "/")) << card;
    if (!done) {
      EXPECT_TRUE(task_preview_empty());
    }

    // The link opens the folder of the unfinished photos.
    ASSERT_TRUE(link_shown());
    EXPECT_EQ(app_->tk().eval({app_->pages().workspace()->task_page().path("task_unfinished_link"), "cget", "-text"}),
              OPEN_UNFINISHED_TEXT);
    const std::string link = app_->pages().workspace()->task_page().path("task_unfinished_link");
    const size_t opened_before = opener_->opened().size();
    app_->tk().eval({"event", "generate", link, "<Button-1>"});
    ASSERT_TRUE(pump_until([&] { return opener_->opened().size() > opened_before; }, 30s));
    EXPECT_EQ(opener_->opened().back(), "1|" + folders[0].string());
    if (round == 1) {
      // A desktop with no program for folders: the seller is told so.
      opener_->fail_with(3);
      app_->tk().eval({"event", "generate", link, "<Button-1>"});
      ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty(); }, 30s));
      EXPECT_EQ(dialogs_->calls[0].kind, "error");
      EXPECT_EQ(dialogs_->calls[0].title, "打开失败");
      EXPECT_NE(dialogs_->calls[0].message.find("找不到打开此类文件所需的程序"), std::string::npos)
          << dialogs_->calls[0].message;
      dialogs_->calls.clear();
      opener_->fail_with(0);
    }

    // The window log says the same; its lines come through a queue of their
    // own. Each failed photo has a line of its own: the photo, a reason in
    // words, then the code.
    const auto pane = [&] { return app_->tk().eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"}); };
    EXPECT_TRUE(pump_until([&] { return pane().find(status()) != std::string::npos; }, 30s)) << pane();
    const std::string code_part = fmt::format("（错误代码：{}）", kind.code);
    const std::string this_run = pane().substr(pane_before);
    std::vector<std::string> failed_lines;
    for (const std::string& line : text::split(this_run, "\n"))
      if (line.find(code_part) != std::string::npos && line.find("花瓶") != std::string::npos) failed_lines.push_back(line);
    ASSERT_FALSE(failed_lines.empty()) << pane();
    for (const std::string& line : failed_lines) {
      // A reason in Chinese between the photo and the code.
      const size_t name = line.find("花瓶") + std::string_view("花瓶").size();
      const size_t code = line.find(code_part);
      ASSERT_LT(name, code) << line;
      const std::string reason = line.substr(name, code - name);
      EXPECT_TRUE(testing::holds_chinese(reason)) << line;
    }
    bool cup_failed = false;
    for (const std::string& line : text::split(this_run, "\n"))
      cup_failed = cup_failed || (line.find("杯子") != std::string::npos && line.find(code_part) != std::string::npos);
    EXPECT_EQ(cup_failed, !kind.only_some) << this_run;
    fake_.set_responder(testing::PROVIDER_EDITS_PATH, {});
  }

  // A run that succeeds again: its own cards only, a full bar, no link.
  put_photos();
  fake_.set_standing(testing::PROVIDER_EDITS_PATH, ProviderReply::image());
  open_iron_art_playbook(2, work_.path() / "输出_再次成功");
  if (HasFatalFailure()) return;
  run_from_the_task_page();
  if (HasFatalFailure()) return;
  EXPECT_EQ(status(), "生成任务已结束，可在下方查看结果。");
  EXPECT_EQ(task_bar("-value"), 4);
  EXPECT_FALSE(link_shown());
  ASSERT_TRUE(pump_until([&] { return app_->results_previews().paths().size() >= 4; }, 30s));
  ASSERT_EQ(app_->results_previews().paths().size(), 4u);
  for (const fs::path& card : app_->results_previews().paths())
    EXPECT_TRUE(card.string().starts_with((work_.path() / "输出_再次成功").string() + "/")) << card;
}

// A start that begins no run, refused by the window before any thread or by
// the run's thread before it sends anything, says why on the task page; the
// page's refresh never turns it into the success sentence.
TEST_F(RunEndWindowTest, ARefusedStartSaysWhyAndNeverThatTheRunEnded) {
  const struct {
    const char* name;
    std::function<void(const fs::path& output)> arrange;
    const char* box_title;
    std::string status_start;
    bool refused_by_the_window = false;
  } cases[] = {
      {"no key for the image route",
       [&](const fs::path&) { keys_.set("QVRN_IMAGE_API_KEY", std::nullopt); }, "缺少服务器凭证",
       "生成任务未开始：所选图片模型的服务器凭证未配置，请联系管理员。", true},
      // The run's records cannot be kept: its thread fails before sending.
      {"the record folder's name is taken by a file",
       [&](const fs::path& output) {
         fs::create_directories(output);
         testing::write_file(output / fs::u8path(std::string(batch::RESUME_DIR_NAME)), "not a folder");
       },
       "生成任务异常", "生成任务异常：无法创建文件夹："},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = work_.path() / fmt::format("输出_拒绝_{}", ++round);
    open_iron_art_playbook(2, output);
    if (HasFatalFailure()) return;
    c.arrange(output);
    dialogs_->calls.clear();
    boxes_->status_at_box.clear();
    workspace::TaskPage& page = app_->pages().workspace()->task_page();
    app_->tk().eval({"event", "generate", page.button("task_start_btn").path(), "<Button-1>"});
    ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty(); }, 60s)) << status();
    EXPECT_EQ(dialogs_->calls[0].title, c.box_title) << dialog_text();
    // While the box is up the status never reads as done, and once the box
    // comes from the window, it already gives the reason.
    ASSERT_EQ(boxes_->status_at_box.size(), 1u);
    EXPECT_NE(boxes_->status_at_box[0], RUN_ALL_DONE_STATUS);
    if (c.refused_by_the_window) {
      EXPECT_TRUE(boxes_->status_at_box[0].starts_with(c.status_start)) << boxes_->status_at_box[0];
    }
    boxes_->status_at_box.clear();
    ASSERT_TRUE(pump_until([&] { return !app_->workspace_run_view().worker_alive; }, 60s));
    // Two refreshes of the page: the status stays the refusal.
    for (int i = 0; i < 2; ++i) {
      app_->pages().workspace()->refresh_now();
      settle();
      EXPECT_TRUE(status().starts_with(c.status_start)) << status();
      EXPECT_NE(status(), RUN_ALL_DONE_STATUS);
      EXPECT_NE(status(), "正在生成，请等待。");
    }
    EXPECT_TRUE(page.button("task_start_btn").look().enabled);
    EXPECT_FALSE(link_shown());
    EXPECT_EQ(fake_.post_count(testing::PROVIDER_EDITS_PATH), 0u);
    keys_.set("QVRN_IMAGE_API_KEY", "sk-route");
  }
}

// A run's thread may be gone before its end reaches the window through the
// mailbox; the page goes on counting the run as running until then, so its
// refresh never shows the success sentence of a run that failed.
TEST_F(RunEndWindowTest, AThreadGoneBeforeItsEndIsShownStillCountsAsRunning) {
  const std::shared_ptr<MainRunLink> link = app_->main_run_link();
  const long long run = app_->run_control().begin_run().run_id;
  link->worker_started(run);
  EXPECT_TRUE(app_->workspace_run_view().worker_alive);
  RunOutcome outcome;
  outcome.unfinished = 4;
  MainRunHost(link, {}).run_ended(run, outcome);
  link->run_ended(run);
  EXPECT_FALSE(app_->run_control().worker_alive());
  EXPECT_TRUE(app_->workspace_run_view().worker_alive);
  ASSERT_TRUE(pump_until([&] { return !app_->workspace_run_view().worker_alive; }, 30s));
  EXPECT_EQ(status(), run_end_status(outcome));
  EXPECT_NE(status(), RUN_ALL_DONE_STATUS);
}

// The run's end may reach the window while the background counter still
// reads replies that were waited for: once the end is shown, the page counts
// nothing as waiting.
TEST_F(RunEndWindowTest, TheRunsEndLeavesNothingCountedAsWaiting) {
  open_iron_art_playbook(2);
  if (HasFatalFailure()) return;
  app_->set_next_run_origin(app_->pages().workspace()->task_page().task_key());
  app_->run_control().show_new_run();
  const std::shared_ptr<MainRunLink> link = app_->main_run_link();
  const long long run = app_->run_control().begin_run().run_id;
  link->worker_started(run);
  MainRunHost host(link, {});
  host.background_delta(2);
  auto page_waiting = [&] {
    app_->pages().workspace()->refresh_now();
    return app_->variables().get(workspace::TASK_BACKGROUND_WAITING_VAR);
  };
  const bool counted = pump_until([&] { return page_waiting() == "后台等待：2"; }, 30s);
  RunOutcome outcome;
  outcome.stopped = true;
  host.run_ended(run, outcome);
  link->run_ended(run);
  ASSERT_TRUE(counted) << page_waiting();
  ASSERT_TRUE(pump_until([&] { return !app_->workspace_run_view().worker_alive; }, 30s));
  EXPECT_EQ(app_->queues().background_waiting_count(), 0);
  EXPECT_EQ(page_waiting(), "后台等待：0");
  EXPECT_EQ(app_->variables().get(names::BACKGROUND_WAITING_VAR), "后台等待：0");
}

}  // namespace
}  // namespace kestrune
