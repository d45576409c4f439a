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
#include "mainwindow/run/run_control.h"

#include <fmt/format.h>

namespace kestrune::testing {
namespace {

namespace names = window_names;

// Drives the half-price batch run through the real window against a fake batch provider:
// submitting, querying, resuming, and recovering a submission whose answer was lost. The fixture
// points both the image route and the built-in service's edit address at the fake, and the tests
// then switch the mode and press Start or the query button. Submissions and queries finish while
// the event loop runs, so tests pump it until the log pane or a button shows the outcome. The
// manifest ties the two halves together: its custom ids shape the served result file, and its
// output paths are where the pictures are checked. Two more fixtures write the runtime folder's
// settings before a window is built on them.
class BatchJobWindowTest : public ProviderWindowTest {
 protected:
  void SetUp() override {
    ProviderWindowTest::SetUp();
    // A skip in the base SetUp returns only from there, leaving `app_` null; settle() below would
    // then dereference it.
    if (IsSkipped()) return;
    // The relay's address is the batch interface's: the window's settings
    // always name the relay.
    routes_.use(ojson{{"r1", fake_route(batch_.provider())}}, "r1");
    // The current values are copied and only the edit address is replaced, so the rest of the
    // built-in service stays as it was.
    BuiltinServiceValues values = *builtin_service();
    values.edit_url = batch_.provider().edit_url();
    replace_builtin_service(std::move(values));
    settle();
    // This applies the work mode, which puts the generation mode back to real time, so
    // half_price() has to come after it.
    choose_image_to_image(1);
  }
  std::string state(std::string_view name) {
    return app_->tk().eval({*app_->widget(name), "cget", "-state"});
  }
  // Reads the pane from its first character to its end, so it also holds the lines of earlier
  // steps; a text that was already logged satisfies a later search at once.
  std::string log_pane() { return app_->tk().eval({*app_->widget(names::LOG_TEXT), "get", "1.0", "end"}); }
  // The spaces around the value mean that each run started through here also depends on the mode
  // being trimmed before it is compared.
  void half_price() { app_->variables().set(names::GENERATION_MODE_VAR, " 半价省钱模式 "); }
  // A submission whose creating POST the provider read and never answered.
  void cut_submission() {
    // The connection is reset only after the request was read: the fake counts a creation, while
    // the window never learns the batch id.
    batch_.script_creation({ProviderReply::failing(ProviderFault::reset_after_request)});
    half_price();
    app_->start_generation(false);
    // Waits for the worker's end and for the Start button, because the callers press Start again
    // right afterwards.
    ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && state(names::START_BTN) == "normal"; },
                           std::chrono::seconds(30)));
    ASSERT_TRUE(pump_until([&] { return log_pane().find("半价任务提交结果未确认：") != std::string::npos; },
                           std::chrono::seconds(20)))
        << dialog_text();
    // The marker left in the output folder is what the next Start has to settle, so the tests
    // built on this need exactly one.
    ASSERT_EQ(batch::unconfirmed_submissions(output_dir()).size(), 1u);
    ASSERT_EQ(batch_.creations(), 1u);
  }

  // Exists from the fixture's construction, so a derived SetUp can submit to it before any window
  // is built. TearDown ends the runs and drops the window before this member is destroyed.
  BatchApiFake batch_;
};

// The result lines of a finished batch, one picture per task of the manifest.
std::string result_file_for(const fs::path& job) {
  // Read from the job's own manifest, so the ids in the served results match those that the
  // submission chose.
  const ojson manifest = ojson::parse(read_file(batch::manifest_file_of(job)));
  std::string body;
  // Lines end in CR LF, so whoever parses the download must cope with the carriage return before
  // each line feed.
  for (const auto& entry : manifest)
    body += BatchApiFake::result_line(entry["custom_id"].get<std::string>(), TINY_PNG_BASE64) + "\r\n";
  return body;
}

