// "开始生成" as one decision: the checks by entrance kind with the state each
// refusal leaves, the prompt jobs, and the order of the prompt rewrites.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "catalog/task_styles.h"
#include "core/error.h"
#include "platform/platform_error.h"
#include "support/test_support.h"
#include "workspace/task_page/task_launch_rules.h"

namespace kestrune::workspace {
namespace {

namespace fs = std::filesystem;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// Thrown by the prompt fake and expected again as the first line of the shortage refusal, so both
// ends share one constant.
const std::string SHORTAGE = "当前选择生成 3 条，但只填写了 1 条有效提示词。";

// A page on an ordinary entrance with four styles (index 0 the custom
// style), valid folders, and neighbours the test can change.
struct Launcher {
  // Tests edit s and n in place and then call run(); both are read only at that moment, so edits
  // made after construction count.
  LaunchSnapshot s;
  LaunchNeighbours n;
  // The number of prompts per style matters, since each prompt becomes one job: style 0 gives one,
  // style 1 three, style 2 two, style 3 one. Cases pick style 3 when they need exactly one job and
  // style 2 when they need two.
  std::map<long long, std::vector<std::string>> prompts = {
      {0, {"自定义提示词"}}, {1, {"甲1", "甲2", "甲3"}}, {2, {"乙1", "乙2"}}, {3, {"丙1"}}};
  // A style without an entry reads as an empty string through operator[], which stands for "no
  // fixed reference picture".
  std::map<long long, std::string> references;
  std::set<long long> runners;
  std::set<long long> short_styles;  // raise the shortage sentence
  // Matched by exact text. The input folder is set to " /in " below, so a launch only gets past
  // the folder check if the text is trimmed before is_folder is asked.
  std::set<std::string> folders = {"/in", "/refs", "/out"};
  // "/in" is left out here on purpose: it is a folder that exists but offers no pictures, which
  // one of the reference cases relies on.
  std::set<std::string> folders_with_pictures = {"/refs"};
  std::string orders_failure;        // read_orders fails with it when set
  std::string references_failure;    // references fails with it when set
  // Only the prompt, order and reference-folder fakes write here. An empty list therefore proves
  // that none of those three was asked, but says nothing about folder checks or the Desktop
  // lookup.
  std::vector<std::string> calls;    // neighbours asked, in order

  // The closures capture this, so a Launcher has to stay where it was built. A copy would carry
  // closures that still read the maps and failure texts of the original; the tests always use a
  // local object directly.
  Launcher() {
    s.entrance_title = "普通入口";
    s.category_key = "pattern_remix";
    s.current_playbook_name = "玩法";
    s.styles = {{"自定义", std::nullopt, "自定义通用规则"},
                {"风格甲", std::nullopt, "甲的提示"},
                {"风格乙", std::nullopt, "乙的提示"},
                {"风格丙", std::nullopt, "丙的提示"}};
    s.style_select_mode = "单选";
    // With single selection this index alone decides the styles, so an untouched Launcher yields
    // the three jobs of style 1.
    s.task_style = 1;
    s.input_dir = " /in ";
    s.output_dir = "/out";
    s.storage_mode = "总文件夹";
    s.ref_mode = "多参考图";
    s.max_refs = "5";
    s.runner_text_mode = "自动生成";

    n.is_runner_design = [this](long long i) { return runners.count(i) > 0; };
    n.runner_text_prompt = [](long long i) { return "文字层" + std::to_string(i); };
    // The call is recorded before either failure can be thrown, so a refused style still shows up
    // in calls. The second field of the result is true only for index 0, which is how the custom
    // style is told apart from the others.
    n.prompts_for_task_style = [this](long long i, std::string_view key) {
      calls.push_back("prompts " + std::to_string(i) + " " + std::string(key));
      if (short_styles.count(i)) throw Error(SHORTAGE);
      if (i < 0 || i >= static_cast<long long>(s.styles.size())) throw Error("风格序号超出列表。");
      return catalog::TaskStylePrompts{s.styles[static_cast<size_t>(i)], i == 0, prompts[i]};
    };
    // The custom style gets no reference even if a test put one under index 0.
    n.task_style_reference = [this](long long i, std::string_view, bool custom) {
      return custom ? std::string() : references[i];
    };
    // Success is simply not throwing; the fake hands no rows back. The references fake below works
    // the same way.
    n.read_orders = [this](const std::string& path) {
      calls.push_back("orders " + path);
      if (!orders_failure.empty()) throw Error(orders_failure);
    };
    n.desktop_folder = [] { return std::string("/home/u/Desktop"); };
    n.references = [this](const std::string& folder) {
      calls.push_back("references " + folder);
      if (!references_failure.empty()) throw Error(references_failure);
    };
    // The framework name is written into the result so that a test can see both that the
    // preparation ran and which name it was given.
    n.prepare_builtin_entry_prompt = [](const std::string& prompt, const std::string& framework) {
      return "[一键:" + framework + "]" + prompt;
    };
    n.is_folder = [this](const std::string& p) { return folders.count(p) > 0; };
    n.has_reference_pictures = [this](const std::string& p) { return folders_with_pictures.count(p) > 0; };
  }

