// The prompts a run sends for a chosen style and the summary under the rows,
// over entrance kind, custom or built-in style, prompt kind, count and rows.
#include <gtest/gtest.h>

#include "catalog/task_prompts.h"
#include "core/error.h"
#include "task_page_fixture.h"

namespace kestrune::catalog {
namespace {

using testing::page;
using testing::with_entrance;

// Cases pass this kind only where at most one prompt is expected; state_of fills in the carousel
// kind for the others.
constexpr const char* A_PLUS = "Amazon A+ 提示词";
constexpr const char* CAROUSEL = "轮播图提示词";
// Exact refusal for a custom_name_batch style that does not come down to one non-blank prompt; the
// sentence is the same for the user's rows and for configured prompts.
const std::string ONE_PROMPT = "定制改名需要一条有效提示词：自定义入口请填写；预设入口请由管理端配置。";

// Starts from the built-in tables and adds two entrances and four playbooks. define puts the
// custom style first in each of them, so style 0 stands for the user's own prompts and style 2 of
// playbook P is the second row passed to define.
CatalogTables prompt_tables() {
  CatalogTables tables = with_entrance(builtin_catalog_tables(), "转印入口", "transfer_x");
  tables = with_entrance(tables, "改名", "custom_name_batch");
  tables.catalog_transfer_category_ids = {"transfer_x"};
  auto define = [&](const std::string& id, const std::string& playbook, std::vector<StyleRow> rows) {
    rows.insert(rows.begin(), StyleRow{"自定义风格", std::nullopt, ""});
    tables.catalog_style_definitions[{id, playbook}] = std::move(rows);
  };
  // Style 1 has an own prompt as well as configured ones, and the configured ones must win. Style
  // 2 has only its own prompt, whose outer spaces are expected back unchanged, and style 3 has a
  // blank one that must yield no prompt.
  define("pattern_remix", "P",
         {{"五条", std::nullopt, "不用的自带"}, {"有自带", std::nullopt, "  自带提示词  "}, {"空", std::nullopt, " "}});
  tables.catalog_style_prompts[{"pattern_remix", "P", "五条"}] = {"一", "二", "三", "四", "五"};
  // The three rows cover the steps of the A+ choice: style 1 has its own prompt, style 2 only
  // configured ones, style 3 neither. The expected order is the own prompt trimmed, then the text
  // of the built-in function, then the first configured prompt, then an empty list.
  define("detail_page", "D",
         {{"详情款", std::nullopt, "  自带 A+ 提示词 "}, {"无自带", std::nullopt, ""}, {"全空", std::nullopt, ""}});
  tables.catalog_style_prompts[{"detail_page", "D", "详情款"}] = {"配置一", "配置二"};
  tables.catalog_style_prompts[{"detail_page", "D", "无自带"}] = {"配置一", "配置二"};
  define("transfer_x", "T", {{"转印款", std::nullopt, ""}});
  tables.catalog_style_prompts[{"transfer_x", "T", "转印款"}] = {"甲", "乙", "丙"};
  // Style 1 has too many templates, style 2 exactly one, and style 3 none but its own prompt,
  // which then serves as the template.
  define("custom_name_batch", "N",
         {{"两条", std::nullopt, ""}, {"一条", std::nullopt, "不用"}, {"自带", std::nullopt, " 自带 {{name}} "}});
  tables.catalog_style_prompts[{"custom_name_batch", "N", "两条"}] = {"甲 {{姓名}}", "乙 {{姓名}}"};
  // The blank second entry must not count, or this style would be refused for having two prompts;
  // the first is expected trimmed.
  tables.catalog_style_prompts[{"custom_name_batch", "N", "一条"}] = {"  写上 {{姓名}}  ", " "};
  return tables;
}

// The style given here is the one selected on the page. prompts_for_task_style takes an index as
// well, and the tables of cases pass the same number in both places.
TaskPageState state_of(const CatalogTables& tables, const std::string& id, long long position,
                       const std::string& playbook, long long style, std::optional<long long> count,
                       std::vector<std::string> rows, const std::string& kind = CAROUSEL) {
  TaskPageState state = page(tables, id, position, playbook, style);
  state.prompt_count = count;
  state.prompt_rows = std::move(rows);
  state.builtin_prompt_kind = kind;
  return state;
}

// Records each text given to the template check. The lambda holds this, so a copied Checks would
// still write to the list of the object it was copied from; pass on check alone and keep the
// object alive during the call.
struct Checks {
  std::vector<std::string> checked;
  TemplateCheck check = [this](std::string_view t) {
    checked.emplace_back(t);
    // The mark in front lets a test see that the returned text is sent on and not the text that
    // went in.
    return "已检查:" + std::string(t);
  };
};

// Each case expects either a refusal or a prompt list with the custom flag. The flag is true if
// the playbook is at position 0 or the style index is 0, and false if both are higher.
TEST(PromptsForTaskStyle, ListsAndRefusalsByEntranceStyleKindAndCount) {
  const CatalogTables tables = prompt_tables();
  // Five entries, of which three hold text. Trimming and dropping blanks come before the count, so
  // a count of 2 gives 第一 and 第二 and not 第一 and an empty row.
  const std::vector<std::string> three = {" 第一 ", "", "第二", "  ", "第三"};
  const std::vector<std::string> four = {"1", "2", "3", "4"};
  const BuiltinSinglePrompt builtin = [](std::string_view name) { return "内置:" + std::string(name); };
  // An empty answer must be treated like having no function at all: both fall through to the first
  // configured prompt.
  const BuiltinSinglePrompt empty_builtin = [](std::string_view) { return std::string(); };
  struct Case {
    std::string label;
    TaskPageState state;
    long long index;
    std::string category;
    BuiltinSinglePrompt builtin;
    std::vector<std::string> prompts;
    bool custom;
    std::string refusal;
  };
  // A count is raised to at least one: an empty count and -4 both ask for one prompt. Own rows are
  // refused if fewer are filled than asked, so 5 against three filled rows throws and 2 takes the
  // first two. Configured prompts are only cut to the count: 3 of five gives three, and 10 gives
  // all five.
  const std::vector<Case> cases = {
      // The user's own rows: at least as many as the count asks for.
      {"custom playbook, rows changed since the summary", state_of(tables, "pattern_remix", 0, "自定义裂变", 0, 5, three),
       0, "pattern_remix", {}, {}, true, "当前选择生成 5 条，但只填写了 3 条有效提示词。"},
      {"no row filled", state_of(tables, "pattern_remix", 0, "自定义裂变", 0, 1, {"", " "}), 0, "pattern_remix", {}, {},
       true, "当前选择生成 1 条，但只填写了 0 条有效提示词。"},
      {"unreadable count asks for one", state_of(tables, "pattern_remix", 0, "自定义裂变", 0, std::nullopt, {}), 0,
       "pattern_remix", {}, {}, true, "当前选择生成 1 条，但只填写了 0 条有效提示词。"},
      {"count below one asks for one", state_of(tables, "pattern_remix", 1, "P", 0, -4, three), 0, "pattern_remix", {},
       {"第一"}, true, ""},
      {"custom style of a built-in playbook", state_of(tables, "pattern_remix", 1, "P", 0, 2, three), 0,
       "pattern_remix", {}, {"第一", "第二"}, true, ""},
      {"transfer entrance uses every row", state_of(tables, "transfer_x", 0, "T", 0, 2, four), 0, "transfer_x", {},
       four, true, ""},
      {"custom_img2img under A+ keeps the first", state_of(tables, "custom_img2img", 0, "自定义图生图", 0, 3, three, A_PLUS),
       0, "custom_img2img", {}, {"第一"}, true, ""},
      {"custom_img2img under carousel", state_of(tables, "custom_img2img", 0, "自定义图生图", 0, 2, three), 0,
       "custom_img2img", {}, {"第一", "第二"}, true, ""},
      // Built-in styles of a one-click entrance under A+: one prompt.
      {"own prompt trimmed", state_of(tables, "detail_page", 1, "D", 1, 10, {}, A_PLUS), 1, "detail_page", builtin,
       {"自带 A+ 提示词"}, false, ""},
      {"built-in single prompt", state_of(tables, "detail_page", 1, "D", 2, 10, {}, A_PLUS), 2, "detail_page", builtin,
       {"内置:无自带"}, false, ""},
      {"no built-in function", state_of(tables, "detail_page", 1, "D", 2, 10, {}, A_PLUS), 2, "detail_page", {},
       {"配置一"}, false, ""},
      {"empty built-in prompt", state_of(tables, "detail_page", 1, "D", 2, 10, {}, A_PLUS), 2, "detail_page",
       empty_builtin, {"配置一"}, false, ""},
      {"nothing at all", state_of(tables, "detail_page", 1, "D", 3, 10, {}, A_PLUS), 3, "detail_page", {}, {}, false,
       ""},
      {"one-click under carousel", state_of(tables, "detail_page", 1, "D", 1, 5, {}), 1, "detail_page", builtin,
       {"配置一", "配置二"}, false, ""},
      // Other built-in styles: the configured prompts up to the count.
      {"five configured, three asked", state_of(tables, "pattern_remix", 1, "P", 1, 3, three), 1, "pattern_remix", {},
       {"一", "二", "三"}, false, ""},
      {"five configured, ten asked", state_of(tables, "pattern_remix", 1, "P", 1, 10, {}), 1, "pattern_remix", {},
       {"一", "二", "三", "四", "五"}, false, ""},
      {"unreadable count", state_of(tables, "pattern_remix", 1, "P", 1, std::nullopt, {}), 1, "pattern_remix", {},
       {"一"}, false, ""},
      {"own prompt untrimmed", state_of(tables, "pattern_remix", 1, "P", 2, 3, {}), 2, "pattern_remix", {},
       {"  自带提示词  "}, false, ""},
      {"blank own prompt", state_of(tables, "pattern_remix", 1, "P", 3, 3, {}), 3, "pattern_remix", {}, {}, false, ""},
      {"transfer style takes all", state_of(tables, "transfer_x", 1, "T", 1, 1, {}), 1, "transfer_x", {},
       {"甲", "乙", "丙"}, false, ""},
      {"generic built-in style", state_of(tables, "pattern_remix", 2, "挂钟", 1, 2, {}), 1, "pattern_remix", {},
       {"针对“挂钟”执行“经典复刻风格”：保持输入图主体与核心内容，生成新的原创结果，画面完整、细节清晰、符合该功能用途。"},
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.refusal.empty()) {
      try {
        // The template check is left empty, since no case in this table uses the custom_name_batch
        // entrance, which needs it.
        prompts_for_task_style(c.state, tables, c.index, c.category, {}, c.builtin);
        ADD_FAILURE() << "no refusal";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), c.refusal);
      }
      continue;
    }
    const TaskStylePrompts result = prompts_for_task_style(c.state, tables, c.index, c.category, {}, c.builtin);
    EXPECT_EQ(result.prompts, c.prompts);
    EXPECT_EQ(result.custom, c.custom);
  }

