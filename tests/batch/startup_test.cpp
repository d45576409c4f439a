// Start-up of a batch run: its stop test, run log, parameters, the custom-name
// preparation, and what every way out of the run leaves behind.
#include <gtest/gtest.h>

#include "batch/resume_records.h"
#include "batch_test_support.h"

namespace kestrune::batch {
namespace {

using testing::BatchFixture;
using testing::read_file;
using testing::write_file;

class StartUp : public BatchFixture {};

// Each row changes a copy of the fixture's settings, runs the start-up and reads the resulting
// numbers from the BatchRun it gets back. Concurrency is expected within 1 to 20: 0 becomes 1, 50
// becomes 20, and a missing key gives 20.
TEST_F(StartUp, ParametersFromTheSettings) {
  photo("a.jpg");
  struct Case {
    const char* what;
    ojson changes;
    // Key erased after `changes` are merged. An empty string erases nothing; a null pointer is not
    // allowed, because the loop reads the first character.
    const char* removed;
    int concurrency;
    // Expected never below 1, so 0 gives 1. Print transfer and reference batch hold it at 1 even
    // though their rows ask for 3.
    long long max_refs;
  };
  const Case cases[] = {
      {"defaults", ojson::object(), "", 20, 1},
      {"concurrency 0", {{"concurrency", 0}}, "", 1, 1},
      {"concurrency 50", {{"concurrency", 50}}, "", 20, 1},
      {"concurrency as text", {{"concurrency", " 7 "}}, "", 7, 1},
      {"no concurrency", ojson::object(), "concurrency", 20, 1},
      {"max_refs 0", {{"max_refs", 0}}, "", 20, 1},
      {"max_refs 3", {{"max_refs", 3}}, "", 20, 3},
      {"print transfer", {{"max_refs", 3}, {"print_transfer", true}}, "", 20, 1},
      {"reference batch", {{"max_refs", 3}, {"reference_batch", true}}, "", 20, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ojson s = settings;
    s.update(c.changes);
    if (*c.removed) s.erase(c.removed);
    const auto outcome = run(false, 9, {}, s);
    // The checks below read through outcome.run, so a run that ended early has to stop the test
    // here; `failure` then prints the reason.
    ASSERT_TRUE(outcome.reached_tasks) << failure;
    EXPECT_EQ(outcome.run->concurrency, c.concurrency);
    EXPECT_EQ(outcome.run->max_refs, c.max_refs);
    EXPECT_EQ(outcome.run->prompt_mode, "每组跑全部提示词");
    EXPECT_EQ(outcome.run->storage_mode, "总文件夹");
    EXPECT_FALSE(outcome.run->reference_mode);
  }
}

// Each row spoils or removes one setting. The run must end before its task phase, with one box
// that shows the failure's own text and one reset of the controls.
TEST_F(StartUp, SettingsThatCannotBeReadEndTheRunThroughTheFailureHandler) {
  photo("a.jpg");
  struct Case {
    const char* what;
    const char* key;
    ojson value;  // null: removed
  };
  const Case cases[] = {
      {"max_refs not a number", "max_refs", "three"},
      {"concurrency not a number", "concurrency", "many"},
      {"no input folder", "input_dir", nullptr},
      {"no output folder", "output_dir", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The host collects boxes and resets, so a new one per row keeps the expected counts at 1.
    host = std::make_shared<testing::RecordingHost>();
    ojson s = settings;
    if (c.value.is_null())
      s.erase(c.key);
    else
      s[c.key] = c.value;
    const auto outcome = run(false, 9, {}, s);
    EXPECT_FALSE(outcome.reached_tasks);
    // Checked before the box text is compared with it, so that two empty strings cannot pass as a
    // match.
    EXPECT_FALSE(failure.empty());
    ASSERT_EQ(host->boxes().size(), 1u);
    EXPECT_EQ(host->boxes()[0].title, "生成任务异常");
    EXPECT_EQ(host->boxes()[0].text, failure);
    EXPECT_EQ(host->resets().size(), 1u);
  }
}

TEST_F(StartUp, TheStopTestReadsOnlyTheRunsOwnEvent) {
  photo("a.jpg");
  std::shared_ptr<BatchRun> seen;
  RunPhases phases;
  // Stands in for the task phase and takes shared ownership of the run, so that should_stop() can
  // still be asked after run_generation has returned.
  phases.run_tasks = [&](BatchRun& r) { seen = r.shared_from_this(); };
  // No event given while the window's stop flag is set: the run makes one,
  // already set.
  host->stop_flag() = true;
  RunRequest request;
  request.settings = settings;
  run_generation(host, request, testing::test_hooks(), phases);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->should_stop());
  // A run performs its start-up in full even when stopped.
  EXPECT_TRUE(fs::exists(progress_file()));

  // An event given and not set: the window's flag does not count.
  seen.reset();
  // The test and the run share this event. Setting it after run_generation has returned still
  // turns should_stop() from false to true, so the stop test looks at the event on each call and
  // keeps no earlier answer.
  request.stop_event = std::make_shared<platform::StopEvent>();
  run_generation(host, request, testing::test_hooks(), phases);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->should_stop());
  request.stop_event->set();
  EXPECT_TRUE(seen->should_stop());
}

TEST_F(StartUp, ControlsGoBackOnlyToTheActiveRun) {
  photo("a.jpg");
  host->pause_flag() = true;
  run(false);  // its id is the active one
  EXPECT_FALSE(host->pause_flag().load());
  // Comparing the whole list checks two things at once: there was one reset, and it carried the
  // run's id, 1.
  EXPECT_EQ(host->resets(), (std::vector<std::optional<long long>>{1}));

  // A newer run owns the controls: an older run's end leaves them alone.
  host->pause_flag() = true;
  RunRequest request;
  request.settings = settings;
  request.run_id = 1;
  request.stop_event = std::make_shared<platform::StopEvent>();
  // The request's id is 1, so an active id of 5 makes this the older run.
  host->active_generation_run_id() = 5;
  run_generation(host, request, testing::test_hooks());
  EXPECT_TRUE(host->pause_flag().load());
  // The one entry is left from the first run; the older run must add none.
  EXPECT_EQ(host->resets().size(), 1u);
}

// No phases are passed, so the run goes through its ordinary ones. The same sentence must reach
// the user twice: in the run log behind a prefix, and in the box without it.
TEST_F(StartUp, AMissingClientSettingEndsTheRunBeforeAnythingIsSentOrLeased) {
  const fs::path a = photo("a.jpg");
  RunRequest request;
  request.settings = settings;  // no provider
  request.stop_event = std::make_shared<platform::StopEvent>();
  run_generation(host, request, testing::test_hooks());
  EXPECT_TRUE(host->run_log_has("批量任务异常：运行设置缺少“provider”，请检查后重试。"));
  ASSERT_EQ(host->boxes().size(), 1u);
  EXPECT_EQ(host->boxes()[0].title, "生成任务异常");
  EXPECT_EQ(host->boxes()[0].text, "运行设置缺少“provider”，请检查后重试。");
  EXPECT_TRUE(fs::exists(a));
  // The progress file must say that the run broke off and can be continued next time.
  EXPECT_NE(read_file(progress_file()).find("异常中断，下次可继续"), std::string::npos);
  EXPECT_EQ(host->resets().size(), 1u);
}

// Covers two ways past the failure handler: a thrown int, which the handler is not offered, and a
// handler that throws itself. In both, the closing phase runs once and an exception still reaches
// the caller of run_generation.
TEST_F(StartUp, AFailureTheHandlerDoesNotTakeStillRunsTheClosingSteps) {
  photo("a.jpg");
  RunPhases phases;
  int closed = 0;
  phases.run_tasks = [](BatchRun&) { throw 42; };  // not an ordinary failure
  phases.on_failure = [](BatchRun&, const std::exception_ptr&) { ADD_FAILURE() << "taken"; };
  phases.closing = [&](BatchRun&) { ++closed; };
  RunRequest request;
  request.settings = settings;
  EXPECT_THROW(run_generation(host, request, testing::test_hooks(), phases), int);
  EXPECT_EQ(closed, 1);

  phases.run_tasks = [](BatchRun&) { throw Error("body"); };
  phases.on_failure = [](BatchRun&, const std::exception_ptr&) { throw Error("handler"); };
  EXPECT_THROW(run_generation(host, request, testing::test_hooks(), phases), Error);
  // The counter runs on across both runs: 1 after the first, 2 after the second.
  EXPECT_EQ(closed, 2);
}

// Replaces the custom-name preparation with one that builds a small batch folder on disk, keeps
// the request it was given in `seen`, and returns as many tasks and report rows as the test asks
// for.
class CustomName : public BatchFixture {
 public:
  fs::path batch_dir = tmp / "桌面" / "KestruneAI定制改名_20260507_140309_3fa2c1";
  CustomNameRequest seen;