// Follows one submission from the press to the settings file, then presses again to show that a
// finished job does not block a new one.
TEST_F(BatchJobWindowTest, StartSubmitsOnceAndRemembersTheJob) {
  half_price();
  app_->start_generation(false);
  // These three states are read without pumping, so start_generation itself must have set them
  // before it returned.
  EXPECT_EQ(state(names::START_BTN), "disabled");
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "normal");
  EXPECT_EQ(state(names::STOP_BTN), "normal");
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && state(names::START_BTN) == "normal"; },
                         std::chrono::seconds(30)))
      << dialog_text();
  // The log line gets its own wait: the worker's end and the button's state do not prove that the
  // pane already shows it.
  ASSERT_TRUE(pump_until([&] { return log_pane().find("半价任务已提交：batch_fake_1") != std::string::npos; },
                         std::chrono::seconds(20)))
      << dialog_text();
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "normal");
  EXPECT_EQ(state(names::STOP_BTN), "disabled");
  EXPECT_EQ(batch_.creations(), 1u);

  ASSERT_TRUE(app_->run_control().current_batch_job_file().has_value());
  // Read back from disk rather than from the window, since the file is what a restarted window has
  // to go by.
  const std::string file = read_file(settings_file(runtime_.path()));
  const ojson saved = ojson::parse(file);
  EXPECT_EQ(saved["last_batch_job_file"], batch::path_text(*app_->run_control().current_batch_job_file()));
  EXPECT_EQ(saved["last_batch_output_dir"], batch::path_text(output_dir()));
  EXPECT_TRUE(saved.contains("last_batch_manifest_file"));
  EXPECT_EQ(file.find("sk-route"), std::string::npos) << "no key in the settings file";
  EXPECT_EQ(app_->run_control().latest_batch_job_file(output_dir()), app_->run_control().current_batch_job_file());

  // A press while nothing runs submits again: one batch per press.
  app_->start_generation(false);
  // Start was disabled inside start_generation, so the "normal" left by the first run cannot end
  // this wait early.
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && state(names::START_BTN) == "normal"; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(batch_.creations(), 2u);
}

// A submission whose answer was lost: the next Start finds the batch in the
// provider's list, records it as the job without asking or paying again, and
// "查询结果" fetches it.
TEST_F(BatchJobWindowTest, ACutSubmissionIsFoundByTheNextStartAndTheQueryFetchesIt) {
  cut_submission();
  // The mode is still half price from cut_submission(), so this press takes the batch path and
  // meets the unconfirmed marker first.
  app_->start_generation(false);
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && state(names::START_BTN) == "normal"; },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(pump_until([&] { return log_pane().find("本次没有提交新任务，以免重复计费。") != std::string::npos; },
                         std::chrono::seconds(20)))
      << log_pane() << dialog_text();
  // No question was put to the user, the count stays at the one creation of the cut submission,
  // and the marker is gone once the batch is matched.
  EXPECT_TRUE(dialogs_->calls.empty()) << dialog_text();
  EXPECT_EQ(batch_.creations(), 1u);
  EXPECT_TRUE(batch::unconfirmed_submissions(output_dir()).empty());
  ASSERT_TRUE(app_->run_control().current_batch_job_file().has_value());
  const fs::path job = *app_->run_control().current_batch_job_file();
  // The log names the job by its file name without the last nine characters; a name of 40
  // characters would show its first 31.
  EXPECT_NE(log_pane().find(fmt::format("已在服务商处找到上次提交的半价任务：{}（batch_fake_1），已记录为当前任务。",
                                        job.filename().string().substr(0, job.filename().string().size() - 9))),
            std::string::npos)
      << log_pane();
  EXPECT_EQ(ojson::parse(read_file(settings_file(runtime_.path())))["last_batch_job_file"], batch::path_text(job));

  // The status reply is already "completed" and names "file-out", the same id under which the
  // content is served next; the two must agree for the download to find it.
  batch_.serve_openai_batch("batch_fake_1", {BatchApiFake::openai_status("batch_fake_1", "completed",
                                                                          {{"output_file_id", "file-out"}})});
  batch_.serve_file_content("file-out", {BatchApiFake::jsonl(result_file_for(job))});
  // Goes through the button's own command. Tk ignores "invoke" on a disabled button, so this also
  // needs the query button to be enabled.
  app_->tk().eval({*app_->widget(names::BATCH_QUERY_BTN), "invoke"});
  ASSERT_TRUE(pump_until([&] { return log_pane().find("结果下载完成：") != std::string::npos; },
                         std::chrono::seconds(30)))
      << log_pane();
  const ojson manifest = ojson::parse(read_file(batch::manifest_file_of(job)));
  // Without this an empty manifest would let the loop below pass without checking a picture.
  ASSERT_FALSE(manifest.empty());
  // Each picture must lie, byte for byte, at the path that the manifest fixed when the job was
  // submitted.
  for (const auto& entry : manifest)
    EXPECT_EQ(read_file(fs::u8path(entry["output_path"].get<std::string>())), tiny_png_bytes());
  EXPECT_EQ(batch_.creations(), 1u);
}

