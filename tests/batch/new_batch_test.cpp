// A new batch: its task plan, the records it starts with, and its early ends.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

#include "batch/resume_records.h"
#include "batch/run_engine.h"
#include "batch_test_support.h"
#include "core/task_snapshot.h"

namespace kestrune::batch {
namespace {

using testing::BatchFixture;
using testing::read_file;
using testing::write_file;

// Each test lays out photos and settings in the fixture's temporary folder, calls run(), and lets
// the batch go as far as the point where submitting would begin. It then checks three places
// against each other: the run state kept in the outcome, the record files on disk, and the lines,
// boxes and resets the recording host collected. Settings, folders and host last for the whole
// test, so a test with several cases has to renew or copy whatever one case could leave to the
// next. The last test bypasses run() and calls the two entry points itself, because run() would
// fill in the workflow functions it wants missing.
class NewBatch : public BatchFixture {};

TEST_F(NewBatch, RecordsOfANewBatchAreByteExact) {
  photo("杯子.jpg");
  const auto outcome = run(false);
  ASSERT_TRUE(outcome.reached_tasks);
  // The name comes from the fixed clock: 14:03:09 plus 123456 microseconds gives
  // 20260507_140309_123456. The image folder checked further down stops at the second,
  // 20260507_140309.
  const fs::path batch = resume_dir() / "任务_20260507_140309_123456.json";
  ASSERT_EQ(outcome.run->resume_data->path(), batch);
  // The key is taken from the record, not worked out here. What the test pins is its length and
  // that the task list and the task's own resume_key carry the same one.
  const std::string key = read_json(batch)["task_keys"][0];
  ASSERT_EQ(key.size(), 64u);
  // Records hold resolved paths, so the expected text must be resolved too; it would differ
  // wherever the temporary folder is reached through a symbolic link.
  const std::string out = fs::canonical(output).string();
  // This compares bytes, so a changed member order, an added field or a different default breaks
  // it, even if the JSON still means the same. In the pattern, doubled braces stand for single
  // ones; {0} is the key, {1} the photo and {2} the output folder.
  EXPECT_EQ(read_file(batch),
            fmt::format(
                R"({{"version":3,"batch_id":"20260507_140309_123456","created_at":"2026-05-07 14:03:09",)"
                R"("task_keys":["{0}"],"task_snapshot":[{{"group_index":1,"group_total":1,"refs":["{1}"],)"
                R"("base_name":"杯子","source_base_name":"","prompt_index":1,"prompt_total":1,"base_prompt":"主图",)"
                R"("style_name":"","style_reference":"","multi_style_selection":false,"pipeline_stage":"",)"
                R"("pipeline_id":"","pipeline_parent":"","pipeline_reference":"","runner_design":false,)"
                R"("runner_text_prompt":"","_submission_state":"not_sent","_service_task_id":"",)"
                R"("_failure_code":"E-NOT-SUBMITTED","history_id":"","custom_name":false,"custom_extract_name":false,)"
                R"("custom_id":"","custom_output_dir":"","verification_source":"","sku":"","out_path":"",)"
                R"("png_out_path":"","_attempted_once":false,"_retrieval":null,"resume_key":"{0}"}}],)"
                R"("storage_mode":"总文件夹","batch_output_dir":"{2}/生成图片_20260507_140309","completed":{{}}}})",
                key, fs::canonical(input / "杯子.jpg").string(), out));
  // Unlike the one-line batch file, the index is indented, uses CRLF line ends and has no line end
  // after the last brace. It names the batch file without a folder, since both lie in the record
  // folder.
  EXPECT_EQ(read_file(index_file()),
            "{\r\n  \"version\": 2,\r\n  \"active_file\": \"任务_20260507_140309_123456.json\",\r\n"
            "  \"batch_id\": \"20260507_140309_123456\",\r\n  \"completed\": {}\r\n}");
  EXPECT_EQ(read_file(progress_file()),
            "KestruneAI 断点续跑任务进度\n状态：运行中\n总任务：1\n已完成：0\n未完成：1\n最后更新：2026-05-07 14:03:09\n");
  EXPECT_TRUE(fs::is_directory(output / "生成图片_20260507_140309"));
  EXPECT_EQ(host->active_resume_batch_id(), "20260507_140309_123456");
  // One entry also shows that the run opened exactly one run log.
  EXPECT_EQ(host->modes(), std::vector<std::string>{"图生图"});
  EXPECT_TRUE(host->window_log_has("已建立全新批次，不跳过旧图片"));
  // Keys live in memory only.
  for (const auto& [path, bytes] : files())
    EXPECT_EQ(bytes.find("sk-test-never-stored"), std::string::npos) << path;
}

TEST_F(NewBatch, TwoBatchesInOneOutputFolder) {
  photo("a.jpg");
  const auto first = run(false, 9);
  // Read before the later runs, so that the comparison below notices if either of them changes the
  // first batch's file.
  const std::string first_bytes = read_file(batch_file(first));
  const auto second = run(false, 9);  // the same second: the batch folder is reused
  const auto third = run(false, 12);
  // The index has room for one active file, so the newest batch takes it over; second 12 gives
  // 140312 in the name.
  EXPECT_EQ(read_json(index_file())["active_file"], "任务_20260507_140312_123456.json");
  EXPECT_EQ(read_file(batch_file(first)), first_bytes);
  EXPECT_TRUE(fs::is_directory(output / "生成图片_20260507_140309"));
  EXPECT_TRUE(fs::is_directory(output / "生成图片_20260507_140312"));
  EXPECT_EQ(third.run->batch_output_dir, output / "生成图片_20260507_140312");
}

TEST_F(NewBatch, StorageModesDecideTheBatchFolderAndWhereTheRecordsLie) {
  photo("a.jpg");
  settings["storage_mode"] = "单独文件夹";
  auto separate = run(false);
  ASSERT_TRUE(separate.reached_tasks);
  // This mode has no folder shared by the batch: the run state holds no value, and the record
  // stores that as an empty string, not as null.
  EXPECT_FALSE(separate.run->batch_output_dir);
  EXPECT_EQ(read_json(batch_file(separate))["batch_output_dir"], "");

  settings["storage_mode"] = "无文件夹";
  // With no output folder set, the run falls back to the input folder.
  settings.erase("output_dir");
  auto in_place = run(false);
  ASSERT_TRUE(in_place.reached_tasks);
  EXPECT_EQ(in_place.run->output_dir, input);
  // Spelled out from the input folder, because the fixture's index_file() and progress_file()
  // still point into its output folder.
  EXPECT_TRUE(fs::exists(input / "KestruneAI任务记录" / "最近一次任务.json"));
  EXPECT_TRUE(fs::exists(input / "KestruneAI_任务进度.txt"));
}

struct PlanEnd {
  const char* what;
  // Called after the loop has emptied the folders and put back a valid prompt and the manual
  // prompt source, so a case only adds what leads to its own end.
  std::function<void(NewBatch&)> arrange;
  const char* run_log_line;
  // No value means that the run must end without showing a box.
  std::optional<std::string> box_title;
};

TEST_F(NewBatch, EarlyEndsBeforeAnyRecord) {
  const PlanEnd cases[] = {
      {"no photo", [](NewBatch&) {}, "没有发现可处理的产品图片。", std::nullopt},
      {"no prompt",
       [](NewBatch& t) {
         // The photo gets the run past the "no photo" end; a prompt of blanks alone then counts as
         // no prompt, so no task is left.
         t.photo("a.jpg");
         t.settings["user_prompts"] = ojson::array({"  "});
       },
       "没有可执行的生成任务。", std::nullopt},
      {"reference mode with an empty reference folder",
       [](NewBatch& t) {
         // Photo and prompt are both in place here, which leaves the empty reference folder as the
         // only reason to stop.
         t.photo("a.jpg");
         t.settings["prompt_source_mode"] = "参考图出图";
         t.settings["reference_dir"] = t.reference.string();
       },
       "参考图文件夹内没有可用图片。", "缺少参考图"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(input);
    fs::create_directories(input);
    // Removed and not made again, so the record folder found after the run shows that the run
    // creates the whole path itself.
    fs::remove_all(output);
    host = std::make_shared<testing::RecordingHost>();
    settings["user_prompts"] = ojson::array({"主图"});
    settings["prompt_source_mode"] = "手动10条提示词";
    c.arrange(*this);
    const auto outcome = run(false);
    EXPECT_FALSE(outcome.reached_tasks);
    EXPECT_TRUE(host->run_log_has(c.run_log_line));
    EXPECT_FALSE(fs::exists(index_file()));
    EXPECT_FALSE(fs::exists(progress_file()));
    EXPECT_TRUE(fs::is_directory(resume_dir()));  // made on every run
    const auto boxes = host->boxes();
    EXPECT_EQ(boxes.size(), c.box_title ? 1u : 0u);
    if (c.box_title && !boxes.empty()) {
      EXPECT_EQ(boxes[0].kind, MessageKind::warning);
      EXPECT_EQ(boxes[0].title, *c.box_title);
      EXPECT_EQ(boxes[0].text, "参考图文件夹内没有可用图片。");
    }
    // An early end still hands the window's controls back, and does so once.
    EXPECT_EQ(host->resets().size(), 1u);
  }
}

// The workspace's prompt jobs are dealt by prompt index: a task beyond the
// last job gets an empty one, and only a style reference that exists is
// put in front of the task's photos.
TEST_F(NewBatch, PromptJobsAreDealtByPromptIndex) {
  photo("a.jpg");
  write_file(reference / "风格.png", "png");
  settings["user_prompts"] = ojson::array({"一", "二", "三"});
  settings["multi_style_selection"] = true;
  // Two jobs for three prompts, so the third task finds none. The first job gives runner_design as
  // the number 1, which the task must hold as true; the second names a picture that was never
  // written.
  settings["tertiary_prompt_jobs"] = ojson::array(
      {{{"prompt", "一"}, {"style_name", "水彩"}, {"style_reference", (reference / "风格.png").string()},
        {"runner_design", 1}, {"runner_text_prompt", "文字"}},
       {{"prompt", "二"}, {"style_name", "油画"}, {"style_reference", (reference / "不存在.png").string()}}});
  const auto outcome = run(false);
  ASSERT_TRUE(outcome.reached_tasks);
  const auto& tasks = outcome.run->all_tasks;
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0]["style_name"], "水彩");
  EXPECT_EQ(tasks[0]["runner_design"], true);
  EXPECT_EQ(tasks[0]["runner_text_prompt"], "文字");
  EXPECT_EQ(tasks[0]["style_reference"], (reference / "风格.png").string());
  // The style picture comes on top of the photo limit: max_refs is 1 here, yet the task holds two
  // pictures. The style picture must be first.
  EXPECT_EQ(tasks[0]["refs"], ojson::array({(reference / "风格.png").string(), (input / "a.jpg").string()}));
  EXPECT_EQ(tasks[1]["style_name"], "油画");
  // A missing style file is dropped without failing the task: the reference becomes empty, while
  // the style name stays.
  EXPECT_EQ(tasks[1]["style_reference"], "");
  EXPECT_EQ(tasks[1]["refs"], ojson::array({(input / "a.jpg").string()}));
  EXPECT_EQ(tasks[2]["style_name"], "");
  EXPECT_EQ(tasks[2]["runner_design"], false);
  EXPECT_EQ(tasks[2]["base_prompt"], "三");
  for (const auto& t : tasks) EXPECT_EQ(t["multi_style_selection"], true);
  // The count is that of the jobs, 2, not of the three prompts or tasks.
  EXPECT_TRUE(host->run_log_has("入口任务已建立：加载 2 条独立提示词及流程配置。"));
  // A style picture belongs to single tasks and is no fixed reference, so the run still reports
  // the plain mode.
  EXPECT_TRUE(host->run_log_has("纯净直连模式：不加载固定参考图、入口缩略图或任何隐藏垫图。"));
}

struct ReferenceCase {
  const char* what;
  const char* prompt_source;
  bool optional_reference;
  bool with_job;
  bool chosen_exists;
  std::optional<std::string> fixed;  // name of the fixed reference, none for the plain mode
};

// The expected rule: the explicit mode takes the chosen picture if it exists, otherwise the
// folder's first, r1.jpg. Prompt jobs turn the explicit mode's reference off, while the optional
// mode keeps one with jobs and takes r1.jpg even though the chosen picture exists.
TEST_F(NewBatch, FixedReferenceByMode) {
  photo("a.jpg");
  photo("b.jpg");
  write_file(reference / "r1.jpg", "r");
  write_file(reference / "r2.jpg", "r");
  // It lies outside the reference folder, so a pick by choice cannot be mistaken for a pick from
  // the folder.
  write_file(tmp / "选中.jpg", "r");
  const ReferenceCase cases[] = {
      {"explicit mode, chosen image exists", "参考图出图", false, false, true, "选中.jpg"},
      {"explicit mode, chosen image missing", "参考图出图", false, false, false, "r1.jpg"},
      {"optional mode with prompt jobs", "手动10条提示词", true, true, true, "r1.jpg"},
      {"explicit mode with prompt jobs", "参考图出图", false, true, true, std::nullopt},
      {"no reference mode", "手动10条提示词", false, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host = std::make_shared<testing::RecordingHost>();
    // A copy for each case, since the prompt jobs are only ever added and would otherwise stay for
    // the cases after it.
    ojson s = settings;
    s["prompt_source_mode"] = c.prompt_source;
    s["optional_reference_enabled"] = c.optional_reference;
    s["reference_dir"] = reference.string();
    s["tertiary_style_reference"] = (tmp / (c.chosen_exists ? "选中.jpg" : "别的.jpg")).string();
    if (c.with_job) s["tertiary_prompt_jobs"] = ojson::array({{{"prompt", "主图"}}});
    const auto outcome = run(false, 9, {}, s);
    ASSERT_TRUE(outcome.reached_tasks);
    for (const auto& task : outcome.run->all_tasks) {
      const ojson& refs = task["refs"];
      if (c.fixed) {
        // The fixed reference and then the task's own photo; as with style pictures, max_refs of 1
        // does not count it.
        ASSERT_EQ(refs.size(), 2u);
        EXPECT_EQ(fs::path(refs[0].get<std::string>()).filename().string(), *c.fixed);
      } else {
        EXPECT_EQ(refs.size(), 1u);
      }
    }
    if (c.fixed) {
      EXPECT_EQ(outcome.run->fixed_reference->filename().string(), *c.fixed);
      EXPECT_TRUE(host->run_log_has("参考图功能已启用：固定使用 " + *c.fixed + "，与目标文件夹内每张原图逐一组合。"));
    } else {
      EXPECT_FALSE(outcome.run->fixed_reference);
      EXPECT_TRUE(host->run_log_has("纯净直连模式：不加载固定参考图、入口缩略图或任何隐藏垫图。"));
    }
  }
}

// Reference mode with one photo per product groups every photo on its own,
// whatever the grouping setting says.
TEST_F(NewBatch, ReferenceModeWithOnePhotoPerProductGroupsPerImage) {
  fs::create_directories(input / "款A");
  write_file(input / "款A" / "杯-1.jpg", "x");
  write_file(input / "款A" / "杯-2.jpg", "x");
  photo("c.jpg");
  write_file(reference / "r.jpg", "r");
  settings["group_mode"] = "每个子文件夹一组产品";
  settings["prompt_source_mode"] = "参考图出图";
  settings["reference_dir"] = reference.string();
  const auto outcome = run(false);
  ASSERT_TRUE(outcome.reached_tasks);
  EXPECT_EQ(outcome.run->all_tasks.size(), 1u);  // the input folder's own photos
  settings["prompt_source_mode"] = "手动10条提示词";
  // Leaving the reference mode and raising the limit to 3 lets the subfolder grouping take effect.
  settings["max_refs"] = 3;
  const auto grouped = run(false, 12);
  ASSERT_TRUE(grouped.reached_tasks);
  EXPECT_EQ(grouped.run->all_tasks.size(), 1u);
  // The task count is 1 in both runs and proves nothing alone; two photos in one task show that
  // the grouping changed.
  EXPECT_EQ(grouped.run->all_tasks[0]["refs"].size(), 2u);  // the subfolder, as one product
}

// The workflows of the tool pages reach the plan only through the seams.
TEST_F(NewBatch, WorkflowSeamsShapeThePlan) {
  photo("a.jpg");
  photo("b.jpg");
  write_file(reference / "底图.jpg", "r");
  write_file(reference / "r2.jpg", "r");
  WorkflowSeams seams;
  std::vector<fs::path> handed_references;
  seams.base_photo = [&](const std::string& folder) { return fs::path(folder) / "底图.jpg"; };
  seams.expand_reference_tasks = [&](const std::vector<GenerationTask>& tasks, const std::vector<fs::path>& refs) {
    handed_references = refs;
    std::vector<GenerationTask> out;
    // One copy for each pair of task and reference, with suffixes counted from 01: two photos and
    // two references give the four tasks expected below.
    for (const auto& t : tasks)
      for (size_t i = 0; i < refs.size(); ++i) {
        GenerationTask copy = t;
        copy["base_name"] = t["base_name"].get<std::string>() + fmt::format("_参考{:02d}", i + 1);
        out.push_back(copy);
      }
    return out;
  };
  std::string handed_dir;
  seams.expand_tasks = [&](const std::vector<GenerationTask>& tasks, const std::string& dir) {
    handed_dir = dir;
    std::vector<GenerationTask> out = tasks;
    for (auto& t : out) t["pipeline_stage"] = "front";
    return out;
  };
  settings["prompt_source_mode"] = "参考图出图";
  settings["reference_dir"] = reference.string();
  settings["reference_batch"] = true;
  settings["transfer_pipeline"] = true;
  settings["print_transfer"] = true;
  const auto outcome = run(false, 9, seams);
  ASSERT_TRUE(outcome.reached_tasks);
  EXPECT_EQ(outcome.run->all_tasks.size(), 4u);
  // The base photo stays in the list handed over, and it is second. A plain first-in-folder pick
  // would be r2.jpg, so the fixed reference checked below can only come from base_photo.
  EXPECT_EQ(handed_references, (std::vector<fs::path>{reference / "r2.jpg", reference / "底图.jpg"}));
  EXPECT_EQ(handed_dir, reference.string());
  EXPECT_EQ(*outcome.run->fixed_reference, reference / "底图.jpg");
  EXPECT_EQ(outcome.run->all_tasks[0]["refs"].size(), 1u);  // not put in front of the expanded tasks
  // The last task's stage, read from disk, shows that the records are written after expand_tasks
  // has changed the plan.
  EXPECT_EQ(read_json(batch_file(outcome))["task_snapshot"][3]["pipeline_stage"], "front");
  EXPECT_TRUE(host->run_log_has("参考图组合已建立：共 4 项任务，每项使用1张底图和1张生产图。"));
}

// A workflow that refuses ends the plan with its own sentence, before any
// task: the run logs it unchanged and shows it once.
TEST_F(NewBatch, AWorkflowsRefusalEndsThePlanWithItsSentence) {
  photo("a.jpg");
  write_file(reference / "r.jpg", "r");
  struct Case {
    const char* flag;
    const char* workflow;
  };
  const Case cases[] = {
      {"reference_batch", "expand_reference_tasks"},
      {"transfer_pipeline", "expand_tasks"},
      {"print_transfer", "base_photo"},
      {"custom_name_batch", "prepare_batch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    host = std::make_shared<testing::RecordingHost>();
    // Copied so that only one flag is on at a time; with two, the refusal could come from the
    // other workflow.
    ojson s = settings;
    s["prompt_source_mode"] = "参考图出图";
    s["reference_dir"] = reference.string();
    s[c.flag] = true;
    const auto outcome = run(false, 9, {}, s);
    const std::string message = testing::hook_refusal(c.workflow);
    EXPECT_FALSE(outcome.reached_tasks);
    EXPECT_EQ(failure, message);
    EXPECT_TRUE(host->run_log_has("批量任务异常：" + message));
    EXPECT_EQ(host->resets().size(), 1u);
  }
}

// Whoever builds a run passes every workflow function: one missing is
// refused when the run is built, naming it, before the run reads, logs or
// writes anything, and a started run starts no thread.
TEST_F(NewBatch, ARunIsNotBuiltWithoutEveryWorkflowFunction) {
  photo("a.jpg");
  const std::pair<const char*, std::function<void(WorkflowSeams&)>> holes[] = {
      {"prepare_batch", [](WorkflowSeams& s) { s.prepare_batch = nullptr; }},
      {"base_photo", [](WorkflowSeams& s) { s.base_photo = nullptr; }},
      {"expand_reference_tasks", [](WorkflowSeams& s) { s.expand_reference_tasks = nullptr; }},
      {"expand_tasks", [](WorkflowSeams& s) { s.expand_tasks = nullptr; }},
      {"product_ratio_resolver", [](WorkflowSeams& s) { s.product_ratio_resolver = nullptr; }},
      {"generate_entry_bytes", [](WorkflowSeams& s) { s.generate_entry_bytes = nullptr; }},
      {"transfer_prompt", [](WorkflowSeams& s) { s.transfer_prompt = nullptr; }},
      {"stage_prompt", [](WorkflowSeams& s) { s.stage_prompt = nullptr; }},
  };
  RunRequest request;
  request.settings = settings;
  request.stop_event = std::make_shared<platform::StopEvent>();
  for (const auto& [name, clear] : holes) {
    SCOPED_TRACE(name);
    // Starts from a full set and clears one function, so the name in the error can only be that of
    // the hole.
    WorkflowSeams seams = testing::test_hooks();
    clear(seams);
    // Both ways in must refuse on the caller's thread: an exception thrown on a started thread
    // would never reach the catch below.
    for (const bool threaded : {false, true}) {
      try {
        if (threaded) start_batch_run(host, request, seams);
        else run_generation(host, request, seams);
        // Reached only if the call returns normally, which means that the hole was accepted.
        ADD_FAILURE() << "built";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      }
    }
  }
  // One host serves all sixteen attempts, eight holes by two entry points, so a single line from
  // any of them would show here.
  EXPECT_TRUE(host->run_log().empty());
  EXPECT_TRUE(host->resets().empty());
  // Stricter than the early ends above, which still leave a record folder behind.
  EXPECT_TRUE(fs::is_empty(output));
  EXPECT_TRUE(fs::exists(input / "a.jpg"));
}

}  // namespace
}  // namespace kestrune::batch
