// "开始生成" on the task page under Xvfb: the page and the main window's
// variables read, a refusal shown through the window's dialogs with what it
// leaves written, and a complete launch's writes (variables, prompt box,
// entrance state) in place before the host's Start, which keeps the settings
// it would collect.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/default_catalog.h"
#include "support/test_support.h"
#include "tools/custom_name/order_document.h"
#include "tools/custom_name/name_template.h"
#include "tools/workflows/transfer_references.h"
#include "ui/variables.h"
#include "workspace/task_page/task_launch.h"
#include "workspace/task_page/task_launch_rules.h"
#include "workspace/task_page/task_page.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/workspace_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The stand-in main window with its variables in Tcl, a prompt box, the
// entrance state it is handed, and a Start that keeps what collecting the
// settings would read at that moment.
class LaunchHost : public testing::StandInWindow {
 public:
  // The variable store is built on the interpreter of the base window, which exists before this
  // member is initialised. The three neighbours are the tools' own functions, so a refusal about
  // an order document carries the reader's real text.
  LaunchHost() : tk_vars(tk()) {
    // The lambda drops whatever the reader returns, so a document that cannot be read reaches the
    // launch only as an exception.
    neighbours.read_orders = [](const std::string& path) { tools::custom_name_batch::read_orders(path); };
    neighbours.validate_template = tools::custom_name_batch::validate_template;
    neighbours.references = [](const std::string& folder) { tools::transfer_pipeline::references(folder); };
  }
  ui::VariableStore& variables() override { return tk_vars; }
  // Keeps a copy of every hand-over, so a test can count them and see how far a refused launch
  // came.
  void apply_task_launch_state(const workspace::LaunchWrites& writes) override {
    applied.push_back(writes);
    // The prompt is filed under the work mode the variable holds at this moment, so the launch has
    // to write the mode first. The complete launch begins in 文生图 and its prompts are expected
    // under 图生图; a late mode write would file them under the old key.
    if (writes.prompt_text) buffers[tk_vars.get(workspace_names::WORK_MODE_VAR)] = *writes.prompt_text;
  }
  // Puts a visible tag before the prompt: framework "X" and prompt "Y" give "[一键:X]Y".
  std::string builtin_entry_prompt(const std::string& prompt, const std::string& framework) override {
    return "[一键:" + framework + "]" + prompt;
  }
  // The event carries the variable's value at the time of the call, so a refresh that ran before
  // the launch wrote the new prompt source would show up with the old one.
  void update_prompt_source_ui() override { events.push_back("prompt source " + tk_vars.get("prompt_source_mode_var")); }
  void update_text_prompt_summary() override { events.push_back("summary"); }
  // Takes the settings at the moment of the call, so a write made after Start would be missing
  // from the snapshot. It needs an earlier apply_task_launch_state whose optionals are filled,
  // because it dereferences them without a check.
  void start_task_generation() override {
    events.push_back("start");
    ojson s = ojson::object();
    for (const char* var : {"work_mode_var", "output_dir_var", "reference_dir_var", "prompt_source_mode_var",
                            "ref_mode_var", "max_refs_var", "prompt_mode_var", "text_prompt_count_var",
                            "builtin_prompt_count_var"})
      s[var] = tk_vars.get(var);
    // The last hand-over is the one read, as a run started now would see it.
    const workspace::LaunchWrites& w = applied.back();
    s["tertiary_prompt_jobs"] = workspace::prompt_jobs_json(w.tertiary_jobs->jobs);
    s["multi_style_selection"] = w.tertiary_jobs->multi_style_selection_active;
    s["entry_category_key"] = *w.active_entry_category_key;
    s["prompt_rule_entry"] = *w.active_prompt_rule_entry;
    s["custom_img2img_entry"] = *w.custom_img2img_entry_active;
    s["custom_prompt_common_rule"] = *w.custom_prompt_common_rule;
    s["optional_reference_enabled"] = *w.optional_reference_enabled;
    s["user_prompts"] = *w.prompt_values;
    // A Tk text widget always ends in a newline of its own; "end-1c" leaves that one out, so the
    // text compares equal to what was inserted.
    s["main_text_prompts"] = tk().eval({".main_prompt", "get", "1.0", "end-1c"});
    s["mode_prompts"] = buffers;
    started.push_back(s);
  }