// When the provider cannot be asked, the seller is, and the default answer
// pays nothing again.
TEST_F(BatchJobWindowTest, AFailedLookupAsksWithNoAsTheDefault) {
  cut_submission();
  // A refused listing leaves open whether the lost batch exists, which is the case where the
  // window has to ask.
  batch_.script_listing(BatchListing::openai, {ProviderReply::error(401, "Incorrect API key")});
  app_->start_generation(false);
  // The question is recorded while the run is still deciding; the second wait lets the run act on
  // the answer and end.
  ASSERT_TRUE(pump_until([&] { return !dialogs_->calls.empty(); }, std::chrono::seconds(30))) << log_pane();
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && state(names::START_BTN) == "normal"; },
                         std::chrono::seconds(30)));
  EXPECT_EQ(dialogs_->calls.back().kind, "yes_no_default_no");
  EXPECT_EQ(dialogs_->calls.back().title, "半价任务");
  EXPECT_EQ(dialogs_->calls.back().message,
            "上次提交的半价任务尚未确认是否已被接受，继续提交可能重复计费。仍要提交新任务吗？");
  ASSERT_TRUE(pump_until([&] { return log_pane().find("本次没有提交新任务。") != std::string::npos; },
                         std::chrono::seconds(20)))
      << log_pane();
  EXPECT_NE(log_pane().find("服务商没有给出任务列表（HTTP 401）。"), std::string::npos) << log_pane();
  EXPECT_EQ(batch_.creations(), 1u);
  // Declining keeps the marker, so the doubt about the earlier batch is not forgotten, and no job
  // is recorded as current.
  EXPECT_EQ(batch::unconfirmed_submissions(output_dir()).size(), 1u);
  EXPECT_FALSE(app_->run_control().current_batch_job_file().has_value());
}

// With `true`, start_generation means "continue unfinished". In half-price mode that ends in an
// information box and starts no worker.
TEST_F(BatchJobWindowTest, ResumeNeverSubmits) {
  half_price();
  app_->start_generation(true);
  settle();
  ASSERT_FALSE(dialogs_->calls.empty());
  EXPECT_EQ(dialogs_->calls.back().kind, "info");
  EXPECT_EQ(dialogs_->calls.back().title, "继续未完成");
  EXPECT_EQ(dialogs_->calls.back().message, "半价任务请用“查询结果”取回，不会重新提交。");
  EXPECT_FALSE(app_->run_control().worker_alive());
  // Uploads are counted because a batch's input file goes up before the batch is created; zero
  // rules out even a half-made submission.
  EXPECT_EQ(batch_.uploads(), 0u);
}