  const auto styled = prompts_for_task_style(state_of(tables, "pattern_remix", 1, "P", 1, 1, {}), tables, 1,
                                             "pattern_remix", {}, {});
  EXPECT_EQ(styled.style, (StyleRow{"五条", std::nullopt, "不用的自带"}));
  // Playbook P has styles 0 to 3, so 4 is the first index past the end. The argument decides here,
  // since the style selected in the state is the valid 1.
  EXPECT_THROW(prompts_for_task_style(state_of(tables, "pattern_remix", 1, "P", 1, 1, {}), tables, 4, "pattern_remix",
                                      {}, {}),
               Error);
}

TEST(PromptsForTaskStyle, CustomNameBatchNeedsExactlyOneTemplate) {
  const CatalogTables tables = prompt_tables();
  struct Case {
    std::string label;
    long long index;
    std::vector<std::string> rows;
    std::string checked;  // empty: refused with the one-prompt sentence
  };
  const std::vector<Case> cases = {
      {"custom style, one row", 0, {"", "  我的 {{文字内容}} "}, "我的 {{文字内容}}"},
      {"custom style, two rows", 0, {"甲", "乙"}, ""},
      {"custom style, blank rows", 0, {" ", ""}, ""},
      {"two configured prompts", 1, {}, ""},
      {"one configured prompt beside a blank one", 2, {}, "写上 {{姓名}}"},
      {"own prompt when none is configured", 3, {}, "自带 {{name}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Checks checks;
    // The count plays no part.
    const TaskPageState state = state_of(tables, "custom_name_batch", 1, "N", c.index, 7, c.rows);
    if (c.checked.empty()) {
      try {
        prompts_for_task_style(state, tables, c.index, "custom_name_batch", checks.check, {});
        ADD_FAILURE() << "no refusal";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), ONE_PROMPT);
      }
      // The number of templates is settled before the check runs, so a refused case must leave the
      // recorder empty.
      EXPECT_TRUE(checks.checked.empty());
      continue;
    }
    const auto result = prompts_for_task_style(state, tables, c.index, "custom_name_batch", checks.check, {});
    // The check must run exactly once and get the trimmed text: the row with spaces around 我的
    // {{文字内容}} arrives without them.
    EXPECT_EQ(checks.checked, std::vector<std::string>{c.checked});
    EXPECT_EQ(result.prompts, std::vector<std::string>{"已检查:" + c.checked});
    // The playbook is at position 1 in all these cases, so only style 0 makes the prompt the
    // user's own.
    EXPECT_EQ(result.custom, c.index == 0);
  }

  // Without the check nothing is sent.
  EXPECT_THROW(prompts_for_task_style(state_of(tables, "custom_name_batch", 1, "N", 0, 1, {"甲 {{name}}"}), tables, 0,
                                      "custom_name_batch", {}, {}),
               Error);

  // The check's refusal reaches the caller as it is.
  const TemplateCheck refuse = [](std::string_view) -> std::string { throw Error("模板不对"); };
  // Written as try and catch because EXPECT_THROW would compare only the type, and here the
  // message must arrive unchanged.
  try {
    prompts_for_task_style(state_of(tables, "custom_name_batch", 1, "N", 0, 1, {"甲"}), tables, 0,
                           "custom_name_batch", refuse, {});
    ADD_FAILURE() << "no refusal";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "模板不对");
  }
}