  ui::TkVariableStore tk_vars;
  // One entry per hand-over, in call order; a refused launch leaves its entry here as well.
  std::vector<workspace::LaunchWrites> applied;
  // Prompt text by work mode, written in apply_task_launch_state and copied into the Start
  // snapshot.
  ojson buffers = ojson::object();
  // One snapshot per Start, so an empty list means that no run began.
  std::vector<ojson> started;
};

// Builds the whole workspace around a LaunchHost and gives it valid folders, so a test changes
// only the input it is about.
class TaskLaunchTest : public testing::WorkspaceFixture {
 protected:
  // The order matters: the prompt box and the extra entrance must be in place before
  // VisualWorkspace is built on the window, and the variables are set after the page has settled,
  // so that building it cannot overwrite them.
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    auto host = std::make_unique<LaunchHost>();
    // The plain pointer is taken before the move, since afterwards the window is reachable only
    // through its base type.
    host_ = host.get();
    window_ = std::move(host);
    eval({"text", ".main_prompt"});
    eval({".main_prompt", "insert", "1.0", "旧提示词"});
    // The box is registered under the name the workspace looks widgets up by; its Tk path alone
    // would not connect it to the launch.
    window_->widgets[std::string(workspace_names::TEXT_PROMPT_TEXT)] = ".main_prompt";
    add_custom_name_entrance();
    ws_ = std::make_unique<VisualWorkspace>(*window_, 0);
    ws_->finish();
    page_ = &ws_->task_page();
    settle_all();

    // The name mixes Chinese text, a space and square brackets. Tcl splits words at spaces and
    // runs bracketed text as a command, so a path pasted unquoted into a script would break here.
    in_ = window_->tmp / "图片 [in]";
    out_ = window_->tmp / "out";
    refs_ = window_->tmp / "参考";
    fs::create_directories(in_);
    fs::create_directories(out_);
    fs::create_directories(refs_);
    // One byte under an upper-case extension: the complete launch accepts this folder, so the
    // reference check goes by the file name, whatever its case, and does not decode the picture.
    std::ofstream(refs_ / "底图.PNG") << "x";
    set("input_dir_var", in_.string());
    set("output_dir_var", out_.string());
    set("storage_mode_var", "总文件夹");
    set("ref_mode_var", "多参考图");
    set("max_refs_var", "12");
    set("work_mode_var", "文生图");
    set(workspace::TASK_STATUS_VAR, "旧状态");
  }
  void TearDown() override {
    // The workspace was built on a reference to the window, so it has to go before the base
    // fixture tears the window down.
    ws_.reset();
    testing::WorkspaceFixture::TearDown();
  }

  // A catalogue copy with one more entrance, a custom-name batch.
  void add_custom_name_entrance() {
    ojson doc = catalog::build_default_entry_catalog();
    // Copying a whole built-in category gives the new entrance playbooks and styles that are known
    // to load; only the id, the name and the workflow differ.
    ojson entrance = doc["categories"][0];
    entrance["id"] = "name_cards";
    entrance["name"] = "定制改名卡";
    entrance["workflow"] = "custom_name_batch";
    doc["categories"].push_back(entrance);
    doc["version"] = 500;
    fs::create_directories(window_->paths.persistent_catalog_file.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the reload below reads it.
    std::ofstream(window_->paths.persistent_catalog_file) << doc.dump();
    window_->catalogue->reload_entry_catalog_if_changed(true);
  }
  // Finds the row by id, so the tests do not depend on the catalogue's order. An unknown id fails
  // the test but still returns row 0, because ADD_FAILURE does not leave the function.
  size_t entrance(std::string_view id) {
    const auto& rows = window_->catalogue->tables()->img2img_methods;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id == id) return i;
    ADD_FAILURE() << "no entrance " << id;
    return 0;
  }
  // The custom playbook of entrance `id` with the custom style and `rows`.
  void open_custom(std::string_view id, const std::vector<std::string>& rows) {
    const size_t index = entrance(id);
    ws_->open_img2img_playbook(index, 0, window_->catalogue->tables()->img2img_methods[index].title);
    settle_all();
    // The page's folders, as the seller fills them on it: an entrance whose
    // folders serve another purpose does not take the window's own.
    set("input_dir_var", in_.string());
    set("output_dir_var", out_.string());
    set(workspace::TASK_STYLE_VAR, "0");
    // Rows beyond the page's boxes are dropped and boxes beyond the given rows keep their text,
    // while the count variable is set to the number of rows asked for. Callers should therefore
    // not pass more rows than the page has.
    const auto& boxes = page_->task_prompt_texts();
    for (size_t i = 0; i < rows.size() && i < boxes.size(); ++i) {
      // The box is emptied first, since an insert at 1.0 would otherwise stand in front of text it
      // already holds.
      eval({boxes[i], "delete", "1.0", "end"});
      eval({boxes[i], "insert", "1.0", rows[i]});
    }
    set(workspace::TASK_PROMPT_COUNT_VAR, std::to_string(rows.size()));
  }
  void set(std::string_view name, const std::string& value) { host_->tk_vars.set(name, value); }
  std::string get(std::string_view name) { return host_->tk_vars.get(name); }
  // Sends a real click to the button's widget, so the binding is tested along with the launch,
  // then lets the pending events finish before the caller looks at the results.
  void press_start() {
    eval({"event", "generate", page_->button("task_start_btn").path(), "<Button-1>"});
    settle();
  }

  // Not owned: it points into the window the fixture holds and is valid only as long as that
  // window lives.
  LaunchHost* host_ = nullptr;
  std::unique_ptr<VisualWorkspace> ws_;
  workspace::TaskPage* page_ = nullptr;
  fs::path in_, out_, refs_;
};