// Both applying a work mode and applying a cost preset put the generation mode back to real time,
// so half price has to be chosen again after either.
TEST_F(BatchJobWindowTest, WorkModeChangeResetsTheModeAndThePresetAppliesItsValues) {
  half_price();
  app_->refresh_batch_query_button_state();
  // The mode alone enables the button here; no job has been submitted yet.
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "normal");
  // Tk gives an empty manager name for a widget that no geometry manager holds. The widget still
  // exists, so its state can be read and its command invoked.
  EXPECT_EQ(app_->tk().eval({"winfo", "manager", *app_->widget(names::BATCH_QUERY_BTN)}), "") << "never placed";
  app_->variables().set(names::WORK_MODE_VAR, "图生图");
  app_->work_modes().apply();
  EXPECT_EQ(app_->variables().get(names::GENERATION_MODE_VAR), "实时生成");
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "disabled");

  auto& vars = app_->variables();
  vars.set(names::IMAGE_RATIO_VAR, "自动识别产品比例");
  vars.set(names::COST_MODE_VAR, " 高质量精选模式 ");
  // Set again because apply() above reset it; otherwise the "real time" check after the preset
  // would pass without the preset doing anything.
  half_price();
  app_->apply_cost_mode();
  // The preset overrides the automatic ratio chosen above; its square ratio at level 2K gives the
  // size 2048x2048.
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
  // rfind with position 0 can match only at the start, so this checks how the message begins and
  // leaves the counts open.
  EXPECT_EQ(dialogs_->calls.back().message.rfind("产品组：", 0), 0u) << dialogs_->calls.back().message;
}

// Shows that a query is tracked apart from a run: it counts as an active task but not as a live
// run worker, and its button returns to what the mode calls for.
TEST_F(BatchJobWindowTest, QueryRunsBesideTheRunAndTheButtonFollowsTheMode) {
  half_price();
  app_->start_generation(false);
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().worker_alive() && state(names::START_BTN) == "normal"; },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(app_->run_control().current_batch_job_file().has_value()) << dialog_text();
  const fs::path job = *app_->run_control().current_batch_job_file();
  // Taken from the manifest so that the expected "saved" count below follows the number of tasks
  // really submitted.
  const std::size_t tasks = ojson::parse(read_file(batch::manifest_file_of(job))).size();

  // A slow status reply keeps the query running long enough to look at it.
  ProviderReply slow = BatchApiFake::openai_status("batch_fake_1", "completed", {{"output_file_id", "file-out"}});
  // The 600 ms delay holds the query open while the three checks after the press look at it; with
  // an instant reply they could race its end.
  slow.delay = std::chrono::milliseconds(600);
  batch_.serve_openai_batch("batch_fake_1", {slow});
  batch_.serve_file_content("file-out", {BatchApiFake::jsonl(result_file_for(job))});
  app_->tk().eval({*app_->widget(names::BATCH_QUERY_BTN), "invoke"});
  // Nothing has been pumped since the press, so the button's command itself must disable it, which
  // keeps a second press from starting another query.
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "disabled");
  EXPECT_FALSE(app_->run_control().worker_alive()) << "the query is no run";
  EXPECT_TRUE(app_->run_control().has_active_task_for_update());
  ASSERT_TRUE(pump_until([&] { return log_pane().find("结果下载完成：") != std::string::npos; },
                         std::chrono::seconds(30)))
      << dialog_text();
  EXPECT_NE(log_pane().find(fmt::format("结果下载完成：保存 {} 张图片，子任务错误/无图 0 个。", tasks)),
            std::string::npos)
      << log_pane();
  EXPECT_NE(log_pane().find("准备查询最近的任务文件："), std::string::npos);
  // Half price is still chosen, so the button comes back enabled. The active-task flag is waited
  // for separately, as it may clear later.
  ASSERT_TRUE(pump_until([&] { return state(names::BATCH_QUERY_BTN) == "normal"; }, std::chrono::seconds(20)));
  EXPECT_TRUE(pump_until([&] { return !app_->run_control().has_active_task_for_update(); }, std::chrono::seconds(20)));
  const ojson manifest = ojson::parse(read_file(batch::manifest_file_of(job)));
  for (const auto& entry : manifest)
    EXPECT_EQ(read_file(fs::u8path(entry["output_path"].get<std::string>())), tiny_png_bytes());

  // In real time the button ends disabled.
  app_->variables().set(names::GENERATION_MODE_VAR, "实时生成");
  app_->query_batch_result_dialog();
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "disabled");
  ASSERT_TRUE(pump_until([&] { return !app_->run_control().has_active_task_for_update(); }, std::chrono::seconds(30)));
  settle();
  // The query has ended and the loop has run, yet the button stays disabled: the mode decides its
  // final state, not the end of the query.
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "disabled");
  EXPECT_EQ(batch_.creations(), 1u);
  // The key must not reach the files kept beside the job either, neither the settings snapshot nor
  // the downloaded output.
  for (const fs::path& file : {batch::snapshot_file_of(job), batch::output_file_of(job)})
    EXPECT_EQ(read_file(file).find("sk-route"), std::string::npos) << file;
}

