// The workspace's periodic tick under Xvfb: the main window's run mirrored
// onto the task page (buttons, pause text, waiting count, progress, status),
// the works strip redrawn while home shows, and the next tick armed even when
// a tick fails.
#include <gtest/gtest.h>

#include <stdexcept>

#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_rules_appliers.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/workspace_fixture.h"
#include "support/skips.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

class RunHost : public testing::StandInWindow {
 public:
  RunView workspace_run_view() override {
    if (fail) throw std::runtime_error("run state unreadable");
    return run;
  }
  std::vector<std::string> gallery_preview_paths() override { return preview; }
  RunView run;
  bool fail = false;
  std::vector<std::string> preview;
};

class WorkspaceRefreshTest : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    auto host = std::make_unique<RunHost>();
    host_ = host.get();
    window_ = std::move(host);
    eval({"ttk::progressbar", ".main_progress"});
    window_->widgets["progress"] = ".main_progress";
    ws_ = std::make_unique<VisualWorkspace>(*window_, 0);
    ws_->finish();
  }
  void TearDown() override {
    ws_.reset();
    testing::WorkspaceFixture::TearDown();
  }
  // Runs the pending tick; the next one must be armed 1.5 s later.
  void tick() {
    const ui::TimerId job = ws_->jobs().refresh_job;
    ASSERT_NE(job, 0u);
    window_->manual_timers.run(job);
  }
  void expect_next_tick_armed() {
    const ui::TimerId job = ws_->jobs().refresh_job;
    bool found = false;
    for (const auto& p : window_->manual_timers.pending())
      if (p.id == job) found = p.delay == 1500ms;
    EXPECT_TRUE(found);
  }
  const widgets::RoundedButton& button(std::string_view name) { return ws_->task_page().button(name); }

  RunHost* host_ = nullptr;
  std::unique_ptr<VisualWorkspace> ws_;
};

TEST_F(WorkspaceRefreshTest, MirrorsTheRunOntoTheShownTaskPage) {
  ws_->show_img2img_task();
  settle();
  struct Case {
    const char* name;
    WorkspaceApp::RunView run;
    double maximum, value;
    std::string status_before;
    bool run_buttons;  // pause and stop enabled (start and resume the opposite)
    std::string pause_text, waiting, percent, status_after;
  };
  const Case cases[] = {
      {"active", {true, false, false, 3}, 10, 2.5, "", true, "暂停", "后台等待：3", "25%", "正在生成，请等待。"},
      {"stop requested while the thread lives", {true, true, false, 1}, 8, 1, "正在生成，请等待。", false, "暂停",
       "后台等待：1", "12%", "生成任务已结束，可在下方查看结果。"},
      {"paused", {true, false, true, 0}, 0, 0, "正在生成，请等待。", true, "继续", "后台等待：0", "0%",
       "正在生成，请等待。"},
      {"no run, a launch message stays", {false, false, true, -2}, 10, 15, "请先选择图片", false, "继续",
       "后台等待：0", "100%", "请先选择图片"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->run = c.run;
    eval({".main_progress", "configure", "-maximum", c.maximum, "-value", c.value});
    window_->vars.set(workspace::TASK_STATUS_VAR, c.status_before);
    tick();
    expect_next_tick_armed();
    EXPECT_EQ(button("task_start_btn").look().enabled, !c.run_buttons);
    EXPECT_EQ(button("task_resume_btn").look().enabled, !c.run_buttons);
    EXPECT_EQ(button("task_pause_btn").look().enabled, c.run_buttons);
    EXPECT_EQ(button("task_stop_btn").look().enabled, c.run_buttons);
    EXPECT_EQ(button("task_pause_btn").label(), c.pause_text);
    EXPECT_EQ(window_->vars.get(workspace::TASK_BACKGROUND_WAITING_VAR), c.waiting);
    EXPECT_EQ(window_->vars.get(workspace::TASK_PROGRESS_PERCENT_VAR), c.percent);
    EXPECT_EQ(window_->vars.get(workspace::TASK_STATUS_VAR), c.status_after);
  }
  // A bar that cannot be read leaves the page's bar, and the rest goes on.
  eval({"destroy", ".main_progress"});
  host_->run = {true, false, false, 5};
  tick();
  EXPECT_EQ(window_->vars.get(workspace::TASK_PROGRESS_PERCENT_VAR), "100%");
  EXPECT_EQ(window_->vars.get(workspace::TASK_BACKGROUND_WAITING_VAR), "后台等待：5");
  EXPECT_TRUE(button("task_stop_btn").look().enabled);
}

TEST_F(WorkspaceRefreshTest, AFailingTickStillArmsTheNextAndHomeRedrawsTheStrip) {
  settle();
  std::vector<std::string> reported;
  ui::set_callback_error_handler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      reported.push_back(error.what());
    }
  });
  host_->fail = true;
  tick();
  EXPECT_EQ(reported, (std::vector<std::string>{"run state unreadable"}));
  expect_next_tick_armed();
  host_->fail = false;
  // Home shows (the task page never opened): the tick redraws the strip.
  host_->preview = {(window_->tmp / "gone.png").string()};
  tick();
  expect_next_tick_armed();
  EXPECT_NE(ws_->home_thumbnail(0), "");
  EXPECT_EQ(eval({ws_->home_thumbnail(0), "cget", "-text"}), "视频 / 文件");
}

}  // namespace
}  // namespace kestrune