// For the user's own prompts the summary uses as many as are filled, but at least one, and asks
// for a write back only if the stored count differs: with three filled rows both 5 and 1 become 3.
// Under A+ custom_img2img is held to one. For built-in styles the count only limits the number
// shown, and nothing is written back.
TEST(TaskPromptSummary, CustomModeKeepsTheCountBuiltInModeOnlyTells) {
  const CatalogTables tables = prompt_tables();
  const std::vector<std::string> three = {"甲", " ", "乙", "丙"};
  struct Case {
    std::string label;
    TaskPageState state;
    std::string hint;
    std::optional<long long> count;
  };
  const std::vector<Case> cases = {
      {"no row filled", state_of(tables, "pattern_remix", 0, "自定义裂变", 0, 1, {"", ""}),
       "已填写 0 条 · 本次使用前 1 条", std::nullopt},
      {"count differs", state_of(tables, "pattern_remix", 0, "自定义裂变", 0, 5, three), "已填写 3 条 · 本次使用前 3 条",
       3},
      {"unreadable count is written back", state_of(tables, "pattern_remix", 0, "自定义裂变", 0, std::nullopt, {}),
       "已填写 0 条 · 本次使用前 1 条", 1},
      {"custom_img2img under A+", state_of(tables, "custom_img2img", 0, "自定义图生图", 0, 3, three, A_PLUS),
       "已填写 3 条 · 本次使用前 1 条", 1},
      {"custom playbook whatever the style", state_of(tables, "pattern_remix", 0, "P", 2, 3, three),
       "已填写 3 条 · 本次使用前 3 条", std::nullopt},
      {"custom style of a built-in playbook", state_of(tables, "pattern_remix", 1, "P", 0, 1, three),
       "已填写 3 条 · 本次使用前 3 条", 3},
      {"five configured, three asked", state_of(tables, "pattern_remix", 1, "P", 1, 3, three),
       "内置提示词已隐藏 · 本次使用 3 条", std::nullopt},
      {"five configured, ten asked", state_of(tables, "pattern_remix", 1, "P", 1, 10, {}),
       "内置提示词已隐藏 · 本次使用 5 条", std::nullopt},
      {"unreadable count", state_of(tables, "pattern_remix", 1, "P", 1, std::nullopt, {}),
       "内置提示词已隐藏 · 本次使用 1 条", std::nullopt},
      {"own prompt counts as one", state_of(tables, "pattern_remix", 1, "P", 2, 3, {}), "内置提示词已隐藏 · 本次使用 1 条",
       std::nullopt},
      // Kept as it is: one prompt is announced, though the launch then has none.
      {"no prompt at all", state_of(tables, "pattern_remix", 1, "P", 3, 3, {}), "内置提示词已隐藏 · 本次使用 1 条",
       std::nullopt},
      {"style index clamped", state_of(tables, "pattern_remix", 1, "P", 99, 3, {}), "内置提示词已隐藏 · 本次使用 1 条",
       std::nullopt},
      {"one-click under A+", state_of(tables, "detail_page", 1, "D", 1, 5, {}, A_PLUS),
       "内置提示词已隐藏 · 本次使用 1 条", std::nullopt},
      {"one-click under carousel", state_of(tables, "detail_page", 1, "D", 1, 5, {}),
       "内置提示词已隐藏 · 本次使用 2 条", std::nullopt},
      {"transfer style", state_of(tables, "transfer_x", 1, "T", 1, 2, {}), "内置提示词已隐藏 · 本次使用 2 条",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PromptSummary summary = update_task_prompt_summary(c.state, tables);
    EXPECT_EQ(summary.hint, c.hint);
    // An empty optional equals only another empty one, so a needless write back fails as well as a
    // wrong number.
    EXPECT_EQ(summary.count_to_write, c.count);
  }

  // The style is read only for a built-in playbook.
  EXPECT_EQ(update_task_prompt_summary(state_of(tables, "pattern_remix", 0, "P", 0, 1, {"甲"}), tables).hint,
            "已填写 1 条 · 本次使用前 1 条");
  TaskPageState unreadable = state_of(tables, "pattern_remix", 0, "P", 0, 1, {"甲"});
  unreadable.task_style = std::nullopt;
  EXPECT_EQ(update_task_prompt_summary(unreadable, tables).hint, "已填写 1 条 · 本次使用前 1 条");
  // Only the playbook position changes from the call above, so the throw must come from the
  // missing style now being needed.
  unreadable.current_playbook_index = 1;
  EXPECT_THROW(update_task_prompt_summary(unreadable, tables), Error);
}

}  // namespace
}  // namespace kestrune::catalog