// Covers the two refusals in turn: first no output folder, then a folder without any job. Neither
// may disable the button or leave an active task behind.
TEST_F(BatchJobWindowTest, QueryRefusalsLeaveTheButtonAsItWas) {
  half_price();
  app_->refresh_batch_query_button_state();
  app_->variables().set(names::OUTPUT_DIR_VAR, "");
  app_->query_batch_result_now();
  app_->variables().set(names::OUTPUT_DIR_VAR, output_dir().string());
  app_->query_batch_result_now();
  // The hint belongs to the second refusal, so once it shows, the pane is read a single time and
  // searched for both messages.
  ASSERT_TRUE(pump_until([&] { return log_pane().find("提示：提交成功后") != std::string::npos; },
                         std::chrono::seconds(20)))
      << log_pane();
  const std::string pane = log_pane();
  EXPECT_NE(pane.find("查询结果失败：请先选择输出文件夹。"), std::string::npos) << pane;
  EXPECT_NE(pane.find("查询结果失败：没有找到本次提交的任务。请先使用半价省钱模式提交任务。"), std::string::npos) << pane;
  EXPECT_EQ(state(names::BATCH_QUERY_BTN), "normal");
  EXPECT_FALSE(app_->run_control().has_active_task_for_update());
  // Refusals are decided locally: the provider received no request of any kind.
  EXPECT_TRUE(batch_.received().empty());
}

// A window built on a runtime folder whose settings remember a job (as a
// submission leaves them) keeps it; one window per test process.
class RememberedJobWindowTest : public ProviderWindowTest {
 protected:
  // The settings are saved before the base SetUp because the window is built there on the same
  // runtime folder; saved later, they would miss its start.
  void SetUp() override {
    job_ = batch::job_files_named(output_dir(), "Pelorin_OpenAI_20260315_141502").job;
    // The test compares only the path and never queries this job, so an empty object is content
    // enough.
    write_file(job_, "{}");
    ojson stored = ojson::object();
    stored["generation_mode"] = "半价省钱模式";
    batch::remember_job(stored, job_, batch::manifest_file_of(job_), output_dir());
    save_settings(stored, runtime_.path());
    ProviderWindowTest::SetUp();
  }
  fs::path job_;
};