  // The two counts are separate so that some rows can lack a task: seams(2, 5) means 2 runnable
  // and 3 to check. The function returned captures `this`, so it must not outlive the fixture.
  WorkflowSeams seams(size_t runnable, size_t report_rows) {
    WorkflowSeams s;
    s.prepare_batch = [this, runnable, report_rows](const CustomNameRequest& request) {
      seen = request;
      CustomNameBatch batch;
      batch.batch_dir = batch_dir;
      batch.output_dir = batch_dir / "生成结果";
      // Also creates batch_dir as a missing parent, so the folder exists even when no task is
      // runnable.
      fs::create_directories(batch.output_dir);
      for (size_t i = 0; i < runnable; ++i) {
        const fs::path sku = batch_dir / "SKU原图" / ("sku" + std::to_string(i) + ".jpg");
        write_file(sku, "x");
        // Groups count from 1 and file names from 0: the second photo, sku1.jpg, is group 2 with
        // base name A1.
        GenerationTask task = {{"group_index", i + 1}, {"group_total", runnable},
                               {"refs", ojson::array({sku.string()})}, {"base_name", "A" + std::to_string(i)},
                               {"source_base_name", "sku" + std::to_string(i)}, {"prompt_index", 1},
                               {"prompt_total", 1}, {"base_prompt", "换名"}, {"custom_name", true},
                               {"custom_output_dir", batch.output_dir.string()}};
        batch.tasks.push_back(task);
      }
      // The rows are empty objects because these tests depend on their number alone.
      batch.report.assign(report_rows, ojson::object());
      return batch;
    };
    return s;
  }
};

TEST_F(CustomName, ThePreparedBatchReplacesTheRunsFolders) {
  settings["custom_name_batch"] = true;
  settings["custom_name_document"] = (tmp / "订单.xlsx").string();
  settings["custom_extract_name"] = true;
  settings["tertiary_prompt_jobs"] = ojson::array({{{"prompt", "把名字换成{name}"}}});
  // Copied before the run to show that the new folders go into the run's own settings and leave
  // the caller's untouched.
  const ojson caller_settings = settings;
  const auto outcome = run(false, 9, seams(2, 5));
  ASSERT_TRUE(outcome.reached_tasks);
  EXPECT_EQ(seen.document, (tmp / "订单.xlsx").string());
  EXPECT_EQ(seen.image_root, input.string());
  EXPECT_EQ(seen.template_text, "把名字换成{name}");
  EXPECT_EQ(seen.storage_mode, "总文件夹");
  EXPECT_TRUE(seen.extract);
  const BatchRun& r = *outcome.run;
  EXPECT_EQ(r.input_dir, batch_dir / "SKU原图");
  EXPECT_EQ(r.output_dir, batch_dir / "生成结果");
  EXPECT_EQ(r.settings["input_dir"], (batch_dir / "SKU原图").string());
  EXPECT_EQ(settings, caller_settings);
  EXPECT_EQ(host->output_dirs(), std::vector<std::string>{(batch_dir / "生成结果").string()});
  // 5 report rows less 2 tasks leaves the 3 to check.
  EXPECT_TRUE(host->window_log_has("定制匹配：2 条可运行，3 条需检查；清单已保存。"));
  EXPECT_EQ(r.all_tasks.size(), 2u);
  EXPECT_EQ(r.batch_output_dir, batch_dir / "生成结果");
  EXPECT_TRUE(fs::exists(batch_dir / "生成结果" / "KestruneAI任务记录" / "最近一次任务.json"));

  // Resuming it later from the results folder reads its photos from the
  // custom-name batch folder.
  settings["output_dir"] = (batch_dir / "生成结果").string();
  // A fresh preparation with seams(0, 0) would give no task, so the indexes 0 and 1 expected below
  // have to come from the saved record.
  const auto resumed = run(true, 30, seams(0, 0));
  ASSERT_TRUE(resumed.reached_tasks);
  EXPECT_EQ(resumed.run->tasks, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(resumed.run->refused_tasks.empty());
}

// Having no runnable record counts as a warning and not as a failure: the box names the batch
// folder, the ordinary output folder gets no task records, and the controls are still reset once.
TEST_F(CustomName, NoRunnableRecordEndsTheRunWithTheCheckList) {
  settings["custom_name_batch"] = true;
  const auto outcome = run(false, 9, seams(0, 4));
  EXPECT_FALSE(outcome.reached_tasks);
  EXPECT_TRUE(host->window_log_has("定制匹配：0 条可运行，4 条需检查；清单已保存。"));
  const auto boxes = host->boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, MessageKind::warning);
  EXPECT_EQ(boxes[0].title, "没有可运行的定制记录");
  EXPECT_EQ(boxes[0].text, "请查看匹配检查清单：" + batch_dir.string());
  EXPECT_FALSE(fs::exists(output / "KestruneAI任务记录"));
  EXPECT_EQ(host->resets().size(), 1u);
}

}  // namespace
}  // namespace kestrune::batch
