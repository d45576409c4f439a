// The task page rules applied through the variable store and the dialogs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "catalog/runner_playbook.h"
#include "core/error.h"
#include "support/test_support.h"
#include "tools/custom_name/name_template.h"
#include "tools/table_runner_text.h"
#include "workspace/task_page/task_rules_appliers.h"

namespace kestrune::workspace {
namespace {

namespace fs = std::filesystem;
using catalog::CatalogTables;
using catalog::PromptSaveResult;
using kestrune::testing::read_file;
using kestrune::testing::TempDir;
using kestrune::testing::with_permissions_binding;
using kestrune::testing::write_file;

// Fractions are cut towards zero, so "3.9" gives 3 and "-2.5" gives -2, and "1e2" counts as 100.
// The whole text has to be a number: "5a" gives nothing instead of 5, and a blank gives nothing
// instead of 0. Spaces and tabs around the number are skipped, but an ideographic space is not.
TEST(TkInteger, ReadsWhatTheIntegerVariableReads) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"3", 3},     {" 7\t", 7}, {"+2", 2},          {"-1", -1},          {"3.9", 3},        {"-2.5", -2},
      {"1e2", 100}, {"", {}},    {"  ", {}},         {"abc", {}},         {"5a", {}},        {"nan", {}},
      {"inf", {}},  {"+-1", {}}, {"--1", {}},        {"++1", {}},         {"1 2", {}},       {"\u3000" "1", {}},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(tk_integer(text), value) << '"' << text << '"';
}

// The page's state without widgets: variables in memory, dialogs that record their calls, and a
// temporary folder. Members are initialised in the order they are declared, so tmp and tables have
// to stay above view, which is built from both.
struct Page {
  // Reachable by the user a read-only test runs its save as.
  TempDir tmp{TempDir::ForOtherUsers{}};
  ui::MemoryVariableStore vars;
  ui::RecordingDialogs dialogs;
  CatalogTables tables = catalog::builtin_catalog_tables();
  // The view gets a copy of the tables made at this point. A test that later changes p.tables
  // reaches the functions that are handed p.tables, but not those that work through p.view.
  catalog::CatalogView view{std::make_shared<const CatalogTables>(tables), tmp / "entry_catalog.json",
                            catalog::catalog_paths(tmp / "app", tmp / "user"), nullptr};
  // custom_img2img, its custom playbook.
  TaskSelection selection{5, 0, "自定义图生图"};

  // The custom style and a count of 1 are the starting point. The hint variable is left out on
  // purpose of these settings, since the summary test starts from its absence.
  Page() {
    vars.set(TASK_STYLE_VAR, "0");
    vars.set(TASK_PROMPT_COUNT_VAR, "1");
    vars.set(BUILTIN_PROMPT_KIND_VAR, "轮播图提示词");
  }
  // The variables are read anew at each call, so a state taken earlier does not see a later set.
  // The rows are passed in, because there are no text boxes to read.
  catalog::TaskPageState state(std::vector<std::string> rows = {}) const {
    return read_task_page_state(vars, selection, std::move(rows));
  }
  fs::path store() const { return view.paths.saved_prompts_file; }
};

TEST(TaskRulesAppliers, ReadsThePageFromItsVariables) {
  Page p;
  // The fixture selects its entrance by position. This checks that position 5 still is the custom
  // one, so a reordered table fails here and not in some unrelated comparison.
  ASSERT_EQ(p.tables.img2img_methods[5].id, "custom_img2img");
  p.vars.set(TASK_STYLE_VAR, "x");
  p.vars.set(TASK_PROMPT_COUNT_VAR, " 4 ");
  p.vars.set(BUILTIN_PROMPT_KIND_VAR, "Amazon A+ 提示词");
  const catalog::TaskPageState state = p.state({"甲", " "});
  EXPECT_EQ(state.current_img2img_category, 5);
  EXPECT_EQ(state.current_playbook_index, 0);
  EXPECT_EQ(state.current_playbook_name, "自定义图生图");
  // "x" is no integer, so the style is empty and not 0, which would have meant the custom style. "
  // 4 " passes under the same reading rule.
  EXPECT_EQ(state.task_style, std::nullopt);
  EXPECT_EQ(state.prompt_count, 4);
  EXPECT_EQ(state.builtin_prompt_kind, "Amazon A+ 提示词");
  // The rows arrive untrimmed, the blank one included. Trimming is left to the readers that work
  // on the state.
  EXPECT_EQ(state.prompt_rows, (std::vector<std::string>{"甲", " "}));
}