TEST_F(TaskLaunchTest, ThePageKeepsTheVariablesTheLaunchReads) {
  for (std::string_view name : {workspace::CUSTOM_NAME_DOCUMENT_VAR, workspace::TASK_REFERENCE_DIR_VAR})
    EXPECT_TRUE(host_->tk_vars.exists(name)) << name;
  EXPECT_EQ(get("task_style_select_mode_var"), "单选");
}

TEST_F(TaskLaunchTest, ACompleteLaunchWritesTheRunThenStartsIt) {
  open_custom("custom_img2img", {"第一条", "第二条"});
  set(workspace::TASK_REFERENCE_DIR_VAR, " " + refs_.string() + " ");
  // Events logged while the page was opened are thrown away, so the exact list below holds the
  // launch's calls alone.
  host_->events.clear();
  press_start();

  EXPECT_TRUE(window_->dialog_log.calls.empty());
  ASSERT_EQ(host_->started.size(), 1u);
  // The dependent controls follow the new prompt source, then the prompt
  // box, its summary, and Start last.
  EXPECT_EQ(host_->events, (std::vector<std::string>{"prompt source 手动10条提示词", "summary", "start"}));
  // The text put before each prompt when a reference picture is sent. It is spelled out here in
  // full, so a change of wording in the launch fails the test.
  const std::string rule =
      "参考图使用规则：第1张图片是用户选择的固定参考图，第2张及后续图片是本次必须处理的目标原图。"
      "严格按用户提示词使用参考图，不得用第1张图的主体替代目标原图，也不得忽略目标原图。\n\n";
  const ojson& s = host_->started[0];
  EXPECT_EQ(s["work_mode_var"], "图生图");
  EXPECT_EQ(s["output_dir_var"], out_.string());
  // The variable was set with a blank on either side; the bare path shows that the launch trims
  // it.
  EXPECT_EQ(s["reference_dir_var"], refs_.string());
  EXPECT_EQ(s["prompt_source_mode_var"], "手动10条提示词");
  EXPECT_EQ(s["ref_mode_var"], "多参考图");
  // SetUp asked for 12 references, and the multi-reference mode stops at 9.
  EXPECT_EQ(s["max_refs_var"], "9");
  EXPECT_EQ(s["prompt_mode_var"], "每组跑全部提示词");
  EXPECT_EQ(s["text_prompt_count_var"], "2");
  EXPECT_EQ(s["builtin_prompt_count_var"], "2");
  EXPECT_EQ(s["entry_category_key"], "custom_img2img");
  EXPECT_EQ(s["prompt_rule_entry"], "自定义图生图");
  EXPECT_EQ(s["custom_img2img_entry"], true);
  EXPECT_EQ(s["optional_reference_enabled"], true);
  EXPECT_EQ(s["multi_style_selection"], false);
  const std::string first = rule + "第一条", second = rule + "第二条";
  ASSERT_EQ(s["tertiary_prompt_jobs"].size(), 2u);
  const ojson& job = s["tertiary_prompt_jobs"][1];
  // Comparing the dumps checks the order of the keys as well as their values. The style name is
  // taken from the job itself, so its position is checked here but not its text.
  EXPECT_EQ(job.dump(), ojson({{"prompt", second},
                               {"style_index", 0},
                               {"style_name", job["style_name"]},
                               {"style_reference", ""},
                               {"custom", true},
                               {"runner_design", false},
                               {"runner_text_prompt", ""}})
                            .dump());
  EXPECT_EQ(s["user_prompts"], ojson::array({first, second}));
  // The box gets the prompts with their rule text, joined by a single newline, and the buffer of
  // the new mode must hold the same string.
  EXPECT_EQ(s["main_text_prompts"], first + "\n" + second);
  EXPECT_EQ(s["mode_prompts"]["图生图"], first + "\n" + second);
  EXPECT_EQ(get(workspace::TASK_STATUS_VAR), "正在生成，请等待。");
  EXPECT_EQ(ws_->last_task_view(), "img2img_task");
}