  LaunchDecision run() { return decide_launch(s, n); }
};

// Keeps job order, so comparisons against it also check the order in which styles and prompts were
// laid out.
std::vector<std::string> prompts_of(const LaunchDecision& d) {
  std::vector<std::string> out;
  for (const PromptJob& job : d.jobs) out.push_back(job.prompt);
  return out;
}

TEST(TaskLaunchRules, OrdinaryLaunchWritesTheWholeRun) {
  Launcher l;
  l.s.style_select_mode = "多选";
  // Deliberately not ascending: jobs must follow the order of selection, so the two prompts of
  // style 2 come before the three of style 1.
  l.s.selected_style_indices = {2, 1};
  const LaunchDecision d = l.run();
  // The streamed text is evaluated only when the assertion fails, which is when a refusal exists
  // to be dereferenced.
  ASSERT_TRUE(d.starts()) << d.refusal->title;
  EXPECT_EQ(prompts_of(d), (std::vector<std::string>{"乙1", "乙2", "甲1", "甲2", "甲3"}));
  EXPECT_EQ(d.jobs[0], (PromptJob{"乙1", 2, "风格乙", "", false, false, ""}));

  const LaunchWrites& w = d.writes;
  // The fields of the writes are optional, and the two kinds of check differ. EXPECT_FALSE on a
  // field means it was not written at all and the old value stays; EXPECT_EQ(field, false) or ""
  // means that value was written, which an empty optional would fail.
  EXPECT_FALSE(w.output_dir);
  EXPECT_EQ(w.custom_extract_name_active, false);
  EXPECT_EQ(w.custom_name_batch_active, false);
  EXPECT_EQ(w.custom_name_document, "");
  EXPECT_EQ(w.transfer_pipeline_active, false);
  EXPECT_EQ(w.last_task_view, "img2img_task");
  EXPECT_EQ(w.active_prompt_rule_entry, "普通入口");
  EXPECT_EQ(w.active_entry_category_key, "pattern_remix");
  EXPECT_EQ(w.work_mode, "图生图");
  EXPECT_EQ(w.custom_img2img_entry_active, false);
  EXPECT_EQ(w.custom_prompt_common_rule, "");
  EXPECT_EQ(w.root_images_only, true);
  EXPECT_EQ(w.optional_reference_enabled, false);
  EXPECT_EQ(w.reference_dir, "");
  EXPECT_FALSE(w.builtin_generation_mode);
  EXPECT_EQ(w.tertiary_style_reference_path, "");
  EXPECT_EQ(w.prompt_source_mode, "手动10条提示词");
  ASSERT_TRUE(w.tertiary_jobs);
  EXPECT_EQ(w.tertiary_jobs->jobs, d.jobs);
  EXPECT_TRUE(w.tertiary_jobs->multi_style_selection_active);
  EXPECT_EQ(w.ref_mode, "多参考图");
  // The snapshot holds the count as the text "5"; the decision writes a number.
  EXPECT_EQ(w.max_refs, 5);
  EXPECT_EQ(w.prompt_mode, "每组跑全部提示词");
  // Two prompts from style 2 plus three from style 1.
  EXPECT_EQ(w.prompt_count, 5);
  EXPECT_EQ(w.prompt_values, prompts_of(d));
  EXPECT_EQ(w.prompt_text, "乙1\n乙2\n甲1\n甲2\n甲3");
  EXPECT_EQ(w.task_status, "正在生成，请等待。");

  const ojson record = prompt_job_json(d.jobs[0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // The vectors are compared in order, so a key that moves fails this as surely as one that is
  // renamed.
  EXPECT_EQ(keys, (std::vector<std::string>{"prompt", "style_index", "style_name", "style_reference", "custom",
                                            "runner_design", "runner_text_prompt"}));
  EXPECT_EQ(prompt_jobs_json(d.jobs).size(), 5u);
}

// The entrance kinds: what each checks and writes, and what a refusal leaves.
TEST(TaskLaunchRules, EntranceKinds) {
  // Each case changes a fresh Launcher through set_up. A refusal of nullopt means the launch must
  // start, and check may be null when the refusal alone says enough.
  struct Case {
    std::string name;
    std::function<void(Launcher&)> set_up;
    std::optional<LaunchRefusal> refusal;
    std::function<void(const LaunchDecision&, const Launcher&)> check;
  };
  const std::vector<Case> cases = {
      {"table-runner style with an empty hand-typed text",
       [](Launcher& l) {
         // Two separate inputs describe a runner style: the neighbour's answer for an index,
         // driven by runners, and the snapshot's flag for the current selection. Cases that run a
         // runner style alone set both.
         l.runners = {1};
         l.s.selected_runner_design = true;
         l.s.runner_text_mode = "手动输入";
         // A plain space followed by the full-width space U+3000. Both must count as blank,
         // otherwise this text would pass as filled in.
         l.s.hot_element_text = " \u3000";
       },
       LaunchRefusal{"缺少文字", "手动输入模式请填写“增加文字”。"},
       [](const LaunchDecision& d, const Launcher&) { EXPECT_EQ(d.writes, LaunchWrites{}); }},
      {"table-runner style: its jobs carry the runner fields and no reference, no forced text",
       [](Launcher& l) {
         // The text mode stays at its automatic default, so the hand-typed check does not apply.
         // Redraw and a text are set as well, yet the first job's prompt must remain exactly "甲1",
         // and the picture registered for style 1 must not reach the job.
         l.runners = {1};
         l.s.selected_runner_design = true;
         l.s.hot_element_redraw = true;
         l.s.hot_element_text = "HELLO";
         l.references[1] = "/pics/甲.png";
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         ASSERT_EQ(d.jobs.size(), 3u);
         EXPECT_EQ(d.jobs[0], (PromptJob{"甲1", 1, "风格甲", "", false, true, "文字层1"}));
         EXPECT_EQ(d.writes.prompt_source_mode, "手动10条提示词");
       }},
      {"table-runner style mixed with an ordinary one",
       [](Launcher& l) {
         l.runners = {1};
         l.s.style_select_mode = "多选";
         l.s.selected_style_indices = {1, 2};
       },
       LaunchRefusal{"入口选择冲突", "桌旗独立流程与普通入口请分别运行。"},
       [](const LaunchDecision& d, const Launcher& l) {
         // Together these place the refusal: the transfer flag has already been written as false,
         // while the prompts have not been asked for and the work mode is still unset.
         EXPECT_TRUE(d.jobs.empty());
         EXPECT_TRUE(l.calls.empty()) << "refused before any prompt is built";
         EXPECT_EQ(d.writes.transfer_pipeline_active, false);
         EXPECT_FALSE(d.writes.work_mode);
       }},
      {"custom style beside a built-in one",
       [](Launcher& l) {
         // Index 0 is the custom style, and one built-in style next to it is enough to refuse.
         l.s.style_select_mode = "多选";
         l.s.selected_style_indices = {0, 3};
       },
       LaunchRefusal{"入口选择冲突", "自定义入口不能和内置入口同时多选，请单独运行自定义入口。"}, nullptr},
      {"custom style alone",
       [](Launcher& l) { l.s.task_style = 0; },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         // The rule text is the third field of style 0 in the snapshot. The ordinary launch above
         // writes an empty rule and false here, so a later ordinary run does not inherit the
         // custom state.
         EXPECT_EQ(d.writes.custom_img2img_entry_active, true);
         EXPECT_EQ(d.writes.custom_prompt_common_rule, "自定义通用规则");
         EXPECT_EQ(d.writes.tertiary_jobs->multi_style_selection_active, false);
       }},
      {"custom-name batch: the order document refuses (public wording) and the output folder stays",
       [](Launcher& l) {
         l.s.custom_name_batch = true;
         // The spaces must be gone before the reader is asked: the recorded call is exactly
         // "orders /docs/orders.xlsx". That being the only call also shows that the document is
         // read before any prompts are fetched.
         l.s.custom_name_document = "  /docs/orders.xlsx ";
         l.orders_failure = "定制文档没有数据行。";
       },
       LaunchRefusal{"定制文档", "定制文档没有数据行。"},
       [](const LaunchDecision& d, const Launcher& l) {
         EXPECT_EQ(l.calls, std::vector<std::string>{"orders /docs/orders.xlsx"});
         EXPECT_EQ(d.writes, LaunchWrites{});
       }},
      {"custom-name batch in a home where no folder takes the batch: refused with the reason",
       [](Launcher& l) {
         l.s.custom_name_batch = true;
         l.s.custom_name_document = "/docs/o.csv";
         // The return type is spelled out because a body that only throws would otherwise be
         // deduced as void, and the lambda could not be stored in a function returning a string.
         l.n.desktop_folder = []() -> std::string {
           throw platform::PlatformError("无法找到系统桌面目录：/gone/Desktop、/gone/桌面、/gone 都不存在或不能写入，结果无处保存。");
         };
       },
       LaunchRefusal{"桌面文件夹", "无法找到系统桌面目录：/gone/Desktop、/gone/桌面、/gone 都不存在或不能写入，结果无处保存。"},
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_FALSE(d.writes.output_dir);
         EXPECT_FALSE(d.writes.custom_name_batch_active) << "refused before the custom-name state";
       }},
      {"custom-name batch with no folder storage: refused, the chosen output folder put back",
       [](Launcher& l) {
         l.s.custom_name_batch = true;
         l.s.custom_name_document = " /docs/o.csv ";
         // The input folder is blank as well, which would bring its own refusal. Getting the
         // storage refusal instead fixes the order of the two checks.
         l.s.storage_mode = "无文件夹";
         l.s.input_dir = "";
       },
       LaunchRefusal{"存储位置", "定制换名请选择总文件夹或单独文件夹。"},
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_FALSE(d.writes.output_dir);
         EXPECT_FALSE(d.writes.custom_name_batch_active) << "refused before the custom-name state";
       }},
      {"custom-name batch with two prompt jobs: refused last, output folder put back",
       [](Launcher& l) {
         l.s.custom_name_batch = true;
         l.s.custom_name_document = "/docs/o.csv";
         // Style 2 has two prompts and so gives two jobs, one more than a custom-name record may
         // use.
         l.s.task_style = 2;
       },
       LaunchRefusal{"定制任务", "请选择一个子入口；每条定制记录只生成一次。"},
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_FALSE(d.writes.output_dir);
         // This late refusal leaves the entrance state and the prompt source written. Only the job
         // list, prompt texts and status line are held back until nothing can refuse any more.
         EXPECT_EQ(d.writes.custom_name_batch_active, true);
         EXPECT_EQ(d.writes.custom_name_document, "/docs/o.csv");
         EXPECT_EQ(d.writes.work_mode, "图生图");
         EXPECT_EQ(d.writes.prompt_source_mode, "手动10条提示词");
         EXPECT_FALSE(d.writes.tertiary_jobs) << "jobs change only after the last refusal";
         EXPECT_FALSE(d.writes.prompt_text);
         EXPECT_FALSE(d.writes.task_status);
       }},
      {"custom-name batch with one job: Desktop output, single reference, no references",
       [](Launcher& l) {
         l.s.custom_name_batch = true;
         l.s.custom_name_document = "/docs/o.csv";
         // Style 3 supplies the single job the batch demands. The reference folder and the style's
         // fixed picture are both set so that the check can show the batch dropping them.
         l.s.task_style = 3;
         l.s.category_key = "custom_img2img";
         l.s.optional_reference = true;
         l.s.task_reference_dir = "/refs";
         l.references[3] = "/pics/丙.png";
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         // The snapshot's own output folder is "/out", but the batch writes the Desktop path over
         // it for the run.
         EXPECT_EQ(d.writes.output_dir, "/home/u/Desktop");
         EXPECT_EQ(d.writes.ref_mode, "单参考图");
         EXPECT_EQ(d.writes.max_refs, 1);
         EXPECT_EQ(d.writes.optional_reference_enabled, false);
         EXPECT_EQ(d.writes.tertiary_style_reference_path, "");
         EXPECT_EQ(d.writes.reference_dir, "");
         EXPECT_EQ(d.writes.custom_img2img_entry_active, false);
         // Style 3 has one job with a fixed picture, so the source mode was switched before the
         // batch cleared the picture path. The mode is not switched back, and the two fields
         // differ here as a result.
         EXPECT_EQ(d.writes.prompt_source_mode, "参考图出图") << "left from the fixed reference step";
       }},
      {"extract-name batch may run without an input folder",
       [](Launcher& l) {
         l.s.custom_name_batch = l.s.extract_name_batch = true;
         // A single space stands for "nothing chosen"; only that blank state is excused for
         // extraction. The next case shows that a text which is filled in must still name a
         // folder.
         l.s.input_dir = " ";
         l.s.task_style = 3;
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) { EXPECT_EQ(d.writes.custom_extract_name_active, true); }},
      {"extract-name batch with an input text that names no folder",
       [](Launcher& l) {
         l.s.custom_name_batch = l.s.extract_name_batch = true;
         l.s.input_dir = "/nowhere";
       },
       LaunchRefusal{"缺少图片文件夹", "请先选择有效的图片文件夹。"},
       [](const LaunchDecision& d, const Launcher&) {
         // The extraction flag is already written when the input folder is checked, whereas the
         // output folder is still reported as unwritten.
         EXPECT_EQ(d.writes.custom_extract_name_active, true);
         EXPECT_FALSE(d.writes.output_dir);
       }},
      {"input text that names a file", [](Launcher& l) { l.s.input_dir = "/in/a.png"; },
       LaunchRefusal{"缺少图片文件夹", "请先选择有效的图片文件夹。"},
       [](const LaunchDecision& d, const Launcher&) { EXPECT_EQ(d.writes.custom_name_batch_active, false); }},
      {"no output folder", [](Launcher& l) { l.s.output_dir = " "; },
       LaunchRefusal{"缺少保存文件夹", "请先选择保存图片文件夹。"}, nullptr},
      {"no output folder with no folder storage", [](Launcher& l) {
         // Without folder storage nothing has to be saved to a folder, so the same blank output
         // path that was refused in the case before is accepted.
         l.s.output_dir = "";
         l.s.storage_mode = "无文件夹";
       },
       std::nullopt, nullptr},
      {"garment transfer: the reference folder refuses",
       [](Launcher& l) {
         l.s.transfer = true;
         // The folder reaches the neighbour trimmed, and the single recorded call shows that the
         // reference folder is checked before any prompts are fetched.
         l.s.task_reference_dir = " /refs ";
         l.references_failure = "请选择参考图文件夹";
       },
       LaunchRefusal{"流程参考图", "请选择参考图文件夹"},
       [](const LaunchDecision& d, const Launcher& l) {
         EXPECT_EQ(l.calls, std::vector<std::string>{"references /refs"});
         EXPECT_EQ(d.writes.transfer_pipeline_active, true);
         EXPECT_FALSE(d.writes.ref_mode);
       }},
      {"garment transfer with a usable folder: no role rule, references cleared",
       [](Launcher& l) {
         l.s.transfer = true;
         // The optional reference and a fixed picture for style 1 are switched on so that the
         // check can prove both are ignored: no job carries the picture and no prompt gets the
         // role rule.
         l.s.optional_reference = true;
         l.s.task_reference_dir = "/refs";
         l.references[1] = "/pics/甲.png";
         l.s.parameter_scope = "transfer_detail";
         l.s.transfer_model_gender = "女";
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         // The snapshot asks for several references with a limit of 5; a transfer overrides both.
         EXPECT_EQ(d.writes.ref_mode, "单参考图");
         EXPECT_EQ(d.writes.max_refs, 1);
         EXPECT_EQ(d.writes.reference_dir, "/refs");
         EXPECT_EQ(d.writes.optional_reference_enabled, false);
         EXPECT_EQ(d.writes.prompt_source_mode, "手动10条提示词");
         EXPECT_EQ(d.writes.custom_img2img_entry_active, false);
         for (const PromptJob& job : d.jobs) {
           EXPECT_EQ(job.style_reference, "");
           EXPECT_EQ(job.prompt.find("参考图使用规则"), std::string::npos);
           // The gender sentence has to appear in each of the three jobs, not only in the first.
           EXPECT_NE(job.prompt.find("模特性别：女。"), std::string::npos);
         }
       }},
      {"reference render without a reference folder", [](Launcher& l) { l.s.category_key = "reference_render"; },
       LaunchRefusal{"缺少参考图", "请选择参考图文件夹，可放多张底图。"}, nullptr},
      {"reference render never takes a fixed style reference",
       [](Launcher& l) {
         l.s.category_key = "reference_render";
         l.s.optional_reference = true;
         l.s.task_reference_dir = "/refs";
         // One job with a fixed picture is the combination that elsewhere switches the source to
         // "参考图出图". Here the source must stay manual and the chosen folder must win over the
         // picture's own folder.
         l.s.task_style = 3;
         l.references[3] = "/pics/丙.png";
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_EQ(d.writes.prompt_source_mode, "手动10条提示词");
         EXPECT_EQ(d.writes.ref_mode, "单参考图");
         EXPECT_EQ(d.writes.max_refs, 1);
         EXPECT_EQ(d.writes.reference_dir, "/refs");
         EXPECT_EQ(d.writes.optional_reference_enabled, true);
         EXPECT_EQ(d.writes.active_entry_category_key, "reference_render");
       }},
      {"detail page: built-in preparation of the non-custom jobs",
       [](Launcher& l) {
         l.s.category_key = "detail_page";
         l.s.task_style = 2;
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_EQ(d.writes.builtin_generation_mode, "标准商品模式");
         // Two different names go out: the playbook name as the style and the chosen style's name
         // as the framework. The framework is also what the preparation receives, giving
         // "[一键:风格乙]乙1".
         EXPECT_EQ(d.writes.builtin_style, "玩法");
         EXPECT_EQ(d.writes.builtin_framework, "风格乙");
         EXPECT_EQ(prompts_of(d), (std::vector<std::string>{"[一键:风格乙]乙1", "[一键:风格乙]乙2"}));
       }},
      {"detail page, custom style: no preparation",
       [](Launcher& l) {
         l.s.category_key = "detail_page";
         l.s.task_style = 0;
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         // The prompt comes through without the "[一键:" mark, although the framework field is still
         // written with the custom style's name.
         EXPECT_EQ(prompts_of(d), std::vector<std::string>{"自定义提示词"});
         EXPECT_EQ(d.writes.builtin_framework, "自定义");
       }},
      {"smart mockup without product name",
       [](Launcher& l) {
         l.s.category_key = "smart_mockup";
         // A size without a name is refused; the next case is the reverse, a name with only a
         // blank width, and blank does not count as a size.
         l.s.product_length = "10";
       },
       LaunchRefusal{"缺少产品信息", "POD产品一键套图必须填写产品名字；长、宽、高至少填写一项后才能开始生成。"},
       nullptr},
      {"smart mockup without any size",
       [](Launcher& l) {
         l.s.category_key = "smart_mockup";
         l.s.product_name = "杯子";
         l.s.product_width = " ";
       },
       LaunchRefusal{"缺少产品信息", "POD产品一键套图必须填写产品名字；长、宽、高至少填写一项后才能开始生成。"},
       nullptr},
      {"smart mockup with name and one size",
       [](Launcher& l) {
         l.s.category_key = "smart_mockup";
         l.s.product_name = "杯子";
         // Any one size is enough, and here it is the height, so the check cannot be looking at
         // length or width alone.
         l.s.product_height = "9";
         l.s.task_style = 3;
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_EQ(d.writes.builtin_generation_mode, "印花图模式");
         EXPECT_EQ(prompts_of(d), std::vector<std::string>{"[一键:风格丙]丙1"});
       }},
      {"pet outfit: placeholders replaced or the requirement appended",
       [](Launcher& l) {
         l.s.category_key = "pet_outfit";
         l.s.pet_outfit_requirement = " 红色 ";
         // Three forms in one run. The double braces must be matched as a whole: replacing the
         // single form first would turn "{{换装要求}}" into "{红色}". The third prompt has no
         // placeholder, so the requirement is appended as a paragraph of its own. The surrounding
         // spaces of " 红色 " are trimmed in all three.
         l.prompts[1] = {"穿{{换装要求}}的衣服", "戴{换装要求}帽", "无占位"};
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_EQ(prompts_of(d),
                   (std::vector<std::string>{"穿红色的衣服", "戴红色帽", "无占位\n\n本次换装要求：红色。"}));
       }},
      {"pet outfit with an empty requirement changes nothing",
       [](Launcher& l) {
         l.s.category_key = "pet_outfit";
         l.prompts[1] = {"穿{{换装要求}}的衣服"};
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         // With no requirement the placeholder stays in the prompt as written; it is not replaced
         // by an empty text, and no paragraph is appended.
         EXPECT_EQ(prompts_of(d), std::vector<std::string>{"穿{{换装要求}}的衣服"});
       }},
      {"hot-element redraw gets the forced text",
       [](Launcher& l) {
         l.s.hot_element_redraw = true;
         // Only the outer spaces go. The inner space and the percent sign must reach the quoted
         // text unchanged, because the prompt demands a literal copy.
         l.s.hot_element_text = " Sale 50% ";
         l.s.task_style = 3;
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_EQ(prompts_of(d)[0],
                   "丙1\n\n文字强制要求：最终成图中必须清晰、准确、完整地显示文字“Sale 50%”。必须逐字保留用户输入的"
                   "内容、大小写、数字、标点和顺序，不得改写、翻译、漏字、错字、重复字符、镜像或生成乱码；文字需要自"
                   "然融入整体图案构图，并保持清晰可读。");
       }},
      {"optional reference folder that does not exist",
       [](Launcher& l) {
         l.s.category_key = "custom_img2img";
         l.s.optional_reference = true;
         l.s.task_reference_dir = "/gone";
       },
       LaunchRefusal{"参考图文件夹不存在", "请选择有效的参考图文件夹，或清空该项后按无参考图生成。"},
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_EQ(d.writes.work_mode, "图生图") << "the entrance state stays";
         // Unset rather than false: the refusal comes before the reference fields are decided, so
         // their old values remain.
         EXPECT_FALSE(d.writes.optional_reference_enabled);
       }},
      {"optional reference folder without pictures",
       [](Launcher& l) {
         l.s.category_key = "custom_img2img";
         l.s.optional_reference = true;
         // "/in" passes the folder check but is missing from folders_with_pictures, so this
         // reaches the second of the two reference refusals.
         l.s.task_reference_dir = "/in";
       },
       LaunchRefusal{"缺少参考图", "参考图文件夹内没有可用图片；请放入图片，或清空该项后按无参考图生成。"}, nullptr},
      {"optional reference folder left empty: no rule, reference folder cleared",
       [](Launcher& l) {
         l.s.category_key = "custom_img2img";
         l.s.optional_reference = true;
         l.s.task_style = 3;
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_EQ(prompts_of(d), std::vector<std::string>{"丙1"});
         // Written as an empty text, not left alone, so a folder remembered from an earlier run
         // cannot leak into this one.
         EXPECT_EQ(d.writes.reference_dir, "");
         EXPECT_EQ(d.writes.optional_reference_enabled, false);
       }},
      {"one job with a fixed reference: reference-image source",
       [](Launcher& l) {
         l.s.task_style = 3;
         l.references[3] = "/pics/styles/丙.png";
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_EQ(d.writes.prompt_source_mode, "参考图出图");
         EXPECT_EQ(d.writes.tertiary_style_reference_path, "/pics/styles/丙.png");
         // The reference folder is derived from the picture: it is the directory that holds the
         // file.
         EXPECT_EQ(d.writes.reference_dir, "/pics/styles");
         EXPECT_EQ(d.writes.optional_reference_enabled, false);
       }},
      {"two jobs with a fixed reference: manual source, each job keeps its reference",
       [](Launcher& l) {
         l.s.task_style = 2;
         l.references[2] = "/pics/乙.png";
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_EQ(d.writes.prompt_source_mode, "手动10条提示词");
         // One page-wide picture path only makes sense for a single job. With two, the path is
         // written empty and each job carries its own picture.
         EXPECT_EQ(d.writes.tertiary_style_reference_path, "");
         for (const PromptJob& job : d.jobs) EXPECT_EQ(job.style_reference, "/pics/乙.png");
       }},
      {"a style with too few prompts",
       [](Launcher& l) {
         l.s.style_select_mode = "多选";
         l.s.selected_style_indices = {1, 2};
         // Style 1 can deliver its prompts and style 2 cannot; a single short style refuses the
         // whole launch instead of running the rest.
         l.short_styles = {2};
       },
       LaunchRefusal{"提示词数量不足", SHORTAGE + "\n请补充提示词或调小“提示词数量”。"},
       [](const LaunchDecision& d, const Launcher&) { EXPECT_FALSE(d.writes.work_mode); }},
      {"no prompts at all",
       [](Launcher& l) {
         l.s.task_style = 0;
         l.prompts[0] = {};
       },
       LaunchRefusal{"缺少提示词", "自定义模式需要填写提示词。"}, nullptr},
      {"multiple selection wholly outside the list falls back to the single selection",
       [](Launcher& l) {
         l.s.style_select_mode = "多选";
         // The list has indices 0 to 3, so 4 tests the first position past the end and -1 the one
         // before the start. If any of them were passed on, the prompt fake would throw.
         l.s.selected_style_indices = {7, -1, 4};
         l.s.task_style = 3;
       },
       std::nullopt,
       [](const LaunchDecision& d, const Launcher&) {
         EXPECT_EQ(d.indices, std::vector<long long>{3});
         // The mode control still says multiple, but the flag follows what was really used.
         EXPECT_EQ(d.writes.tertiary_jobs->multi_style_selection_active, false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launcher l;
    c.set_up(l);
    const LaunchDecision d = l.run();
    if (c.refusal) {
      // ASSERT returns from the whole test, which protects the dereference below but also means
      // that the remaining cases do not run after a failure here.
      ASSERT_TRUE(d.refusal);
      EXPECT_EQ(*d.refusal, *c.refusal);
      EXPECT_FALSE(d.writes.task_status) << "a refusal leaves the status line";
    } else {
      ASSERT_FALSE(d.refusal) << d.refusal->title << " / " << d.refusal->text;
      EXPECT_EQ(d.writes.task_status, "正在生成，请等待。");
    }
    // An empty std::function tests as false; calling one would throw std::bad_function_call.
    if (c.check) c.check(d, l);
  }
}

TEST(TaskLaunchRules, NeighbourFailuresAreShownInPublicWording) {
  Launcher l;
  l.s.custom_name_batch = true;
  l.orders_failure = "无法打开 https://files.example.com/a?token=abc 文档";
  const LaunchDecision orders = l.run();
  ASSERT_TRUE(orders.refusal);
  EXPECT_EQ(orders.refusal->title, "定制文档");
  // The address is cut out and one of the two spaces around it goes too, so the sentence reads on
  // with a single gap.
  EXPECT_EQ(orders.refusal->text, "无法打开 文档");

  Launcher t;
  t.s.transfer = true;
  t.references_failure = "参考图文件夹缺少可用正面图片：见 http://10.0.0.7/refs";
  const LaunchDecision transfer = t.run();
  ASSERT_TRUE(transfer.refusal);
  EXPECT_EQ(transfer.refusal->title, "流程参考图");
  // Only the absence of the host is checked, leaving the exact wording of the rest open.
  EXPECT_EQ(transfer.refusal->text.find("10.0.0.7"), std::string::npos) << transfer.refusal->text;
}

TEST(TaskLaunchRules, ReferenceCount) {
  struct Case {
    std::string mode, count;
    std::string written_mode;
    long long written_count;
  };
  // In the multiple mode the count is held between 2 and 9: "12" becomes 9 and "1" becomes 2. A
  // fraction is cut, "4.7" to 4, and a text that is not a number, or none at all, gives 3. The
  // mode is trimmed before it is compared, and each other mode here ends as the single mode with a
  // count of 1.
  const std::vector<Case> cases = {
      {"多参考图", "12", "多参考图", 9}, {"多参考图", "1", "多参考图", 2},   {"多参考图", "5", "多参考图", 5},
      {"多参考图", "x", "多参考图", 3}, {"多参考图", "4.7", "多参考图", 4}, {" 多参考图 ", "", "多参考图", 3},
      {"单参考图", "7", "单参考图", 1}, {"", "7", "单参考图", 1},          {"其他", "7", "单参考图", 1},
  };
  for (const Case& c : cases) {
    Launcher l;
    l.s.ref_mode = c.mode;
    l.s.max_refs = c.count;
    const LaunchDecision d = l.run();
    ASSERT_TRUE(d.starts());
    EXPECT_EQ(d.writes.ref_mode, c.written_mode) << c.mode << "/" << c.count;
    EXPECT_EQ(d.writes.max_refs, c.written_count) << c.mode << "/" << c.count;
  }
}

TEST(TaskLaunchRules, OrderOfThePromptRewritesForOneJob) {
  Launcher l;
  l.s.category_key = "detail_page";
  l.s.optional_reference = true;  // a detail page whose catalogue offers a reference folder
  l.s.task_reference_dir = "/refs";
  l.s.hot_element_redraw = true;
  l.s.hot_element_text = "字";
  l.s.parameter_scope = "vt_detail";
  l.s.vt_background_scene = "海边";
  l.s.vt_model_gender = "男";
  l.s.task_style = 3;
  // The placeholder acts as a marker for timing: raw in what the preparation sees, replaced by
  // "海边" in the final prompt.
  l.prompts[3] = {"原文 {背景场景}"};
  std::vector<std::string> seen;
  // Replaces the default fake to capture what the preparation is handed, which the finished job no
  // longer shows because the parameters are filled in afterwards.
  l.n.prepare_builtin_entry_prompt = [&](const std::string& prompt, const std::string& framework) {
    seen.push_back(prompt);
    return "【" + framework + "】" + prompt;
  };
  const LaunchDecision d = l.run();
  ASSERT_TRUE(d.starts());
  ASSERT_EQ(seen.size(), 1u);
  // The preparation sees the role rule in front and the forced text behind.
  EXPECT_EQ(seen[0].rfind("参考图使用规则：", 0), 0u);
  EXPECT_NE(seen[0].find("原文 {背景场景}\n\n文字强制要求："), std::string::npos);
  // The entrance parameters come last, over everything before.
  const std::string& prompt = d.jobs[0].prompt;
  // rfind with position 0 can only match at the very start, so this is a prefix test: the
  // preparation's mark stands in front of the role rule.
  EXPECT_EQ(prompt.rfind("【风格丙】参考图使用规则：", 0), 0u) << prompt;
  EXPECT_NE(prompt.find("原文 海边\n\n文字强制要求："), std::string::npos) << prompt;
  const size_t block = prompt.find("【本次用户指定生成参数】");
  ASSERT_NE(block, std::string::npos);
  // The forced text ends with "保持清晰可读。", so the parameter block must begin after it.
  EXPECT_GT(block, prompt.find("保持清晰可读。"));
  EXPECT_NE(prompt.find("背景场景：海边。\n模特性别：男。"), std::string::npos);
  EXPECT_EQ(d.writes.prompt_text, prompt);
  EXPECT_EQ(d.writes.optional_reference_enabled, true);
  EXPECT_EQ(d.writes.reference_dir, "/refs");
}

TEST(TaskLaunchRules, RealFoldersAndPictures) {
  TempDir dir;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "gifs");
  fs::create_directories(dir / "caps");
  fs::create_directories(dir / "deep" / "sub");
  // The files are empty, so whether one counts as a picture can only depend on its name. A .gif
  // does not count, while .JPG in capitals does.
  write_file(dir / "gifs" / "a.gif", "");
  write_file(dir / "caps" / "A.JPG", "");
  write_file(dir / "deep" / "sub" / "b.png", "");
  write_file(dir / "in" / "file.png", "");
  struct Case {
    std::string input, reference;
    std::optional<std::string> refusal_title;
  };
  const std::vector<Case> cases = {
      {"in", "caps", std::nullopt},
      {"in", "gifs", "缺少参考图"},
      {"in", "deep", "缺少参考图"},  // subfolders are not searched
      {"in", "in/file.png", "参考图文件夹不存在"},
      {"in/file.png", "caps", "缺少图片文件夹"},
  };
  for (const Case& c : cases) {
    Launcher l;
    // Clearing both functions makes the decision look at the real disk; the other tests in this
    // file keep the fakes.
    l.n.is_folder = nullptr;
    l.n.has_reference_pictures = nullptr;
    l.s.category_key = "custom_img2img";
    l.s.optional_reference = true;
    l.s.input_dir = (dir / c.input).string();
    l.s.task_reference_dir = (dir / c.reference).string();
    const LaunchDecision d = l.run();
    // Only the title is compared, as it is enough to tell which of the three folder checks
    // refused.
    EXPECT_EQ(d.refusal ? std::optional<std::string>(d.refusal->title) : std::nullopt, c.refusal_title)
        << c.input << " " << c.reference;
  }
}

}  // namespace
}  // namespace kestrune::workspace

