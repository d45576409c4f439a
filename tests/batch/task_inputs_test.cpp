// The first half of a task: front stage, references, request size, prompt and
// the input check line. Nothing of it sends the task's request.
#include <gtest/gtest.h>

#include <thread>

#include "batch/resume_records.h"
#include "core/text.h"
#include "generation/sizes/image_client_sizes.h"
#include "task_test_support.h"

namespace kestrune::batch {
namespace {

using testing::merge;
using testing::read_file;
using testing::TaskFixture;
using testing::write_file;

// Gives the two prompt seams results built from their arguments, so the finished prompt shows
// which one was called and with what: 【转印】主图 for a print transfer, 【back】1024x1024 for a back
// stage.
class TaskInputsTest : public TaskFixture {
 public:
  TaskInputsTest() {
    seams.transfer_prompt = [](const std::string& user) { return "【转印】" + user; };
    seams.stage_prompt = [](const GenerationTask& task, const std::string& size) {
      return "【" + task["pipeline_stage"].get<std::string>() + "】" + size;
    };
  }
};

// Drops the folders, which belong to the test's own temporary tree, and keeps the order, so
// comparing two lists also checks which picture comes first.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// Calls task_references directly, without a run. In the manual prompt mode a task sends its first
// reference alone, unless a ref_mode key (even an empty one), a style reference or the
// optional-reference switch lets the others through. Print transfer takes exactly two different
// files and refuses anything else.
TEST(TaskReferences, WhichImagesATaskSends) {
  testing::TempDir tmp;
  for (const char* n : {"a.png", "b.png", "c.png"}) write_file(tmp / n, "x");
  const std::string a = (tmp / "a.png").string(), b = (tmp / "b.png").string(), c = (tmp / "c.png").string();
  const ojson manual{{"prompt_source_mode", "手动10条提示词"}};
  struct Case {
    std::string name;
    ojson task_extra;
    ojson settings;
    std::vector<std::string> refs;
    std::vector<std::string> sent;  // empty with `refused`
    bool refused = false;
  };
  // A second spelling of a.png. Compared as text, the two paths would pass for different files.
  const std::string relative_a = fs::relative(tmp / "a.png").string();
  // A third way to name the same picture. The rows with the relative path and the link must both
  // be refused, so the check has to compare the files behind the paths.
  fs::create_symlink(tmp / "a.png", tmp / "link.png");
  const std::string link_a = (tmp / "link.png").string();
  const std::vector<Case> cases = {
      {"manual single mode keeps the first", {}, manual, {a, b, c}, {"a.png"}},
      {"manual mode, ref_mode multiple", {}, {{"prompt_source_mode", "手动10条提示词"}, {"ref_mode", "多参考图"}}, {a, b, c},
       {"a.png", "b.png", "c.png"}},
      {"manual mode, ref_mode present but empty", {}, {{"prompt_source_mode", "手动10条提示词"}, {"ref_mode", ""}}, {a, b},
       {"a.png", "b.png"}},
      {"with a style reference", {{"style_reference", c}}, manual, {a, b}, {"a.png", "b.png"}},
      {"optional references on", {}, {{"prompt_source_mode", "手动10条提示词"}, {"optional_reference_enabled", true}},
       {a, b}, {"a.png", "b.png"}},
      {"another prompt source", {}, {{"prompt_source_mode", "参考图出图"}}, {a, b}, {"a.png", "b.png"}},
      {"no references", {}, manual, {}, {}},
      {"print transfer, two files", {}, {{"print_transfer", true}}, {a, b}, {"a.png", "b.png"}},
      {"print transfer, the same file twice", {}, {{"print_transfer", true}}, {a, relative_a}, {}, true},
      {"print transfer, a link to the same file", {}, {{"print_transfer", true}}, {a, link_a}, {}, true},
      {"print transfer, three files", {}, {{"print_transfer", true}}, {a, b, c}, {}, true},
      {"print transfer, one file", {}, {{"print_transfer", true}}, {a}, {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    GenerationTask task{{"refs", k.refs}};
    merge(task, k.task_extra);
    if (k.refused) {
      // Caught by hand because the message has to be compared too; reaching the line after the
      // call means the references were accepted.
      try {
        task_references(task, k.settings);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "E-MOCKUP-INPUT：每项任务必须包含1张产品底图和1张不同的印花素材");
      }
    } else {
      EXPECT_EQ(names_of(task_references(task, k.settings)), k.sent);
    }
  }
}

// The request size as a table: the setting, the custom-name rule (the order
// picture's own proportions within the level), the automatic ratio and which
// reference it reads, the table-runner exception.
TEST_F(TaskInputsTest, RequestSizeRules) {
  // 300 by 200 is 3:2. At 1K the custom-name rule gives 1024x672, since 1024 × 2 / 3 is about 682
  // and the next lower multiple of 16 is 672. At 2K, 2048 × 2 / 3 is about 1365, which gives 1360.
  const fs::path wide = picture("宽.png", 300, 200);
  const fs::path other = input / "参考.png";
  // This picture is square, yet the row that reads it expects 16:9 just like the rows that read
  // the wide one. The recognised ratio therefore does not show which reference was read; the
  // `asked` column does.
  write_file(other, kestrune::testing::png_of(kestrune::testing::photo(40, 40)));
  const fs::path turned = input / "旋转.jpg";
  // Stored as 300 by 200, but orientation 6 turns it a quarter when shown, so it counts as 200 by
  // 300 and the expected size is upright, 672x1024.
  write_file(turned, kestrune::testing::jpeg_with_orientation(kestrune::testing::photo(300, 200), 6));
  const auto r = start();
  ASSERT_TRUE(r);
  const ojson base_settings = r->settings;
  const GenerationTask base_task = r->all_tasks[0];
  const auto client = make_client();
  const std::string auto_ratio = "自动识别产品比例";
  const ojson two_refs = ojson::array({wide.string(), other.string()});

  struct Case {
    std::string name;
    ojson settings;  // merged over the run's
    ojson task;      // merged over the task
    std::string size;
    std::string asked;  // file the ratio recognition was shown, "" when not asked
    std::string ratio;  // `image_ratio` the task's settings carry afterwards
  };
  const std::vector<Case> cases = {
      {"the setting, normalised", {{"size", " 1536×1024 "}}, {}, "1536x1024", "", ""},
      {"the setting with blanks inside", {{"size", "1536 X 1024"}}, {}, "1536 x 1024", "", ""},
      {"no setting", {{"size", nullptr}}, {}, "1024x1024", "", ""},
      {"custom name: the picture's proportions at 1K", {}, {{"custom_name", true}}, "1024x672", "", ""},
      {"custom name at 2K", {{"image_size_level", "2K"}}, {{"custom_name", true}}, "2048x1360", "", ""},
      {"custom name: an unknown level counts as 1K", {{"image_size_level", "8K"}}, {{"custom_name", true}},
       "1024x672", "", ""},
      {"custom name: upright by its orientation", {}, {{"custom_name", true}, {"refs", {turned.string()}}}, "672x1024",
       "", ""},
      {"custom name wins over the automatic ratio", {{"image_ratio", auto_ratio}}, {{"custom_name", true}}, "1024x672",
       "", auto_ratio},
      {"custom name with extraction takes the automatic ratio", {{"image_ratio", auto_ratio}},
       {{"custom_name", true}, {"custom_extract_name", true}}, "1024x576", "宽.png", "16:9 · 横"},
      {"extraction asked by the settings", {{"image_ratio", auto_ratio}, {"custom_extract_name", true}},
       {{"custom_name", true}}, "1024x576", "宽.png", "16:9 · 横"},
      {"automatic ratio reads the last reference", {{"image_ratio", auto_ratio}, {"ref_mode", "多参考图"}},
       {{"refs", two_refs}}, "1024x576", "参考.png", "16:9 · 横"},
      {"print transfer reads the first", {{"image_ratio", auto_ratio}, {"print_transfer", true}}, {{"refs", two_refs}},
       "1024x576", "宽.png", "16:9 · 横"},
      {"a pipeline stage reads the first", {{"image_ratio", auto_ratio}},
       {{"refs", two_refs}, {"pipeline_stage", "front"}}, "1024x576", "宽.png", "16:9 · 横"},
      {"a ratio preset is no automatic ratio", {{"image_ratio", "3:2 · 横"}, {"size", "1536x1024"}}, {}, "1536x1024", "",
       "3:2 · 横"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings and task start again from the saved copies in each row; otherwise keys merged by
    // one row, such as custom_name, would still apply in the next.
    r->settings = base_settings;
    merge(r->settings, c.settings);
    r->all_tasks[0] = base_task;
    // The input folder holds three pictures, so the reference is fixed here and does not depend on
    // which photo the first task got. It is set before the merge so that a row can still bring its
    // own.
    r->all_tasks[0]["refs"] = ojson::array({wide.string()});
    merge(r->all_tasks[0], c.task);
    // The recogniser's list grows over the whole table, so each row measures against the count
    // just before its own call.
    const size_t asked = ratio->asked().size();

    const TaskInputs inputs = prepare_task_inputs(*r, 0, *client);

    EXPECT_EQ(inputs.request_size, c.size);
    // The request size can still contain blanks, as in "1536 x 1024"; the client is held to the
    // normalised form of it.
    EXPECT_EQ(client->size(), normalize_openai_image_size(c.size)) << "the thread's size on the client";
    // The task's own size rule writes its own copy of the settings.
    if (!c.asked.empty() || c.task.contains("custom_name")) {
      EXPECT_EQ(inputs.task_settings.value("size", ""), c.size);
    }
    // After a recognition the task's copy holds the ratio found, such as "16:9 · 横", in place of
    // the automatic choice. The run's settings must keep the automatic choice, or later tasks
    // would take over this picture's ratio.
    EXPECT_EQ(inputs.task_settings.value("image_ratio", ""), c.ratio);
    if (c.asked.empty()) {
      EXPECT_EQ(ratio->asked().size(), asked);
    } else {
      ASSERT_EQ(ratio->asked().size(), asked + 1);
      EXPECT_EQ(ratio->asked().back().filename().string(), c.asked);
    }
    // A row written as {} holds null, and value() throws on anything that is not an object, hence
    // the test before it.
    EXPECT_EQ(r->settings.value("image_ratio", ""),
              c.settings.is_object() ? c.settings.value("image_ratio", "") : std::string())
        << "the run's settings never change";
  }
  EXPECT_EQ(fake.post_count(), 0u);
}

// A runner_design task gets its picture from generate_entry_bytes and not from the provider. The
// rest of run_one still applies: the result is saved, recorded as complete and previewed, and no
// journal is left behind.
TEST_F(TaskInputsTest, ATableRunnerTaskNeverAsksForARatioAndSendsNothing) {
  picture("桌旗.png");
  std::vector<EntryBytesRequest> asked;
  seams.generate_entry_bytes = [&](const EntryBytesRequest& request) {
    asked.push_back(request);
    return kestrune::testing::png_of(kestrune::testing::solid(600, 100, {10, 120, 30}));
  };
  // Turned on deliberately: with the automatic ratio off, an empty list of ratio questions would
  // prove nothing about table runners.
  settings["image_ratio"] = "自动识别产品比例";
  const auto r = start();
  ASSERT_TRUE(r);
  r->all_tasks[0]["runner_design"] = true;
  const auto client = make_client();

  EXPECT_EQ(run_one(*r, 0, *client), "桌旗_1.jpg");

  EXPECT_EQ(fake.post_count(), 0u);
  EXPECT_TRUE(ratio->asked().empty());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(names_of(asked[0].refs), std::vector<std::string>{"桌旗.png"});
  EXPECT_EQ(asked[0].prompt, "主图");
  EXPECT_EQ(asked[0].runner_text_prompt, "");
  // The seam receives the task's resume key as its cache key, together with the run's own half
  // cache, so what it stores can be found again under the same task within the run.
  EXPECT_EQ(asked[0].cache_key, r->all_tasks[0]["resume_key"]);
  EXPECT_EQ(asked[0].half_cache, r->runner_half_cache);
  const auto saved = kestrune::testing::load(read_file(output / "桌旗_1.jpg"));
  EXPECT_EQ(saved.width(), 600) << "kept at the design's own size";
  EXPECT_EQ(saved.height(), 100);
  EXPECT_TRUE(list_journals().empty());
  EXPECT_EQ(disk_completed(*r).size(), 1u);
  EXPECT_EQ(task_host->previews().size(), 1u);
  // The check line tells what a provider request was built from; this task makes none, so no line
  // of the log may contain it.
  for (const auto& line : task_host->run_log()) EXPECT_EQ(line.find("任务输入核对"), std::string::npos) << line;
}

// A workflow function that refuses fails its task with its own sentence,
// before anything is sent.
TEST_F(TaskInputsTest, AWorkflowsRefusalFailsTheTaskBeforeAnythingIsSent) {
  picture("杯子.png");
  seams = WorkflowSeams{};
  const auto r = start();
  ASSERT_TRUE(r);
  const GenerationTask base_task = r->all_tasks[0];
  const ojson base_settings = r->settings;
  const auto client = make_client();
  struct Case {
    std::string name;
    ojson settings;
    ojson task;
    std::string message;
  };
  // The print transfer row lists two different paths because a task with fewer would be refused
  // for its references and never reach transfer_prompt.
  const std::vector<Case> cases = {
      {"table runner", {}, {{"runner_design", true}}, testing::hook_refusal("generate_entry_bytes")},
      {"print transfer", {{"print_transfer", true}}, {{"refs", {(input / "杯子.png").string(), (tmp / "印花.png").string()}}},
       testing::hook_refusal("transfer_prompt")},
      {"transfer stage", {}, {{"pipeline_stage", "front"}}, testing::hook_refusal("stage_prompt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r->settings = base_settings;
    merge(r->settings, c.settings);
    r->all_tasks[0] = base_task;
    merge(r->all_tasks[0], c.task);
    // failure_of hands back the exception, so the loop can compare its text and go on to the next
    // row with the same run.
    const std::exception_ptr failure = failure_of([&] { run_one(*r, 0, *client); });
    EXPECT_EQ(failure_text(failure), c.message);
  }
  EXPECT_EQ(fake.post_count(), 0u);
  EXPECT_TRUE(disk_completed(*r).empty());
}

// The prompt of each kind of task, and the input check line that says what it
// was built from.
TEST_F(TaskInputsTest, PromptAndInputCheckLine) {
  const fs::path a = picture("杯子.png");
  // Outside the input folder, so the batch has one task.
  const fs::path b = tmp / "侧面.png";
  write_file(b, kestrune::testing::png_of(kestrune::testing::photo(40, 40)));
  const auto r = start();
  ASSERT_TRUE(r);
  const GenerationTask base_task = r->all_tasks[0];
  const ojson base_settings = r->settings;
  const auto client = make_client();
  const std::string rule = "通用生成规范：严格以用户提示词和参考图为准。\n保持产品真实。";
  // Also merged into the print transfer and custom name rows. Their prompts are compared in full,
  // which shows that the common rule and the product size stay out of them.
  const ojson custom_entry{{"custom_img2img_entry", true},
                           {"custom_prompt_common_rule", rule},
                           {"builtin_product_size", " 30x20x10cm "},
                           {"ref_mode", "多参考图"}};
  const ojson two = ojson::array({a.string(), b.string()});

  struct Case {
    std::string name;
    ojson settings;
    ojson task;
    bool reference_mode;
    std::function<void(const std::string& prompt)> check;
    std::string line;  // "" when no line is written
  };
  const std::string plain_line =
      "任务输入核对：上传图片 1 张 [杯子.png]；额外垫图：无；自定义通用规范：未加载；提示词来源：管理端/用户提示词＋可见生成参数。";
  // Each row has its own resume_key because all rows share one run and the check line is written
  // once per key. A repeated key would leave its second row without a line.
  const std::vector<Case> cases = {
      {"plain task", {}, {{"resume_key", "k-plain"}}, false,
       [](const std::string& p) { EXPECT_TRUE(text::starts_with(p, "主图")) << p; }, plain_line},
      {"custom entrance with two references", custom_entry, {{"resume_key", "k-custom"}, {"refs", two}}, false,
       [&](const std::string& p) {
         EXPECT_NE(p.find("通用生成规范：严格以用户提示词和参考图为准。"), std::string::npos) << p;
         EXPECT_NE(p.find("30x20x10cm"), std::string::npos) << p;
         // Splitting gives one part more than the label occurs: two parts mean once, one part
         // means not at all.
         EXPECT_LE(text::split(p, "产品实物尺寸：").size(), 2u) << "the size once at most: " << p;
       },
       "任务输入核对：上传图片 2 张 [杯子.png、侧面.png]；额外垫图：无；自定义通用规范：已加载；提示词来源："
       "管理端/用户提示词＋通用规范＋可见生成参数。"},
      {"custom entrance, pure single edit", {{"custom_img2img_entry", true}, {"custom_prompt_common_rule", rule}},
       {{"resume_key", "k-single"}}, false,
       [](const std::string& p) { EXPECT_EQ(p.find("通用生成规范"), std::string::npos) << p; },
       "任务输入核对：上传图片 1 张 [杯子.png]；额外垫图：无；自定义通用规范：未加载；提示词来源：管理端/用户提示词＋可见生成参数。"},
      {"reference mode with two references", {{"ref_mode", "多参考图"}}, {{"resume_key", "k-ref"}, {"refs", two}}, true,
       nullptr,
       "任务输入核对：上传图片 2 张 [杯子.png、侧面.png]；额外垫图：有（功能明确要求）；自定义通用规范：未加载；提示词来源："
       "管理端/用户提示词＋可见生成参数。"},
      {"print transfer", custom_entry, {{"resume_key", "k-print"}, {"refs", two}}, false,
       [](const std::string& p) { EXPECT_EQ(p, "【转印】主图"); }, ""},
      {"transfer stage", {}, {{"resume_key", "k-stage"}, {"pipeline_stage", "back"}}, false,
       [](const std::string& p) { EXPECT_EQ(p, "【back】1024x1024"); }, ""},
      {"custom name", custom_entry, {{"resume_key", "k-name"}, {"custom_name", true}, {"refs", two}}, false,
       [](const std::string& p) { EXPECT_EQ(p, "主图"); }, ""},
      {"custom name with extraction", {{"size", "1024x576"}},
       {{"resume_key", "k-extract"}, {"custom_name", true}, {"custom_extract_name", true}}, false,
       [](const std::string& p) {
         // The sentence carries 1024x576 from the row's own size setting. With extraction the
         // photo's proportions do not decide the canvas, as they would for a plain custom name.
         EXPECT_EQ(p, "主图\n输出画布尺寸：1024x576像素，严格按此宽高比例生成完整平面印花，禁止沿用商品照片的画幅比例。");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r->settings = base_settings;
    merge(r->settings, c.settings);
    // custom_entry is shared between rows, so the switch is added here. The row is found by its
    // name; renaming it in the table alone would leave print transfer off.
    if (c.name == "print transfer") r->settings["print_transfer"] = true;
    r->all_tasks[0] = base_task;
    merge(r->all_tasks[0], c.task);
    // Set on the run itself, since it is a field of BatchRun and not a key of the settings.
    // Assigning it in every row also clears it after the one row that uses it.
    r->reference_mode = c.reference_mode;
    const size_t lines = task_host->run_log().size();

    const TaskInputs inputs = prepare_task_inputs(*r, 0, *client);
    // The reference mode row passes nullptr and is judged by its check line alone; calling an
    // empty std::function would throw.
    if (c.check) c.check(inputs.prompt);
    const auto log = task_host->run_log();
    // Holds for every row, including those with an empty `line`: for these the number of lines is
    // checked but not the text.
    ASSERT_EQ(log.size(), lines + 1) << "one check line per task";
    if (!c.line.empty()) {
      EXPECT_EQ(log.back(), c.line);
    }

    // Once per task key and run.
    prepare_task_inputs(*r, 0, *client);
    EXPECT_EQ(task_host->run_log().size(), lines + 1);
  }
  EXPECT_EQ(fake.post_count(), 0u);
}

// Two-stage transfer: the later stage waits for its front stage and sends the
// front's saved output first.
class FrontStage : public TaskInputsTest {
 public:
  // Switches the two-stage transfer on and turns each prepared task into a front and a back. The
  // back's pipeline_parent repeats the front's pipeline_id, "p-" plus the base name, so 衣服.png
  // gives p-衣服. The tests use the same id to look up the event that releases the back stage.
  FrontStage() {
    write_file(reference / "背面.png", kestrune::testing::png_of(kestrune::testing::photo(40, 40)));
    settings["transfer_pipeline"] = true;
    settings["reference_dir"] = reference.string();
    // Captures `this`, so back_reference is read when the tasks are expanded and not when the
    // fixture is built.
    seams.expand_tasks = [this](const std::vector<GenerationTask>& tasks, const std::string&) {
      std::vector<GenerationTask> out;
      for (const auto& t : tasks) {
        GenerationTask front = t;
        front["pipeline_id"] = "p-" + t["base_name"].get<std::string>();
        front["pipeline_stage"] = "front";
        GenerationTask back = t;
        back["pipeline_parent"] = front["pipeline_id"];
        back["pipeline_stage"] = "back";
        back["pipeline_reference"] = back_reference ? (reference / "背面.png").string() : std::string();
        // The back stage starts without references, because the front's output does not exist yet.
        // prepare_task_inputs fills them in once the front is saved.
        back["refs"] = ojson::array();
        back["prompt_index"] = 2;
        // The tests rely on this order: for two photos the fronts are tasks 0 and 2, and their
        // backs 1 and 3.
        out.push_back(std::move(front));
        out.push_back(std::move(back));
      }
      return out;
    };
  }
  // Whether a back stage gets a picture of its own besides the front's output. It takes effect at
  // the next start(), so set it before that call.
  bool back_reference = true;
};

TEST_F(FrontStage, TheLaterStageSendsTheSavedFrontOutputFirst) {
  for (bool with_reference : {true, false}) {
    SCOPED_TRACE(with_reference ? "with its own reference" : "front result alone");
    back_reference = with_reference;
    picture(with_reference ? "衣服.png" : "裤子.png");
    const auto r = start();
    ASSERT_TRUE(r);
    // Each pair is added front first, so the last two tasks belong together. In the second round
    // the pair of the first photo may stand before them.
    const size_t front = r->all_tasks.size() - 2, back = r->all_tasks.size() - 1;
    const auto client = make_client();
    const std::string front_name = run_one(*r, front, *client);
    // The back stage waits for this event. Everything here runs on one thread, so it has to be set
    // before prepare_task_inputs is called, or nothing would be left to end the wait.
    r->pipeline_events.at(r->all_tasks[front]["pipeline_id"].get<std::string>())->set();

    const TaskInputs inputs = prepare_task_inputs(*r, back, *client);

    std::vector<std::string> expected{front_name};
    if (with_reference) expected.push_back("背面.png");
    EXPECT_EQ(names_of(inputs.refs), expected);
    EXPECT_EQ(inputs.prompt, "【back】1024x1024");
    // The references found are written back into the task as well as returned, so the task itself
    // names what was sent.
    EXPECT_EQ(r->all_tasks[back]["refs"].size(), expected.size());
  }
}

TEST_F(FrontStage, AMissingOrUnsavedFrontStageEndsTheTaskUnsent) {
  picture("衣服.png");
  // This file exists, so the row that points the front's record at it is refused for where the
  // file lies and not because it is missing.
  write_file(tmp / "别处.png", "elsewhere");
  const auto r = start();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->all_tasks.size(), 2u);
  const auto client = make_client();
  const GenerationTask back = r->all_tasks[1];
  const std::string front_key = r->all_tasks[0]["resume_key"];
  auto& event = *r->pipeline_events.at("p-衣服");
  EXPECT_FALSE(event.is_set()) << "the front stage runs in this run";

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  // The order of the rows matters, because the run is shared and only the back task is restored.
  // The first row needs the event still unset, or the stage would not wait at all. Its stop stays
  // in force afterwards, and the later rows still expect their own messages: with the front's
  // event set or its id unknown, there is no wait for the stop to end.
  const std::vector<Case> cases = {
      {"the run stops while the stage waits", [&] { r->stop_event->set(); }, "流程已停止"},
      {"the front stage ended without a file",
       [&] {
         event.set();
       },
       "正面转印未保存，本项未提交；请先完成正面任务"},
      {"the front record leads out of the output folder",
       [&] {
         // The completion records are changed under the run's resume lock. It is released when
         // this function returns, before run_one is called.
         auto held = r->hold_resume_lock();
         r->resume_data->set_completion(front_key, ojson{{"output_path", (tmp / "别处.png").string()}});
       },
       "正面转印未保存，本项未提交；请先完成正面任务"},
      {"no front stage carries the id", [&] { r->all_tasks[1]["pipeline_parent"] = "p-无"; },
       "缺少正面任务快照，请重新建立任务"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes changes to the back task, such as the parent id that the last row replaces.
    r->all_tasks[1] = back;
    c.arrange();
    const std::exception_ptr failure = failure_of([&] { run_one(*r, 1, *client); });
    EXPECT_EQ(testing::type_of(failure), "DependencyUnavailable");
    EXPECT_EQ(failure_text(failure), c.message);
  }
  EXPECT_EQ(fake.post_count(), 0u);
}

TEST_F(FrontStage, FrontStagesAlreadyDoneOrNotRunNowReleaseTheirLaterStagesAtOnce) {
  picture("衣服.png");
  picture("裤子.png");
  const auto r = start();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->all_tasks.size(), 4u);
  // The first front stage is complete from an earlier run; the second is not
  // submitted by this run.
  r->valid_completed_keys.insert(r->all_tasks[0]["resume_key"].get<std::string>());
  // Only the two back stages are submitted. Their fronts, tasks 0 and 2, will not run, so nothing
  // would set the events later and both must be set from the start.
  r->tasks = {1, 3};
  link_pipeline_stages(*r);
  EXPECT_EQ(r->pipeline_parents.size(), 2u);
  for (const auto& [id, event] : r->pipeline_events) EXPECT_TRUE(event->is_set()) << id;
  // The opposite state: all four tasks are submitted and none is complete. Linking again must
  // leave both events unset, even though the first call had set them, or the backs would start
  // before their fronts were saved.
  r->tasks = {0, 1, 2, 3};
  r->valid_completed_keys.clear();
  link_pipeline_stages(*r);
  for (const auto& [id, event] : r->pipeline_events) EXPECT_FALSE(event->is_set()) << id;
}

}  // namespace
}  // namespace kestrune::batch