// A job submitted before the restart, remembered in the runtime folder's
// settings: the new window queries it and pays nothing again.
class RestartedQueryWindowTest : public BatchJobWindowTest {
 protected:
  // A host without a window, so that a real submission can run before one exists. It collects the
  // job's paths in `settings`, which then becomes the runtime folder's settings file; `stop` stays
  // false, so the submission is never told to end.
  struct Remembering : batch::JobHost {
    ojson settings = ojson::object();
    std::vector<std::string> logs;
    std::atomic<bool> stop{false};
    void log(std::string_view line) override { logs.emplace_back(line); }
    void progress(std::optional<long long>, std::optional<long long>) override {}
    const std::atomic<bool>& stop_flag() const override { return stop; }
    void remember_job(const fs::path& j, const fs::path& m, const fs::path& o) override {
      batch::remember_job(settings, j, m, o);
    }
    void final_buttons() override {}
    void refresh_query_button() override {}
  };
  // Submits one real batch to the fake, saves what the host remembered, and only then builds the
  // window, as a restart would find things.
  void SetUp() override {
    const fs::path input = work_.path() / "素材";
    // One product subfolder with one photograph, together with the single prompt below, makes one
    // task; the test relies on a manifest of size 1.
    write_file(input / "杯子" / "杯子.jpg", png_of(solid(32, 24, {200, 40, 40})));
    ojson s = ojson::object();
    s["provider"] = "中转站";
    s["input_dir"] = input.string();
    s["output_dir"] = (work_.path() / "上次输出").string();
    s["group_mode"] = "每个子文件夹一组产品";
    s["max_refs"] = 1;
    s["format"] = "png";
    s["work_mode"] = "图生图";
    s["prompt_source_mode"] = "手动10条提示词";
    s["user_prompts"] = std::vector<std::string>{"白色背景"};
    // Differs from the window's key "sk-route", so the header of the later status request shows
    // which of the two was used.
    s["api_key"] = "sk-route-before-restart";
    s["timeout"] = 10;
    s["model"] = "gpt-image-1";
    s["base_url"] = batch_.openai_base_url();
    Remembering host;
    batch::run_openai_batch_submit(s, host);
    // A fatal failure in SetUp keeps the test body from running, so the query is never tried
    // without a submitted job.
    ASSERT_EQ(batch_.creations(), 1u);
    job_ = fs::u8path(host.settings["last_batch_job_file"].get<std::string>());
    host.settings["generation_mode"] = "半价省钱模式";
    save_settings(host.settings, runtime_.path());
    // The window then uses another output folder: the remembered job still counts.
    BatchJobWindowTest::SetUp();
  }
  fs::path job_;
};

TEST_F(RestartedQueryWindowTest, ANewWindowQueriesTheRememberedJob) {
  if (IsSkipped()) return;
  batch_.serve_openai_batch("batch_fake_1", {BatchApiFake::openai_status("batch_fake_1", "completed",
                                                                          {{"output_file_id", "file-out"}})});
  batch_.serve_file_content("file-out", {BatchApiFake::jsonl(result_file_for(job_))});
  app_->query_batch_result_now();
  ASSERT_TRUE(pump_until([&] { return log_pane().find("结果下载完成：") != std::string::npos; },
                         std::chrono::seconds(30)))
      << dialog_text();
  const ojson manifest = ojson::parse(read_file(batch::manifest_file_of(job_)));
  ASSERT_EQ(manifest.size(), 1u);
  // The manifest's path lies in the output folder of the old submission, so the picture lands
  // there although the window now uses another folder.
  EXPECT_EQ(read_file(fs::u8path(manifest[0]["output_path"].get<std::string>())), tiny_png_bytes());
  // The one creation is the one made in SetUp; the query added none.
  EXPECT_EQ(batch_.creations(), 1u);
  const auto asked = batch_.received(BatchApiFake::openai_batch_path("batch_fake_1"));
  // The first status reply is already "completed", so a single request is enough.
  ASSERT_EQ(asked.size(), 1u);
  // The query signs with the key of the window's present route, not with the one the job was
  // submitted with.
  EXPECT_EQ(asked[0].header("authorization"), std::string("Bearer sk-route"));
}

TEST_F(RememberedJobWindowTest, ANewWindowKeepsTheRememberedJob) {
  settle();
  EXPECT_EQ(app_->window_settings().settings().value("last_batch_job_file", std::string()), batch::path_text(job_));
  // The current job is one that this window submitted or found itself; a remembered job does not
  // count as that.
  EXPECT_FALSE(app_->run_control().current_batch_job_file().has_value());
  // For a folder that holds no job the lookup falls back to the remembered one, which lets a query
  // work after the output folder changed.
  EXPECT_EQ(app_->run_control().latest_batch_job_file(fs::path("/nowhere")), job_);
  // The stored half-price mode is not restored: the window opens in real time, and the query
  // button is therefore disabled.
  EXPECT_EQ(app_->variables().get(names::GENERATION_MODE_VAR), "实时生成");
  EXPECT_EQ(app_->tk().eval({*app_->widget(names::BATCH_QUERY_BTN), "cget", "-state"}), "disabled");
}

}  // namespace
}  // namespace kestrune::testing