// Style 3 is chosen before style 1 and the jobs come out as 3, 1, so they are not sorted by index.
// Two jobs also show that style 0, where a page starts, does not stay in the selection.
TEST_F(TaskLaunchTest, TheStyleCardsMultipleSelectionGivesTheJobsInSelectionOrder) {
  const size_t index = entrance("pattern_remix");
  ws_->open_img2img_playbook(index, 1, "铁艺画裂变");
  settle_all();
  set("task_style_select_mode_var", "多选");
  // The test changes the variable itself, so the handler that a click on the control would run has
  // to be called by hand before styles are chosen.
  page_->change_task_style_select_mode();
  page_->select_task_style(3);
  page_->select_task_style(1);
  press_start();
  // The message is streamed only when the check fails, and then the list has a first entry to
  // read.
  ASSERT_TRUE(window_->dialog_log.calls.empty()) << window_->dialog_log.calls[0].message;
  ASSERT_EQ(host_->started.size(), 1u);
  const ojson& jobs = host_->started[0]["tertiary_prompt_jobs"];
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["style_index"], 3);
  EXPECT_EQ(jobs[1]["style_index"], 1);
  EXPECT_EQ(host_->started[0]["multi_style_selection"], true);
  EXPECT_EQ(host_->started[0]["text_prompt_count_var"], "2");
}

TEST_F(TaskLaunchTest, AReadableOrderDocumentLetsACustomNameRunStart) {
  // The row's placeholder names a column of the order document written below, so the template
  // check has something valid to pass.
  open_custom("name_cards", {"把名字改成{{文字内容}}"});
  set(workspace::TASK_REFERENCE_DIR_VAR, "");
  // The smallest document that is accepted: the three required columns and one order.
  kestrune::testing::write_file(window_->tmp / "订单.csv", "SKU货号,文字内容,定制ID\nA1,Anna,7\n");
  set(workspace::CUSTOM_NAME_DOCUMENT_VAR, " " + (window_->tmp / "订单.csv").string() + " ");
  press_start();
  ASSERT_TRUE(window_->dialog_log.calls.empty()) << window_->dialog_log.calls[0].message;
  EXPECT_EQ(host_->started.size(), 1u);
}