TEST(TaskRulesAppliers, SummaryWaitsForItsVariableThenKeepsTheCount) {
  Page p;
  p.vars.set(TASK_PROMPT_COUNT_VAR, "abc");
  // Without the hint variable the summary returns before it writes anything, so even a count that
  // is no number stays as it was.
  apply_task_prompt_summary(p.vars, p.state({"甲"}), p.tables);
  EXPECT_FALSE(p.vars.exists(TASK_PROMPT_HINT_VAR));
  EXPECT_EQ(p.vars.get(TASK_PROMPT_COUNT_VAR), "abc");

  // Every write of the count runs the summary again, as the page's trace does;
  // the second run finds the count right and stops.
  p.vars.set(TASK_PROMPT_HINT_VAR, "已填写 0 条 · 本次使用前 10 条");
  std::vector<std::string> rows = {"甲", "", "乙", "丙"};
  int runs = 0;
  // The callback takes a fresh state on each run. The first summary writes 3, which calls it once;
  // it then reads 3, finds nothing to change and does not write. With a state kept from before the
  // write it would see the old count again and go on writing.
  p.vars.trace(TASK_PROMPT_COUNT_VAR, [&](const std::string&) {
    ++runs;
    apply_task_prompt_summary(p.vars, p.state(rows), p.tables);
  });
  apply_task_prompt_summary(p.vars, p.state(rows), p.tables);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(p.vars.get(TASK_PROMPT_COUNT_VAR), "3");
  EXPECT_EQ(p.vars.get(TASK_PROMPT_HINT_VAR), "已填写 3 条 · 本次使用前 3 条");

  // With this kind the count drops to 1 although three rows are filled. The hint keeps the two
  // numbers apart: filled rows first, prompts used second.
  p.vars.set(BUILTIN_PROMPT_KIND_VAR, "Amazon A+ 提示词");
  apply_task_prompt_summary(p.vars, p.state(rows), p.tables);
  EXPECT_EQ(p.vars.get(TASK_PROMPT_COUNT_VAR), "1");
  EXPECT_EQ(p.vars.get(TASK_PROMPT_HINT_VAR), "已填写 3 条 · 本次使用前 1 条");
  // The change from 3 to 1 is a single further write, so the callback has run once more and no
  // oftener.
  EXPECT_EQ(runs, 2);
}

TEST(TaskRulesAppliers, SaveSetsTheStatusAndShowsTheBoxes) {
  Page p;
  std::vector<std::string> cache = {"旧"};
  const auto result = apply_save_task_prompts(p.vars, p.dialogs, p.state({" 甲 ", ""}), p.view, cache);
  EXPECT_EQ(result.outcome, PromptSaveResult::Outcome::saved);
  // The old cache is replaced, not extended. Texts are trimmed, but the blank row stays as an
  // empty string so that the prompts return to their own rows.
  EXPECT_EQ(cache, (std::vector<std::string>{"甲", ""}));
  EXPECT_EQ(p.vars.get(TASK_STATUS_VAR), "提示词已保存");
  ASSERT_EQ(p.dialogs.calls.size(), 1u);
  EXPECT_EQ(p.dialogs.calls[0].kind, "info");
  EXPECT_EQ(p.dialogs.calls[0].title, "保存成功");
  EXPECT_EQ(p.dialogs.calls[0].message, "当前入口的提示词已保存，更新安装后仍会保留。");
  // The exact bytes are compared: CRLF line ends, two spaces per level, Chinese text unescaped and
  // no newline at the end. The key joins the entrance id and the playbook name with "::" and ends
  // in an empty third part.
  EXPECT_EQ(read_file(p.store()), "{\r\n  \"custom_img2img::自定义图生图::\": [\r\n    \"甲\",\r\n    \"\"\r\n  ]\r\n}");

  // Another style selected: nothing at all.
  p.vars.set(TASK_STATUS_VAR, "");
  p.vars.set(TASK_STYLE_VAR, "1");
  p.selection.current_playbook_index = 1;
  apply_save_task_prompts(p.vars, p.dialogs, p.state({"乙"}), p.view, cache);
  EXPECT_EQ(cache, (std::vector<std::string>{"甲", ""}));
  // The one recorded call is the box of the first save, so the second attempt has shown none.
  EXPECT_EQ(p.dialogs.calls.size(), 1u);
  EXPECT_EQ(p.vars.get(TASK_STATUS_VAR), "");
}

