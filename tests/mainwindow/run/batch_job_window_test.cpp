// The half-price batch job in the real window, in-process: no control offers
// the mode, so each test sets `generation_mode_var` itself.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "batch/provider_jobs/job_files.h"
#include "batch/provider_jobs/job_submission.h"
#include "core/builtin_service.h"
#include "core/settings_file.h"
#include "fakes/batch_api_fake.h"
#include "mainwindow/provider_window_fixture.h"

namespace kestrune::testing {
namespace {

namespace names = window_names;

class BatchJobWindowTest : public ProviderWindowTest {
 protected:
  void SetUp() override {
    ProviderWindowTest::SetUp();
    if (IsSkipped()) return;
    // The relay's address is the batch interface's: the window's settings
    // always name the relay.
    routes_.use(ojson{{"r1", fake_route(batch_.provider())}}, "r1");
    BuiltinServiceValues values = *builtin_service();
    values.edit_url = batch_.provider().edit_url();
    replace_builtin_service(std::move(values));
    settle();
    choose_image_to_image(1);
  }
  std::string state(std::string_view name) {
    return app_->tk().eval({*app_->widget(name), "cget", "-state"});
  }
  std::string log_pane() { return app_->tk().eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"}); }
  void half_price() { app_->variables().set(names::GENERATION_MODE_VAR, " 半价省钱模式 "); }

  BatchApiFake batch_;
};

TEST_F(BatchJobWindowTest, StartSubmitsOnceAndRemembersTheJob) {
  half_price();
  app_->start_generation(false);
  EXPECT_EQ(state(names::START_BTN), "disabled");
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "normal");
  EXPECT_EQ(state(names::STOP_BTN), "normal");
  ASSERT_TRUE(pump_until([&] { return !app_->worker_alive.load() && state(names::START_BTN) == "normal"; },
                         std::chrono::seconds(30)))
      << dialog_text();
  ASSERT_TRUE(pump_until([&] { return log_pane().find("半价任务已提交：batch_fake_1") != std::string::npos; },
                         std::chrono::seconds(20)))
      << dialog_text();
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "normal");
  EXPECT_EQ(state(names::STOP_BTN), "disabled");
  EXPECT_EQ(batch_.creations(), 1u);

  ASSERT_TRUE(app_->current_batch_job_file.has_value());
  const std::string file = read_file(settings_file(runtime_.path()));
  const ojson saved = ojson::parse(file);
  EXPECT_EQ(saved["last_batch_job_file"], batch::path_text(*app_->current_batch_job_file));
  EXPECT_EQ(saved["last_batch_output_dir"], batch::path_text(output_dir()));
  EXPECT_TRUE(saved.contains("last_batch_manifest_file"));
  EXPECT_EQ(file.find("sk-route"), std::string::npos) << "no key in the settings file";
  EXPECT_EQ(app_->latest_batch_job_file(output_dir()), app_->current_batch_job_file);