// Each case spoils one input of an otherwise valid page and expects one warning and no run. The
// cases share a window, so the loop puts back what an earlier case may have changed.
TEST_F(TaskLaunchTest, ARefusalWarnsAndLeavesWhatItsEarlierStepsWrote) {
  struct Case {
    const char* name;
    std::string entrance;
    // Runs after the common state is restored and just before the click, so its change is the last
    // one the launch sees.
    std::function<void()> arrange;
    std::string title, text;
    std::string work_mode_after;  // "图生图" once the entrance state was written
  };
  const Case cases[] = {
      {"no input folder", "custom_img2img", [&] { set("input_dir_var", (window_->tmp / "缺").string()); },
       "缺少图片文件夹", "请先选择有效的图片文件夹。", "文生图"},
      {"a reference folder that does not exist", "custom_img2img",
       [&] { set(workspace::TASK_REFERENCE_DIR_VAR, (window_->tmp / "无").string()); }, "参考图文件夹不存在",
       "请选择有效的参考图文件夹，或清空该项后按无参考图生成。", "图生图"},
      {"a reference folder without pictures", "custom_img2img",
       [&] { set(workspace::TASK_REFERENCE_DIR_VAR, in_.string()); }, "缺少参考图",
       "参考图文件夹内没有可用图片；请放入图片，或清空该项后按无参考图生成。", "图生图"},
      {"no prompt filled", "custom_img2img", [&] { eval({page_->task_prompt_texts()[0], "delete", "1.0", "end"}); },
       "提示词数量不足", "当前选择生成 1 条，但只填写了 0 条有效提示词。\n请补充提示词或调小“提示词数量”。", "文生图"},
      // The order document is read before the Desktop replaces the output
      // folder: the user's folder stays.
      {"an order document that cannot be read", "name_cards",
       [&] {
         // Neither line holds the three required column names, so the reader refuses the file; the
         // file itself exists and can be opened.
         kestrune::testing::write_file(window_->tmp / "订单.csv", "标题\n货号,文字\n");
         set(workspace::CUSTOM_NAME_DOCUMENT_VAR, (window_->tmp / "订单.csv").string());
       },
       "定制文档", "文档必须包含 SKU货号、文字内容、定制ID 三列。", "文生图"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_custom(c.entrance, {"只有一条"});
    set(workspace::TASK_REFERENCE_DIR_VAR, "");
    set("input_dir_var", in_.string());
    set("work_mode_var", "文生图");
    set(workspace::TASK_STATUS_VAR, "旧状态");
    eval({".main_prompt", "delete", "1.0", "end"});
    eval({".main_prompt", "insert", "1.0", "旧提示词"});
    window_->dialog_log.calls.clear();
    host_->applied.clear();
    host_->events.clear();
    c.arrange();
    // Read after the page is open and the case arranged, because the value at this point is not
    // assumed to be the one from SetUp. Only a change made by the launch would then show.
    const std::string refs_before = get("max_refs_var");
    press_start();

    // A failed ASSERT leaves the whole test, so the later cases do not run; without it the reads
    // of calls[0] could go past an empty list.
    ASSERT_EQ(window_->dialog_log.calls.size(), 1u);
    EXPECT_EQ(window_->dialog_log.calls[0].kind, "warning");
    EXPECT_EQ(window_->dialog_log.calls[0].title, c.title);
    EXPECT_EQ(window_->dialog_log.calls[0].message, c.text);
    EXPECT_TRUE(host_->started.empty());
    EXPECT_TRUE(host_->events.empty());  // no prompt source, summary or Start
    // This tells an early refusal from a late one: a missing input folder stops before the
    // entrance state is written and leaves 文生图, while a bad reference folder is found afterwards
    // and leaves 图生图.
    EXPECT_EQ(get("work_mode_var"), c.work_mode_after);
    EXPECT_EQ(get("output_dir_var"), out_.string());
    EXPECT_EQ(get(workspace::TASK_STATUS_VAR), "旧状态");
    EXPECT_EQ(eval({".main_prompt", "get", "1.0", "end-1c"}), "旧提示词");
    EXPECT_EQ(get("max_refs_var"), refs_before);  // the reference count is set after the last check
    // The entrance flags of the early steps were handed over; the jobs and
    // the prompt list were not.
    ASSERT_EQ(host_->applied.size(), 1u);
    // An empty optional means the launch never came to that write, which differs from a written
    // false. The custom-name case below relies on this: it expects no value, where the other
    // entrances expect false.
    const workspace::LaunchWrites& w = host_->applied[0];
    EXPECT_FALSE(w.tertiary_jobs);
    EXPECT_FALSE(w.prompt_values);
    EXPECT_FALSE(w.prompt_text);
    // The order document is the first check of a custom-name batch.
    EXPECT_EQ(w.custom_name_batch_active,
              c.entrance == "name_cards" ? std::nullopt : std::optional<bool>(false));
  }
}

}  // namespace
}  // namespace kestrune