TEST(TaskRulesAppliers, AFailedSaveShowsTheErrorBoxAndLeavesTheFile) {
  Page p;
  std::vector<std::string> cache;
  apply_save_task_prompts(p.vars, p.dialogs, p.state({"甲"}), p.view, cache);
  // The first save creates the file, and its content is kept here to show later that the failed
  // save did not touch it.
  const std::string before = read_file(p.store());
  ::chmod(p.store().c_str(), 0444);
  // The box of the first save is dropped, so the count of one below belongs to the failing save
  // alone.
  p.dialogs.calls.clear();
  p.vars.set(TASK_STATUS_VAR, "");
  const auto failed = apply_save_task_prompts(p.vars, p.dialogs, p.state({"乙"}), p.view, cache);
  EXPECT_EQ(failed.outcome, PromptSaveResult::Outcome::failed);
  ASSERT_EQ(p.dialogs.calls.size(), 1u);
  EXPECT_EQ(p.dialogs.calls[0].kind, "error");
  EXPECT_EQ(p.dialogs.calls[0].title, "保存失败");
  EXPECT_EQ(p.dialogs.calls[0].message, "提示词保存失败：" + failed.text);
  EXPECT_EQ(p.vars.get(TASK_STATUS_VAR), "");
  // The cache takes the new text even though the save failed. What was typed stays in memory, and
  // only the file keeps the earlier prompts.
  EXPECT_EQ(cache, std::vector<std::string>{"乙"});
  EXPECT_EQ(read_file(p.store()), before);
}

TEST(TaskRulesAppliers, AReadOnlyFolderFailsTheSaveAndKeepsItsFiles) {
  // The save has to fail alike with no file yet, with a valid file and with one that does not
  // parse, and what was there must stay byte for byte.
  for (const std::string existing : {"", "{\"旧::键::\": [\"甲\"]}", "{damaged"}) {
    Page p;
    fs::create_directories(p.store().parent_path());
    if (!existing.empty()) {
      // The file is made writable for everybody just below, so that the folder's mode and not the
      // file's own is what stands in the way of the save.
      write_file(p.store(), existing);
      ::chmod(p.store().c_str(), 0666);
    }
    // The walk goes from the store's folder up to the temporary folder itself and stops before its
    // parent. Another user can then enter the whole path; only after that does the innermost
    // folder lose its write permission.
    for (fs::path dir = p.store().parent_path(); dir != p.tmp.path().parent_path(); dir = dir.parent_path())
      ::chmod(dir.c_str(), 0755);
    ::chmod(p.store().parent_path().c_str(), 0555);
    // Mode bits do not hold back root, so the save runs through the helper. The checks answer with
    // a number instead of an expectation: 0 means they passed, and 2, for example, means the wrong
    // box or number of boxes.
    const int outcome = with_permissions_binding([&] {
      std::vector<std::string> cache;
      const auto result = apply_save_task_prompts(p.vars, p.dialogs, p.state({"新"}), p.view, cache);
      if (result.outcome != PromptSaveResult::Outcome::failed) return 1;
      if (p.dialogs.calls.size() != 1 || p.dialogs.calls[0].title != "保存失败") return 2;
      // Searching backwards from position 0 can match only at the start, so this tests the prefix
      // and leaves the system's own error text open.
      if (p.dialogs.calls[0].message.rfind("提示词保存失败：", 0) != 0) return 3;
      if (!p.vars.get(TASK_STATUS_VAR).empty()) return 4;
      return 0;
    });
    EXPECT_EQ(outcome, 0) << existing;
    ::chmod(p.store().parent_path().c_str(), 0755);
    if (existing.empty()) {
      EXPECT_FALSE(fs::exists(p.store()));
    } else {
      EXPECT_EQ(read_file(p.store()), existing);
    }
    // The folder's entries are counted to show that the failed save left no temporary file: none
    // where there was no store, and just the store otherwise.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.store().parent_path()), fs::directory_iterator()),
              existing.empty() ? 0 : 1);
  }
}