namespace kestrune::workspace {
namespace {

TEST(TaskLaunchRules, SnapshotOfPageAndWindowOverTheCatalogue) {
  TempDir tmp;
  catalog::CatalogTables tables = catalog::builtin_catalog_tables();
  // Has to happen before the view is built, because the view holds its own copy of the tables and
  // would not see a later change.
  tables.catalog_transfer_category_ids.insert("background_replace");
  const catalog::CatalogView view{std::make_shared<const catalog::CatalogTables>(tables), tmp / "entry_catalog.json",
                                  catalog::catalog_paths(tmp / "app", tmp / "user"), nullptr};
  ui::MemoryVariableStore vars;
  vars.set("task_style_var", "2");
  vars.set("input_dir_var", " /in ");
  vars.set("max_refs_var", "4");
  vars.set("task_style_select_mode_var", "多选");
  vars.set("task_reference_dir_var", "/refs");
  vars.set("vt_model_gender_var", " 女 ");
  catalog::TaskPageState state = read_task_page_state(vars, {2, 1, "服装详情图"}, {});
  // The page state above selects entrance 2 by position. This stops the test early if the table
  // order changes, before the expectations below fail for a confusing reason.
  ASSERT_EQ(tables.img2img_methods[2].id, "detail_page");

  const LaunchSnapshot s = read_launch_snapshot(vars, state, view, {3, 1});
  EXPECT_EQ(s.entrance_title, "AI一键生成详情图");
  EXPECT_EQ(s.category_key, "detail_page");
  EXPECT_EQ(s.current_playbook_name, "服装详情图");
  EXPECT_FALSE(s.custom_name_batch || s.extract_name_batch || s.transfer || s.optional_reference ||
               s.hot_element_redraw || s.selected_runner_design);
  EXPECT_EQ(s.styles, catalog::task_style_definitions(state, tables));
  // The store holds the text "2"; the snapshot turns the style index into a number, while the
  // reference count stays text and is parsed by the launch decision.
  EXPECT_EQ(s.task_style, 2);
  EXPECT_EQ(s.selected_style_indices, (std::vector<long long>{3, 1}));
  EXPECT_EQ(s.style_select_mode, "多选");
  EXPECT_EQ(s.input_dir, " /in ") << "texts stay as the controls hold them";
  EXPECT_EQ(s.max_refs, "4");
  EXPECT_EQ(s.vt_model_gender, " 女 ");

  // A transfer entrance by the catalogue's workflow table gets the transfer scope.
  const auto row = std::find_if(tables.img2img_methods.begin(), tables.img2img_methods.end(),
                                [](const catalog::EntranceRow& r) { return r.id == "background_replace"; });
  // Without a matching row the subtraction below would give an index one past the table.
  ASSERT_NE(row, tables.img2img_methods.end());
  state.current_img2img_category = row - tables.img2img_methods.begin();
  state.current_playbook_name = "纯色背景";
  const LaunchSnapshot transfer = read_launch_snapshot(vars, state, view, {});
  // The category is a transfer entrance solely because its id was added to the table copy above;
  // the control values are the same as for the first snapshot.
  EXPECT_TRUE(transfer.transfer);
  EXPECT_EQ(transfer.parameter_scope, "transfer_detail");

  // The entrance table ends before the index: the catalogue's own refusal.
  state.current_img2img_category = 999;
  EXPECT_THROW(read_launch_snapshot(vars, state, view, {}), Error);
}

}  // namespace
}  // namespace kestrune::workspace
