// The entrance mode states without a display: the prompt count rule over
// its outcome table and edge cases, the references per group, the print
// transfer's reference usage, the section order, and what filling the page
// sets for each kind of entrance, after a reload too.
#include "workspace/task_page/task_mode_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "catalog/prompt_store.h"
#include "core/error.h"
#include "support/test_support.h"
#include "tools/workflows/print_transfer.h"

namespace kestrune::workspace {
namespace {

namespace fs = std::filesystem;
using catalog::CatalogTables;

// The rule compares the kind exactly, so the tests take the program's own constants; the table's
// last case adds a leading blank and is no longer treated as a carousel.
constexpr std::string_view CAROUSEL = CAROUSEL_PROMPT_KIND;
constexpr std::string_view A_PLUS = catalog::AMAZON_A_PLUS_KIND;

struct CountCase {
  const char* name;
  PromptCountSnapshot in;
  PromptCountOutcome out;
};

// Builds a snapshot in the order the table reads best; the custom-name flag comes last here but is
// the first field. Playbook 0 and style 0 are the custom ones, and a count of nullopt stands for
// text that is not a number.
PromptCountSnapshot snap(std::string key, long long playbook, long long style, size_t style_prompts, size_t filled,
                         std::string_view kind, std::optional<long long> count, long long remembered = 10,
                         bool custom_name = false) {
  return {custom_name, std::move(key), playbook, style, style_prompts, filled, std::string(kind), count, remembered};
}
// The lower limit is 1 in every outcome of the table, so it is fixed here. A count of nullopt
// means that the rule leaves the user's count as it is.
PromptCountOutcome outcome(long long to, bool enabled, std::optional<long long> count, long long remembered = 10,
                           bool count_first = false) {
  return {1, to, enabled, count, remembered, count_first};
}

// The groups follow the precedence of the rule: custom-name batch, custom_img2img, custom playbook
// or style, other entrances, and last the one-click entrances by prompt kind. The custom_img2img
// case with playbook 2 and style 4 shows that the entrance wins over what is selected on it.
TEST(PromptCountRule, OutcomeTableAndEdgeCases) {
  // For a one-click carousel the upper limit is the style's prompt count, or 10 when it has none.
  // A count of 1 or less, or an unreadable one, falls back to the remembered count, and the result
  // is held between 1 and the limit. With four prompts, count 1 and 10 remembered, the fallback
  // gives 10 and the limit cuts it to 4. With count 0 and 0 remembered the result is 1.
  const std::vector<CountCase> cases = {
      // Custom-name batch: one prompt whatever the style and kind.
      {"custom-name batch", snap("names", 2, 3, 6, 4, CAROUSEL, 5, 7, true), outcome(1, false, 1, 7, true)},
      {"custom-name batch, custom style", snap("names", 0, 0, 0, 0, A_PLUS, std::nullopt, 10, true),
       outcome(1, false, 1, 10, true)},
      // custom_img2img: up to the filled rows, editable only for the carousel kind.
      {"custom_img2img, blank rows, carousel", snap("custom_img2img", 0, 0, 0, 0, CAROUSEL, 5), outcome(1, true, 1)},
      {"custom_img2img, carousel, 5 over 3 rows", snap("custom_img2img", 0, 0, 0, 3, CAROUSEL, 5), outcome(3, true, 3)},
      {"custom_img2img, carousel, unreadable", snap("custom_img2img", 0, 0, 0, 3, CAROUSEL, std::nullopt),
       outcome(3, true, 3)},
      {"custom_img2img, carousel, 2 of 3", snap("custom_img2img", 0, 0, 0, 3, CAROUSEL, 2), outcome(3, true, 2)},
      {"custom_img2img, carousel, 0", snap("custom_img2img", 0, 0, 0, 3, CAROUSEL, 0), outcome(3, true, 1)},
      {"custom_img2img, A+ (remembered untouched)", snap("custom_img2img", 2, 4, 5, 3, A_PLUS, 6, 7),
       outcome(3, false, 1, 7)},
      // Custom playbook or custom style: the user's count, 1 to 999.
      {"custom playbook", snap("pattern_remix", 0, 3, 4, 0, A_PLUS, 7), outcome(999, true, std::nullopt)},
      {"custom style of a one-click entrance", snap("detail_page", 2, 0, 4, 0, CAROUSEL, 7, 3),
       outcome(999, true, std::nullopt, 3)},
      {"custom style, unreadable count", snap("smart_mockup", 1, 0, 0, 0, A_PLUS, std::nullopt),
       outcome(999, true, std::nullopt)},
      // Neither one-click nor custom: every catalogue prompt of the style.
      {"other entrance, four prompts", snap("pattern_remix", 1, 1, 4, 0, CAROUSEL, 1), outcome(4, true, 4)},
      {"other entrance, no prompts", snap("pattern_remix", 1, 1, 0, 0, A_PLUS, 9), outcome(1, true, 1)},
      // One-click, carousel kind.
      {"one-click carousel, no prompts, count 1", snap("detail_page", 1, 1, 0, 0, CAROUSEL, 1, 10),
       outcome(10, true, 10, 10)},
      {"one-click carousel, four prompts", snap("detail_page", 1, 1, 4, 0, CAROUSEL, 1, 10), outcome(4, true, 4, 4)},
      {"one-click carousel, 20 typed", snap("smart_mockup", 2, 3, 0, 0, CAROUSEL, 20, 6), outcome(10, true, 10, 10)},
      {"one-click carousel, unreadable", snap("detail_page", 1, 2, 0, 0, CAROUSEL, std::nullopt, 6),
       outcome(10, true, 6, 6)},
      {"one-click carousel, 3 kept", snap("detail_page", 1, 2, 0, 0, CAROUSEL, 3, 8), outcome(10, true, 3, 3)},
      {"one-click carousel, nothing remembered", snap("detail_page", 1, 2, 0, 0, CAROUSEL, 0, 0),
       outcome(10, true, 1, 1)},
      {"one-click carousel, negative remembered", snap("detail_page", 1, 2, 0, 0, CAROUSEL, -4, -2),
       outcome(10, true, 1, 1)},
      // One-click, any other kind: one prompt, a count above 1 remembered as it was.
      {"one-click A+, count 6", snap("detail_page", 1, 1, 0, 0, A_PLUS, 6, 10), outcome(10, false, 1, 6)},
      {"one-click A+, count 20 (not clamped)", snap("detail_page", 1, 1, 4, 0, A_PLUS, 20, 10),
       outcome(4, false, 1, 20)},
      {"one-click A+, count 1", snap("detail_page", 1, 1, 0, 0, A_PLUS, 1, 6), outcome(10, false, 1, 6)},
      {"one-click A+, unreadable", snap("smart_mockup", 1, 1, 0, 0, A_PLUS, std::nullopt, 6),
       outcome(10, false, 1, 6)},
      {"the carousel kind is exact", snap("detail_page", 1, 1, 0, 0, " 轮播图提示词", 5, 10),
       outcome(10, false, 1, 5)},
  };
  // EXPECT goes on after a mismatch, so one run lists all the cases that fail, each by its name.
  for (const CountCase& c : cases) EXPECT_EQ(one_click_prompt_mode(c.in), c.out) << c.name;
}

// A+ forces the count to 1 but keeps 6 as remembered. Back on the carousel, that 1 counts as no
// choice of the user's and the remembered 6 returns. The second round shows that nothing is lost
// by repeating it.
TEST(PromptCountRule, CarouselCountComesBackAfterAPlus) {
  // The remembered count starts at 10 and the typed one at 6, so the first step has to replace 10
  // by 6; otherwise the later steps would bring back 10.
  PromptCountSnapshot s = snap("detail_page", 1, 1, 0, 0, CAROUSEL, 6, 10);
  // Each evaluation sees the count and remembered count the last one wrote.
  const std::vector<std::tuple<std::string_view, long long, bool, long long>> steps = {
      {CAROUSEL, 6, true, 6}, {A_PLUS, 1, false, 6}, {CAROUSEL, 6, true, 6}, {A_PLUS, 1, false, 6}};
  for (const auto& [kind, count, enabled, remembered] : steps) {
    s.prompt_kind = std::string(kind);
    const PromptCountOutcome out = one_click_prompt_mode(s);
    EXPECT_EQ(out.count, count) << kind;
    EXPECT_EQ(out.enabled, enabled) << kind;
    EXPECT_EQ(out.remembered, remembered) << kind;
    // Feeding the outcome back imitates the page, which evaluates the rule again on the values it
    // has just been given.
    s.count = out.count;
    s.remembered = out.remembered;
  }
}

// Built-in entrances, a playbook "P" of pattern_remix and of detail_page with
// three catalogue styles, and the workflow entrances a catalogue adds.
CatalogTables test_tables() {
  // Starts from the built-in tables, so the entrances the rules know by id are present, and adds
  // only what the tests need.
  CatalogTables t = catalog::builtin_catalog_tables();
  // Three styles, so index 2 is the last valid one. Only 乙 gets prompts below; the other two look
  // up nothing and count as zero.
  const std::vector<catalog::StyleRow> styles = {{"首款", std::nullopt, ""}, {"甲", "a.png", "p"}, {"乙", "", "q"}};
  for (const char* id : {"pattern_remix", "detail_page"}) {
    // The style list is keyed by entrance and playbook, the prompts by entrance, playbook and
    // style name, so "P" can exist on two entrances without mixing.
    t.catalog_style_definitions[{id, "P"}] = styles;
    t.catalog_style_prompts[{id, "P", "乙"}] = {"1", "2", "3", "4"};
  }
  t.img2img_methods.push_back({"服装转移", "", "garment_transfer"});
  // The workflow of an added entrance is known from these id sets, not from its row, so an id left
  // out here would be filled like a plain entrance.
  t.catalog_transfer_category_ids.insert("garment_transfer");
  t.optional_reference_category_keys.insert("garment_transfer");
  // This entrance is in none of the id sets: it is recognised as a custom-name batch by its title
  // alone, even with blanks between the words.
  t.img2img_methods.push_back({"定制 批量 改名字", "", "names_by_title"});
  t.img2img_methods.push_back({"订单改名", "", "order_names"});
  t.catalog_custom_name_category_ids.insert("order_names");
  // Stands in both sets: the first makes it a custom-name batch, the second changes the input
  // folder's title and hint to an optional one.
  t.img2img_methods.push_back({"提取改名", "", "extract_names"});
  t.catalog_custom_name_category_ids.insert("extract_names");
  t.catalog_extract_name_category_ids.insert("extract_names");
  return t;
}

// Looks the row up by id, so the tests hold whatever order the built-in entrances have. An unknown
// id marks the test as failed and goes on with row 0.
long long row_of(const CatalogTables& t, std::string_view id) {
  for (size_t i = 0; i < t.img2img_methods.size(); ++i)
    if (t.img2img_methods[i].id == id) return static_cast<long long>(i);
  ADD_FAILURE() << "no entrance " << id;
  return 0;
}

// Playbook 0 takes the custom title and any other index the title "P", the playbook that
// test_tables gives styles to.
catalog::TaskPageState page_state(const CatalogTables& t, std::string_view id, long long playbook,
                                  std::optional<long long> style, std::vector<std::string> rows = {},
                                  std::optional<long long> count = 1, std::string kind = "轮播图提示词") {
  return {row_of(t, id), playbook, playbook == 0 ? "自定义" : "P", style, std::move(rows), count, std::move(kind)};
}

// The snapshot turns the page's raw state into what the count rule needs: whether it is a
// custom-name batch, how many prompts the style has, and how many rows are filled. Rows of only
// white space are not counted, so "x", " " and "y\n" give 2.
TEST(PromptCountRule, SnapshotOfThePage) {
  const CatalogTables t = test_tables();
  struct Case {
    const char* name;
    catalog::TaskPageState state;
    bool custom_name;
    size_t style_prompts, filled;
  };
  // With three styles, index 9 is looked up as index 2, which is 乙 with four prompts, and index -2
  // as index 0, which has none.
  const std::vector<Case> cases = {
      {"the style with four prompts", page_state(t, "pattern_remix", 1, 2, {"x", " ", "y\n"}), false, 4, 2},
      {"a style without prompts", page_state(t, "pattern_remix", 1, 1), false, 0, 0},
      {"a style past the list counts as the last", page_state(t, "detail_page", 1, 9), false, 4, 0},
      {"a style below the list counts as the first", page_state(t, "detail_page", 1, -2), false, 0, 0},
      {"the custom-name batch by title", page_state(t, "names_by_title", 1, 0), true, 0, 0},
      {"the custom-name batch by workflow", page_state(t, "order_names", 1, 0, {"a"}), true, 0, 1},
  };
  for (const Case& c : cases) {
    const PromptCountSnapshot s = prompt_count_snapshot(c.state, t, 7);
    EXPECT_EQ(s.custom_name_batch, c.custom_name) << c.name;
    EXPECT_EQ(s.style_prompts, c.style_prompts) << c.name;
    EXPECT_EQ(s.filled_rows, c.filled) << c.name;
    EXPECT_EQ(s.category_key, t.img2img_methods[static_cast<size_t>(c.state.current_img2img_category)].id) << c.name;
    // The index is passed on as the page had it: 9 stays 9 even though the prompts were looked up
    // for style 2. Only the lookup is held to the list.
    EXPECT_EQ(s.style_index, c.state.task_style) << c.name;
    EXPECT_EQ(s.count, c.state.prompt_count) << c.name;
    EXPECT_EQ(s.remembered, 7) << c.name;
  }
  // The style with four prompts on a one-click entrance, carousel kind.
  EXPECT_EQ(one_click_prompt_mode(prompt_count_snapshot(page_state(t, "detail_page", 1, 2), t, 10)),
            outcome(4, true, 4, 4));
  // A page without a readable style is refused with an Error and is not taken for style 0, which
  // would silently mean the custom style.
  EXPECT_THROW(prompt_count_snapshot(page_state(t, "detail_page", 1, std::nullopt), t, 10), Error);
  catalog::TaskPageState outside = page_state(t, "detail_page", 1, 1);
  // One past the last row, the smallest index that is out of range.
  outside.current_img2img_category = static_cast<long long>(t.img2img_methods.size());
  EXPECT_THROW(prompt_count_snapshot(outside, t, 10), Error);
}

// In multi-reference mode the count is held between 2 and 9, so 12 gives 9, and both 0 and 1 give
// 2; an unreadable count becomes 3. In any other mode the count is 1 and the flag is false,
// whatever was typed.
TEST(ReferenceMode, ClampsForMultipleReferences) {
  // Blanks and tabs around the mode are ignored, but the rest must match exactly: "多参考图 x" and an
  // empty mode both fall to a single reference.
  const std::vector<std::tuple<std::string_view, std::optional<long long>, ReferenceModeOutcome>> cases = {
      {"多参考图", 12, {9, true}},  {"多参考图", 0, {2, true}},     {"多参考图", std::nullopt, {3, true}},
      {"多参考图", 5, {5, true}},   {" 多参考图\t", 4, {4, true}},  {"多参考图", 1, {2, true}},
      {"单参考图", 5, {1, false}},  {"", 5, {1, false}},           {"多参考图 x", 5, {1, false}},
  };
  for (const auto& [mode, value, out] : cases)
    EXPECT_EQ(task_reference_mode(mode, value), out) << mode << " " << value.value_or(-1);
}

// The print transfer needs a product picture, so the folder's title and hint change from optional
// to required. Its default prompt is offered only while no row is filled, so text the user has
// typed is not replaced.
TEST(ReferenceUsage, PrintTransferRelabelsAndSeedsBlankRows) {
  const PrintTransferTexts transfer{"印花套图（底图锁定）", "默认套图提示词"};
  const std::string normal_title = "▰  选择参考图文件夹（可选）";
  const std::string normal_hint = "留空时不上传参考图；选择后固定使用文件夹内第一张图片";
  const std::string transfer_title = "▰  产品底图文件夹（必选，只放1张底图）";
  const std::string transfer_hint = "素材放在图片文件夹；这里放固定产品底图，每次只套用1张素材";
  // The usage must equal the whole label: "印花套图" is only its beginning and keeps the normal texts.
  const std::vector<std::tuple<std::string_view, size_t, ReferenceUsageOutcome>> cases = {
      {"印花套图（底图锁定）", 0, {transfer_title, transfer_hint, std::vector<std::string>{"默认套图提示词"}}},
      {"印花套图（底图锁定）", 1, {transfer_title, transfer_hint, std::nullopt}},
      {"普通参考图", 0, {normal_title, normal_hint, std::nullopt}},
      {"印花套图", 0, {normal_title, normal_hint, std::nullopt}},
  };
  for (const auto& [usage, filled, out] : cases) EXPECT_EQ(reference_usage(usage, filled, transfer), out) << usage;
}

// The main window's texts: its usage selects the transfer, whose own prompt
// seeds blank rows.
TEST(ReferenceUsage, TheToolsTextsReachTheRuleThroughTheNeighbours) {
  // Goes the way the program does: the tool's constants are put into the neighbours,
  // print_transfer_texts takes them out again, and the rule sees nothing but those texts.
  WorkspaceNeighbours neighbours;
  neighbours.print_transfer_mode = std::string(tools::print_transfer::MODE);
  neighbours.print_transfer_default_prompt = std::string(tools::print_transfer::DEFAULT_PROMPT);
  const PrintTransferTexts texts = print_transfer_texts(neighbours);
  const ReferenceUsageOutcome out = reference_usage("印花套图（底图锁定）", 0, texts);
  EXPECT_EQ(out.title, "▰  产品底图文件夹（必选，只放1张底图）");
  ASSERT_TRUE(out.prompt_rows);
  EXPECT_EQ(*out.prompt_rows, std::vector<std::string>{std::string(tools::print_transfer::DEFAULT_PROMPT)});
  // The check above compares the constant with itself; this one pins the actual words, so an
  // emptied or swapped default prompt would fail.
  EXPECT_TRUE(out.prompt_rows->front().starts_with("将当前素材图片上的原有印花"));
  EXPECT_FALSE(reference_usage(NORMAL_REFERENCE_USAGE, 0, texts).prompt_rows);
}

TEST(SectionOrder, StyleTransferPutsTheStylesBelowTheActions) {
  using enum TaskSection;
  // The preview box closes both orders, and only the exact id moves the styles down:
  // "Style_Transfer" with capitals gets the usual order.
  const std::vector<std::pair<std::string_view, std::array<TaskSection, 4>>> cases = {
      {"style_transfer", {params_panel, actions_row, style_prompt_row, preview_box}},
      {"pattern_remix", {style_prompt_row, params_panel, actions_row, preview_box}},
      {"detail_page", {style_prompt_row, params_panel, actions_row, preview_box}},
      {"Style_Transfer", {style_prompt_row, params_panel, actions_row, preview_box}},
  };
  for (const auto& [key, order] : cases) EXPECT_EQ(task_section_order(key), order) << key;
}

// One row per kind of entrance, holding just what differs between them. The last three fields are
// widget states: the art boxes, the prompt mode box and the product name.
struct FillCase {
  const char* id;
  bool document;
  const char* input_title;
  const char* reference_title;
  bool reference_shown;
  TaskSection first_section;
  bool defaults;
  std::string_view art, prompt_box, product;
};

// Each entrance is filled at the same playbook and prompt kind, so a difference in the plan comes
// from the entrance alone. What all of them share is checked inside the loop, the texts of single
// entrances after it.
TEST(TaskFill, ByKindOfEntrance) {
  const CatalogTables t = test_tables();
  const char* plain_input = "▰  选择图片文件夹";
  const char* plain_reference = "▰  选择参考图文件夹（可选）";
  using enum TaskSection;
  // The two one-click entrances are the ones that get defaults, and with them their art boxes are
  // disabled. They and custom_img2img leave the prompt mode and the product name usable; the other
  // entrances disable both.
  const std::vector<FillCase> cases = {
      {"detail_page", false, plain_input, plain_reference, false, style_prompt_row, true, STATE_DISABLED,
       STATE_READONLY, STATE_NORMAL},
      {"smart_mockup", false, plain_input, plain_reference, false, style_prompt_row, true, STATE_DISABLED,
       STATE_READONLY, STATE_NORMAL},
      {"custom_img2img", false, plain_input, plain_reference, true, style_prompt_row, false, STATE_READONLY,
       STATE_READONLY, STATE_NORMAL},
      {"pattern_remix", false, plain_input, plain_reference, false, style_prompt_row, false, STATE_READONLY,
       STATE_DISABLED, STATE_DISABLED},
      {"style_transfer", false, plain_input, plain_reference, false, params_panel, false, STATE_READONLY,
       STATE_DISABLED, STATE_DISABLED},
      {"reference_render", false, plain_input, "▰  参考图文件夹（按编号逐张套图）", true, style_prompt_row, false,
       STATE_READONLY, STATE_DISABLED, STATE_DISABLED},
      {"garment_transfer", false, plain_input, "▰  参考图文件夹（正面.jpg、背面.jpg、左侧.jpg、右侧.jpg）", true,
       style_prompt_row, false, STATE_READONLY, STATE_DISABLED, STATE_DISABLED},
      {"names_by_title", true, "▰  SKU 图片搜索文件夹", plain_reference, false, style_prompt_row, false,
       STATE_READONLY, STATE_DISABLED, STATE_DISABLED},
      {"order_names", true, "▰  SKU 图片搜索文件夹", plain_reference, false, style_prompt_row, false, STATE_READONLY,
       STATE_DISABLED, STATE_DISABLED},
      {"extract_names", true, "▰  SKU 图片搜索文件夹（可选）", plain_reference, false, style_prompt_row, false,
       STATE_READONLY, STATE_DISABLED, STATE_DISABLED},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.id);
    const TaskFillPlan plan = task_fill_plan(t, c.id, 1, "P", "轮播图提示词");
    EXPECT_EQ(plan.category_index, static_cast<size_t>(row_of(t, c.id)));
    EXPECT_EQ(plan.entrance_id, c.id);
    EXPECT_EQ(plan.title, "P");
    EXPECT_EQ(plan.style_heading, "✿  选择P风格");
    // A freshly filled page has the custom style as its current one and as the only member of the
    // selection, whatever was chosen on the page before.
    EXPECT_EQ(plan.selection, (StyleSelection{0, {0}}));
    EXPECT_EQ(plan.select_mode, "单选");
    EXPECT_EQ(plan.prompt_count, 1);
    EXPECT_EQ(plan.status, "");
    EXPECT_EQ(plan.document_panel_shown, c.document);
    EXPECT_EQ(plan.input_title, c.input_title);
    EXPECT_EQ(plan.reference_title, c.reference_title);
    EXPECT_EQ(plan.reference_panel_shown, c.reference_shown);
    EXPECT_EQ(plan.sections.front(), c.first_section);
    EXPECT_EQ(plan.sections.back(), preview_box);
    EXPECT_TRUE(plan.style_row_shown);
    EXPECT_EQ(plan.art_boxes_state, c.art);
    EXPECT_EQ(plan.prompt_mode_box_state, c.prompt_box);
    EXPECT_EQ(plan.product_name_state, c.product);
    if (c.defaults) {
      // Vectors compare element by element, so this pins the order of the writes too, and an
      // additional write would fail.
      const std::vector<VariableWrite> defaults = {
          {"storage_mode_var", "单独文件夹"}, {"art_style_var", "无"},         {"artist_style_var", "无"},
          {"pattern_layout_var", "无"},       {"ornament_pattern_var", "无"}, {"similarity_var", "无"}};
      EXPECT_EQ(plan.defaults, defaults);
    } else {
      // The other entrances must not touch these variables, so the user's storage mode and art
      // choices survive opening the page.
      EXPECT_TRUE(plan.defaults.empty());
    }
    // The input hint is left out for document entrances because it differs among them; two of them
    // are checked after the loop.
    if (c.document) {
      EXPECT_EQ(plan.output_hint, "桌面日期目录：按存储方式保存结果及对应SKU核对图");
    } else {
      EXPECT_EQ(plan.input_hint, "选择需要处理的原始图片文件夹");
      EXPECT_EQ(plan.output_hint, "选择生成结果的保存文件夹");
    }
    // The page the later rules see: the entrance, the custom style, count 1.
    EXPECT_EQ(plan.page.current_img2img_category, row_of(t, c.id));
    // This state is what the count rule and the saved prompts work from, so it has to agree with
    // the selection and count shown on the page.
    EXPECT_EQ(plan.page.task_style, 0);
    EXPECT_EQ(plan.page.prompt_count, 1);
    EXPECT_EQ(plan.page.builtin_prompt_kind, "轮播图提示词");
  }
  EXPECT_EQ(task_fill_plan(t, "garment_transfer", 1, "P", "").reference_hint,
            "文件名也可以是1、2、3、4，按顺序对应正面、背面、左侧、右侧；仅1、2也可以。");
  EXPECT_EQ(task_fill_plan(t, "reference_render", 1, "P", "").reference_hint,
            "每张生产图依次搭配全部参考图；一条提示词可用于整组");
  EXPECT_EQ(task_fill_plan(t, "extract_names", 1, "P", "").input_hint, "填写后按SKU匹配；留空使用定制文档内商品图");
  EXPECT_EQ(task_fill_plan(t, "order_names", 1, "P", "").input_hint, "递归搜索子文件夹，图片文件名必须等于SKU货号");
}

// The style row is shown when there is something to choose from: three catalogue styles or a
// built-in list show it, while the single style of a custom playbook hides it.
TEST(TaskFill, StylesAndTheStyleRow) {
  const CatalogTables t = test_tables();
  // A playbook with catalogue styles: one card each, the row shown.
  const TaskFillPlan configured = task_fill_plan(t, "pattern_remix", 2, "P", "");
  // Exactly three: the catalogue's own list is used as it stands, with no custom style added in
  // front. The ASSERT also protects the read of styles[1] that follows.
  ASSERT_EQ(configured.styles.size(), 3u);
  EXPECT_EQ(configured.styles[1].name, "甲");
  EXPECT_TRUE(configured.style_row_shown);
  // The custom playbook: its one style, the row hidden.
  const TaskFillPlan custom = task_fill_plan(t, "pattern_remix", 0, "自定义裂变", "");
  ASSERT_EQ(custom.styles.size(), 1u);
  EXPECT_FALSE(custom.style_row_shown);
  // A built-in playbook: the custom style first, then the built-in ones.
  const TaskFillPlan builtin = task_fill_plan(t, "pattern_remix", 1, "经典复刻风格", "");
  // The number of built-in styles may change with the catalogue, so the test only asks for more
  // than the custom one.
  EXPECT_GT(builtin.styles.size(), 1u);
  EXPECT_TRUE(builtin.style_row_shown);
}

// A plan is asked for by entrance id, not by row, so a catalogue reload that reorders the rows
// must lead to the same entrance.
TEST(TaskFill, TheEntranceIsFoundAgainAfterAReload) {
  const CatalogTables before = test_tables();
  CatalogTables moved = before;
  std::reverse(moved.img2img_methods.begin(), moved.img2img_methods.end());
  const TaskFillPlan plan = task_fill_plan(moved, "style_transfer", 1, "P", "");
  EXPECT_EQ(plan.category_index, static_cast<size_t>(row_of(moved, "style_transfer")));
  // Guards the test itself: if reversing left this entrance in its old row, the check above would
  // pass even for a plan that used the old index.
  EXPECT_NE(plan.category_index, static_cast<size_t>(row_of(before, "style_transfer")));
  EXPECT_EQ(plan.sections.front(), TaskSection::params_panel);

  // Removed: the first entrance takes its place; the title keeps the playbook.
  CatalogTables removed = before;
  std::erase_if(removed.img2img_methods, [](const catalog::EntranceRow& r) { return r.id == "style_transfer"; });
  // Row 0 is what a missing entrance falls back to. Putting a one-click entrance there makes the
  // fallback visible, since its section order, art box state and defaults all differ from those of
  // style_transfer.
  std::swap(removed.img2img_methods[0], removed.img2img_methods[2]);  // detail_page first
  const TaskFillPlan gone = task_fill_plan(removed, "style_transfer", 1, "P", "");
  EXPECT_EQ(gone.category_index, 0u);
  // The plan reports the entrance it really used, not the one asked for, and the sections, states
  // and defaults below belong to that one.
  EXPECT_EQ(gone.entrance_id, "detail_page");
  EXPECT_EQ(gone.title, "P");
  EXPECT_EQ(gone.sections.front(), TaskSection::style_prompt_row);
  EXPECT_EQ(gone.art_boxes_state, STATE_DISABLED);
  EXPECT_EQ(gone.defaults.size(), 6u);

  CatalogTables empty = before;
  empty.img2img_methods.clear();
  // With no rows left there is nothing to fall back to, so the call throws and does not return a
  // plan with an invalid index.
  EXPECT_THROW(task_fill_plan(empty, "style_transfer", 1, "P", ""), Error);
}

// The plan's page state is enough to find the saved rows again: a new page stands on style 0,
// which is 首款 in playbook P, so that list is returned and the one stored for 乙 is not.
TEST(TaskFill, TheSavedListOfTheCustomStyleComesBack) {
  const CatalogTables t = test_tables();
  testing::TempDir tmp;
  const fs::path store = tmp / "saved_custom_prompts.json";
  // A one-click entrance keeps lists per style; the others per playbook.
  testing::write_file(store, R"({"detail_page::P::首款": ["一", "", "三"], "pattern_remix::P::": ["四"],
                                 "detail_page::P::乙": ["其他风格"]})");
  // The blank middle row is kept, so each saved prompt returns to the box it came from.
  EXPECT_EQ(catalog::saved_prompts_for_current(store, task_fill_plan(t, "detail_page", 1, "P", "").page, t),
            (std::vector<std::string>{"一", "", "三"}));
  // The key of this entrance has an empty style part, so its list is found without regard to the
  // chosen style.
  EXPECT_EQ(catalog::saved_prompts_for_current(store, task_fill_plan(t, "pattern_remix", 1, "P", "").page, t),
            (std::vector<std::string>{"四"}));
  // An entrance with no entry in the file gives an empty list and no error.
  EXPECT_TRUE(catalog::saved_prompts_for_current(store, task_fill_plan(t, "smart_mockup", 1, "P", "").page, t).empty());
}

}  // namespace
}  // namespace kestrune::workspace