// The neighbours the main window hands over reach the rules unchanged.
TEST(TaskRulesAppliers, NeighboursCarryTheTemplateCheckAndTheRunnerDefault) {
  WorkspaceNeighbours neighbours;
  neighbours.validate_template = tools::custom_name_batch::validate_template;
  neighbours.runner_text_prompt_default = std::string(tools::table_runner::RUNNER_TEXT_PROMPT_DEFAULT);
  std::vector<std::string> asked;
  // The callback notes which style it was asked for and answers with an empty string. The name
  // comes as a string_view, so it is copied into the list and does not depend on the caller's
  // text.
  const TaskRuleNeighbours rules = task_rule_neighbours(neighbours, [&](std::string_view name) {
    asked.emplace_back(name);
    return std::string();
  });

  Page p;
  p.tables.img2img_methods.push_back({"改名", "", "custom_name_batch"});
  // The entrance was just appended, so its index is the last one, the new size less one.
  p.selection = {static_cast<long long>(p.tables.img2img_methods.size()) - 1, 0, "自定义定制改名字"};
  try {
    // The refusal comes as an exception. The line after this call is reached only when nothing was
    // thrown, and reports that as a failure.
    prompts_for_task_style(p.state({"新名字"}), p.tables, 0, "custom_name_batch", rules);
    ADD_FAILURE() << "no refusal";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "请在该入口提示词需要填入新名字的位置添加 {{文字内容}}。");
  }
  // A placeholder with other words in the braces is accepted too, and the prompt comes back
  // trimmed.
  EXPECT_EQ(prompts_for_task_style(p.state({" 给 {{姓名}} "}), p.tables, 0, "custom_name_batch", rules).prompts,
            std::vector<std::string>{"给 {{姓名}}"});

  // A one-click style without a prompt of its own asks the main window.
  p.vars.set(BUILTIN_PROMPT_KIND_VAR, "Amazon A+ 提示词");
  p.selection = {2, 1, "详情"};
  ASSERT_EQ(p.tables.img2img_methods[2].id, "detail_page");
  // Styles are looked up by the pair of entrance id and playbook name, which has to match the
  // selection set above. Both entries lack a prompt, so style 1 leads to a question about "极简",
  // and the empty answer yields no prompts.
  p.tables.catalog_style_definitions[{"detail_page", "详情"}] = {{"自定义", std::nullopt, ""},
                                                                {"极简", std::nullopt, ""}};
  EXPECT_TRUE(prompts_for_task_style(p.state(), p.tables, 1, "detail_page", rules).prompts.empty());
  EXPECT_EQ(asked, std::vector<std::string>{"极简"});

  // No rows are filled here, so the result is the default text that was handed over through the
  // neighbours.
  EXPECT_EQ(runner_text_prompt(p.state(), p.view, 0, rules), tools::table_runner::RUNNER_TEXT_PROMPT_DEFAULT);
}

}  // namespace
}  // namespace kestrune::workspace