  // A press while nothing runs submits again: one batch per press.
  app_->start_generation(false);
  ASSERT_TRUE(pump_until([&] { return !app_->worker_alive.load() && state(names::START_BTN) == "normal"; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(batch_.creations(), 2u);
}

TEST_F(BatchJobWindowTest, UnconfirmedSubmissionAsksBeforePayingAgain) {
  batch_.script_creation({ProviderReply::failing(ProviderFault::reset_after_request)});
  half_price();
  app_->start_generation(false);
  ASSERT_TRUE(pump_until([&] { return !app_->worker_alive.load() && state(names::START_BTN) == "normal"; },
                         std::chrono::seconds(30)));
  EXPECT_TRUE(pump_until([&] { return log_pane().find("半价任务提交结果未确认：") != std::string::npos; },
                         std::chrono::seconds(20)))
      << dialog_text();
  EXPECT_EQ(batch::unconfirmed_submissions(output_dir()).size(), 1u);

  dialogs_->yes_no_answers.push_back(false);
  app_->start_generation(false);
  settle();
  ASSERT_FALSE(dialogs_->calls.empty());
  EXPECT_EQ(dialogs_->calls.back().title, "半价任务");
  EXPECT_EQ(dialogs_->calls.back().message,
            "上次提交的半价任务尚未确认是否已被接受，继续提交可能重复计费。仍要提交新任务吗？");
  EXPECT_FALSE(app_->worker_alive.load());
  EXPECT_EQ(batch_.creations(), 1u);
}

TEST_F(BatchJobWindowTest, ResumeNeverSubmits) {
  half_price();
  app_->start_generation(true);
  settle();
  ASSERT_FALSE(dialogs_->calls.empty());
  EXPECT_EQ(dialogs_->calls.back().kind, "info");
  EXPECT_EQ(dialogs_->calls.back().title, "继续未完成");
  EXPECT_EQ(dialogs_->calls.back().message, "半价任务请用“查询结果”取回，不会重新提交。");
  EXPECT_FALSE(app_->worker_alive.load());
  EXPECT_EQ(batch_.uploads(), 0u);
}

TEST_F(BatchJobWindowTest, WorkModeChangeResetsTheModeAndThePresetAppliesItsValues) {
  half_price();
  app_->refresh_batch_query_button_state();
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "normal");
  EXPECT_EQ(app_->tk().eval({"winfo", "manager", *app_->widget(names::BATCH_QUERY_BTN)}), "") << "never placed";
  app_->variables().set(names::WORK_MODE_VAR, "图生图");
  app_->apply_work_mode_ui();
  EXPECT_EQ(app_->variables().get(names::GENERATION_MODE_VAR), "实时生成");
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "disabled");

  auto& vars = app_->variables();
  vars.set(names::IMAGE_RATIO_VAR, "自动识别产品比例");
  vars.set(names::COST_MODE_VAR, " 高质量精选模式 ");
  half_price();
  app_->apply_cost_mode();
  EXPECT_EQ(vars.get(names::IMAGE_RATIO_VAR), "1:1 · 方");
  EXPECT_EQ(vars.get(names::IMAGE_SIZE_LEVEL_VAR), "2K");
  EXPECT_EQ(vars.get(names::SIZE_VAR), "2048x2048");
  EXPECT_EQ(vars.get(names::QUALITY_VAR), "high");
  EXPECT_EQ(vars.get(names::MAX_REFS_VAR), "2");
  EXPECT_EQ(vars.get(names::RETRIES_VAR), "1");
  EXPECT_EQ(vars.get(names::DELAY_VAR), "1.5");
  EXPECT_EQ(vars.get(names::GENERATION_MODE_VAR), "实时生成");
  EXPECT_TRUE(pump_until(
      [&] {
        return log_pane().find("已应用成本模式：高质量精选模式。高质量：更贵，只建议用于爆款主图、广告图。") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << log_pane();

  // The estimate's scan runs off the UI thread; the box comes when it is done.
  app_->estimate_tasks_dialog();
  ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(dialogs_->calls.back().title, "任务预估");
  EXPECT_EQ(dialogs_->calls.back().message.rfind("产品组：", 0), 0u) << dialogs_->calls.back().message;
}

// A window built on a runtime folder whose settings remember a job (as a
// submission leaves them) keeps it; one window per test process.
class RememberedJobWindowTest : public ProviderWindowTest {
 protected:
  void SetUp() override {
    job_ = batch::job_files_named(output_dir(), "Pelorin_OpenAI_20260315_141502").job;
    write_file(job_, "{}");
    ojson stored = ojson::object();
    stored["generation_mode"] = "半价省钱模式";
    batch::remember_job(stored, job_, batch::manifest_file_of(job_), output_dir());
    save_settings(stored, runtime_.path());
    ProviderWindowTest::SetUp();
  }
  fs::path job_;
};

TEST_F(RememberedJobWindowTest, ANewWindowKeepsTheRememberedJob) {
  settle();
  EXPECT_EQ(app_->settings.value("last_batch_job_file", std::string()), batch::path_text(job_));
  EXPECT_FALSE(app_->current_batch_job_file.has_value());
  EXPECT_EQ(app_->latest_batch_job_file(fs::path("/nowhere")), job_);
  EXPECT_EQ(app_->variables().get(names::GENERATION_MODE_VAR), "实时生成");
  EXPECT_EQ(app_->tk().eval({*app_->widget(names::BATCH_QUERY_BTN), "cget", "-state"}), "disabled");
}

}  // namespace
}  // namespace kestrune::testing
