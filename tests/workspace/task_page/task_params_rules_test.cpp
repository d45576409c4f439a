// The parameter card's rules without a display: the controls and their pair
// lists, which lists an entrance shows, the flow placement for measured
// sizes, the runner states, the resize debounce and the re-entry of a pass.
#include "workspace/task_page/task_params_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "catalog/builtin_tables.h"
#include "core/error.h"
#include "support/test_support.h"

namespace kestrune::workspace {
namespace {

namespace fs = std::filesystem;
using enum PairList;

std::vector<std::string> labels_of(const std::vector<PairList>& lists) {
  std::vector<std::string> out;
  for (PairList list : lists)
    for (const ParamControl* c : pair_list_controls(list)) out.emplace_back(c->label);
  return out;
}

TEST(ParamControls, EachListHoldsItsPairsInOrder) {
  const std::map<PairList, std::vector<std::string>> lists = {
      {base,
       {"尺寸", "分辨率", "质量", "背景", "格式", "并发数", "提示词数量", "储存位置", "艺术风格", "艺术家风格",
        "图案排列", "装饰纹样", "相似度", "语言", "入口选择", "GIF帧数（2–16）", "每帧时长ms（20–2000）"}},
      {one_click, {"提示词模式", "产品名字", "产品实物尺寸"}},
      {reference, {"参考图模式", "每组参考图"}},
      {custom_full, {"产品分组"}},
      {vt, {"背景场景", "模特性别"}},
      {transfer_gender, {"模特性别"}},
      {pet_outfit, {"换装要求"}},
      {hot_element_text, {"增加文字"}},
      {runner, {"文字方式", "文字布局"}},
  };
  size_t total = 0;
  for (const auto& [list, want] : lists) {
    SCOPED_TRACE(std::string(pair_list_name(list)));
    EXPECT_EQ(labels_of({list}), want);
    total += want.size();
  }
  // No pair outside the nine lists, and the hide order names each list once.
  EXPECT_EQ(task_param_controls().size(), total);
  std::set<PairList> hidden(std::begin(PAIR_LISTS_HIDE_ORDER), std::end(PAIR_LISTS_HIDE_ORDER));
  EXPECT_EQ(hidden.size(), PAIR_LIST_COUNT);
  EXPECT_EQ(pair_list_name(runner), "runner_param_pairs");
  EXPECT_EQ(pair_list_name(base), "task_param_pairs");
}

TEST(ParamControls, BindTheirVariablesByName) {
  // Every control shows its own variable: a shared one would make two
  // controls one, a missing one leaves a control showing nothing.
  std::set<std::string_view> seen;
  for (const ParamControl& c : task_param_controls()) {
    SCOPED_TRACE(std::string(c.label));
    if (c.kind == ControlKind::size_frame) {
      EXPECT_TRUE(c.variable.empty());
      continue;
    }
    ASSERT_FALSE(c.variable.empty());
    EXPECT_TRUE(seen.insert(c.variable).second) << c.variable;
    EXPECT_TRUE(c.variable.ends_with("_var")) << c.variable;
  }
  for (const SizeEntry& e : PRODUCT_SIZE_ENTRIES) EXPECT_TRUE(seen.insert(e.variable).second) << e.variable;

  // Two different "模特性别" controls over different variables.
  const auto vt_pairs = pair_list_controls(vt);
  const auto transfer_pairs = pair_list_controls(transfer_gender);
  EXPECT_NE(vt_pairs[1]->attribute, transfer_pairs[0]->attribute);
  EXPECT_EQ(vt_pairs[1]->variable, "vt_model_gender_var");
  EXPECT_EQ(transfer_pairs[0]->variable, "transfer_model_gender_var");

  // Only the prompt count and the selection mode are the workspace's; the
  // runner variables are the main window's, created by the card.
  std::set<std::string_view> own;
  for (const ParamControl& c : task_param_controls())
    if (c.owner == VariableOwner::workspace) own.insert(c.variable);
  EXPECT_EQ(own, (std::set<std::string_view>{"task_prompt_count_var", TASK_STYLE_SELECT_MODE_VAR}));
  const auto runner_pairs = pair_list_controls(runner);
  EXPECT_EQ(runner_pairs[0]->variable, RUNNER_TEXT_MODE_VAR);
  EXPECT_EQ(runner_pairs[1]->variable, RUNNER_TEXT_LAYOUT_VAR);
  EXPECT_EQ(runner_pairs[1]->attribute, "runner_layout_box");
  EXPECT_EQ(runner_pairs[0]->values.front(), RUNNER_TEXT_MODE_DEFAULT);
  EXPECT_EQ(runner_pairs[1]->values.front(), RUNNER_TEXT_LAYOUT_DEFAULT);
}

TEST(ParamControls, KindsRangesChoicesAndActions) {
  std::map<std::string_view, const ParamControl*> by_label;
  for (const ParamControl& c : task_param_controls())
    if (c.list != transfer_gender) by_label[c.label] = &c;
  struct Spin {
    std::string_view label;
    int from, to, width;
  };
  for (const Spin& s : {Spin{"并发数", 1, 20, 5}, Spin{"提示词数量", 1, 999, 4}, Spin{"每组参考图", 2, 9, 5}}) {
    const ParamControl& c = *by_label.at(s.label);
    EXPECT_EQ(c.kind, ControlKind::spinbox) << s.label;
    EXPECT_EQ(std::tuple(c.from, c.to, c.width), std::tuple(s.from, s.to, s.width)) << s.label;
  }
  // The choices that are copied from the main window's boxes at build time.
  std::map<std::string_view, std::string_view> copied;
  for (const ParamControl& c : task_param_controls())
    if (c.values_from == ValuesFrom::main_window_box) copied[c.label] = c.values_box;
  EXPECT_EQ(copied, (std::map<std::string_view, std::string_view>{{"尺寸", "image_ratio_box"},
                                                                  {"分辨率", "image_size_level_box"},
                                                                  {"背景", "image_background_box"},
                                                                  {"语言", "output_language_box"}}));
  const ParamControl& format = *by_label.at("格式");
  EXPECT_EQ(std::vector<std::string_view>(format.values.begin(), format.values.end()),
            (std::vector<std::string_view>{"png", "jpg", "jpeg", "webp", "gif"}));
  EXPECT_EQ(format.action, ControlAction::configure_gif_output);
  EXPECT_EQ(format.attribute, "task_format_box");
  EXPECT_EQ(by_label.at("尺寸")->label_attribute, "task_ratio_label");
  EXPECT_EQ(by_label.at("艺术风格")->values.size(), 50u);
  // Entries keep their default style and font; the runner boxes their default font.
  for (std::string_view label : {"产品名字", "换装要求", "增加文字", "背景场景", "模特性别"}) {
    EXPECT_EQ(by_label.at(label)->kind, ControlKind::entry) << label;
    EXPECT_FALSE(by_label.at(label)->params_style) << label;
  }
  EXPECT_FALSE(by_label.at("文字方式")->params_font);
  EXPECT_TRUE(by_label.at("文字方式")->params_style);
  EXPECT_EQ(by_label.at("GIF帧数（2–16）")->kind, ControlKind::gif_pair);
}

// The lists an entrance shows besides the base list, scope and predicates aside.
const std::map<std::string, std::vector<PairList>> kEntranceLists = {
    {"pattern_remix", {}},
    {"print_extract", {}},
    {"detail_page", {one_click, reference}},
    {"smart_mockup", {one_click, reference}},
    {"reference_render", {reference}},
    {"custom_img2img", {one_click, reference, custom_full}},
    {"batch_cutout", {}},
    {"style_transfer", {}},
    {"element_fusion", {}},
    {"batch_edit", {}},
    {"seamless_pattern", {}},
    {"canvas_extend", {}},
    {"pattern_expand", {}},
    {"background_replace", {}},
    {"pet_outfit", {pet_outfit}},
    {"watermark_remove", {}},
};

TEST(VisiblePairLists, EveryBuiltInEntranceScopeAndSelection) {
  const auto& methods = catalog::builtin_img2img_methods();
  ASSERT_EQ(methods.size(), kEntranceLists.size());
  for (const catalog::EntranceRow& row : methods) {
    const std::vector<PairList>& own = kEntranceLists.at(row.id);
    for (std::string_view scope : {"", "vt_detail", "transfer_detail"})
      for (bool hot : {false, true})
        for (bool runner_design : {false, true}) {
          SCOPED_TRACE(row.id + " scope '" + std::string(scope) + "' hot " + std::to_string(hot) + " runner " +
                       std::to_string(runner_design));
          std::vector<PairList> want{base};
          if (scope == "vt_detail") want.push_back(vt);
          if (scope == "transfer_detail") want.push_back(transfer_gender);
          want.insert(want.end(), own.begin(), own.end());
          if (hot || runner_design) want.push_back(hot_element_text);
          if (runner_design) want.push_back(runner);
          EXPECT_EQ(visible_pair_lists({row.id, std::string(scope), hot, runner_design}), want);
        }
  }
  // An entrance the catalogue adds shows the base list alone.
  EXPECT_EQ(visible_pair_lists({"category_added", "", false, false}), std::vector<PairList>{base});
}

TEST(VisiblePairLists, CustomEntranceWithTheVtScopeInPlacingOrder) {
  std::vector<std::string> want = labels_of({base});
  for (const char* label :
       {"背景场景", "模特性别", "提示词模式", "产品名字", "产品实物尺寸", "参考图模式", "每组参考图", "产品分组"})
    want.emplace_back(label);
  EXPECT_EQ(labels_of(visible_pair_lists({"custom_img2img", "vt_detail", false, false})), want);
}

// The selection read from the catalogue: the tables for the entrance and the
// names, the copy on disk for the runner pipeline.
struct SelectionPage {
  testing::TempDir tmp;
  catalog::CatalogTables tables = catalog::builtin_catalog_tables();
  fs::path file = tmp / "entry_catalog.json";

  SelectionPage() {
    std::ofstream(file) << R"({"categories": [{"id": "pattern_remix", "playbooks": [
        {"name": "桌旗", "generation_pipeline": "table_runner_v1"},
        {"name": "花样", "styles": [{"name": "甲"}, {"name": "桌旗款", "generation_pipeline": "table_runner_v1"}]}]}]})";
  }
  catalog::CatalogView view() const {
    return {std::make_shared<const catalog::CatalogTables>(tables), file,
            catalog::catalog_paths(tmp / "app", tmp / "user"), nullptr};
  }
  size_t row_of(std::string_view id) const {
    for (size_t i = 0; i < tables.img2img_methods.size(); ++i)
      if (tables.img2img_methods[i].id == id) return i;
    throw std::logic_error("no entrance " + std::string(id));
  }
  catalog::TaskPageState state(std::string_view id, std::string playbook, std::optional<long long> style = 0) const {
    catalog::TaskPageState s;
    s.current_img2img_category = static_cast<long long>(row_of(id));
    s.current_playbook_index = 1;
    s.current_playbook_name = std::move(playbook);
    s.task_style = style;
    return s;
  }
};

TEST(TaskParamSelection, ReadsTheEntranceScopeAndBothPredicates) {
  SelectionPage p;
  p.tables.catalog_transfer_category_ids.insert("batch_edit");
  struct Case {
    std::string id, playbook;
    long long style;
    std::string scope;
    bool hot, runner;
  };
  const std::vector<Case> cases = {
      {"pattern_remix", "桌旗", 0, "", false, true},       // the playbook's pipeline
      {"pattern_remix", "花样", 0, "", false, false},
      {"pattern_remix", "花样", 1, "", false, true},       // the selected style's own
      {"pattern_remix", "爆款元素重绘", 0, "", true, false},
      {"detail_page", "VT 详情页", 0, "vt_detail", false, false},
      {"detail_page", "转印详情", 0, "transfer_detail", false, false},
      // In the transfer set: the transfer scope whatever the names say.
      {"batch_edit", "VT 详情页", 0, "transfer_detail", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.playbook + " #" + std::to_string(c.style));
    const ParamSelection s = task_param_selection(p.state(c.id, c.playbook, c.style), p.view());
    EXPECT_EQ(s.entrance_id, c.id);
    EXPECT_EQ(s.scope, c.scope);
    EXPECT_EQ(s.hot_element_redraw, c.hot);
    EXPECT_EQ(s.runner_design, c.runner);
    EXPECT_EQ(task_parameter_scope(p.state(c.id, c.playbook, c.style), p.tables), c.scope);
  }
  // An entrance row outside the table or an unreadable style ends the layout.
  catalog::TaskPageState outside = p.state("pattern_remix", "桌旗");
  outside.current_img2img_category = 99;
  EXPECT_THROW(task_param_selection(outside, p.view()), Error);
  EXPECT_THROW(task_param_selection(p.state("pattern_remix", "桌旗", std::nullopt), p.view()), Error);
}

TEST(RunnerControlStates, FollowTheTextModeOnlyInRunnerDesigns) {
  struct Case {
    bool runner;
    std::string_view mode;
    RunnerControlStates want;
  };
  const Case cases[] = {
      {true, "不添加文字", {"disabled", "disabled", RUNNER_RATIO_VAR, "disabled"}},
      {true, "手动输入", {"readonly", "normal", RUNNER_RATIO_VAR, "disabled"}},
      {true, "自动生成", {"readonly", "disabled", RUNNER_RATIO_VAR, "disabled"}},
      // Outside runner designs the layout box is left alone and the ratio is the main window's.
      {false, "不添加文字", {std::nullopt, "normal", IMAGE_RATIO_VAR, "readonly"}},
      {false, "手动输入", {std::nullopt, "normal", IMAGE_RATIO_VAR, "readonly"}},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_control_states(c.runner, c.mode), c.want) << c.runner << c.mode;
}

// ---- flow placement ----

PairSize pair(int label_w, int control_w, int label_h = 20, int control_h = 20) {
  return {{label_w, label_h}, {control_w, control_h}};
}

ParamsMeasure card(int available, std::vector<PairSize> pairs) {
  ParamsMeasure m;
  m.available = available;
  m.title = {90, 24};
  m.family_label = {70, 20};
  m.pairs = std::move(pairs);
  m.save_button = {104, 36};
  m.inset_y = 12;
  return m;
}

TEST(LayoutTaskParams, HeaderAndTheNarrowestWidth) {
  EXPECT_FALSE(layout_task_params(card(199, {pair(10, 10)})).has_value());
  const auto at200 = layout_task_params(card(200, {pair(10, 10)}));
  ASSERT_TRUE(at200.has_value());
  EXPECT_EQ(at200->title, (Point{0, 0}));
  EXPECT_EQ(at200->family_label, (Point{104, 4}));
  EXPECT_EQ(at200->family_box, (Point{178, 0}));  // runs past the edge: the header never wraps
  EXPECT_EQ(at200->pairs[0].label, (Point{0, 34}));
}

TEST(LayoutTaskParams, WrapsOnlyPastTheRightEdge) {
  struct Case {
    const char* name;
    int available;
    std::vector<PairSize> pairs;
    std::vector<Point> controls;  // where each pair's control lands
    std::vector<size_t> rows;
    std::vector<int> row_heights;
  };
  const int y0 = 24 + 10;
  const Case cases[] = {
      // 150, 150, 100 wide in 400: the third would end at 428.
      {"three in 400", 400, {pair(45, 100), pair(45, 100), pair(45, 50)},
       {{50, y0}, {214, y0}, {50, y0 + 20 + 7}}, {0, 0, 1}, {20, 20}},
      // The second pair's right edge lands on 314 exactly.
      {"exact edge", 314, {pair(45, 100), pair(45, 100), pair(10, 10)},
       {{50, y0}, {214, y0}, {15, y0 + 27}}, {0, 0, 1}, {20, 20}},
      {"one past the edge", 313, {pair(45, 100), pair(45, 100)}, {{50, y0}, {50, y0 + 27}}, {0, 1}, {20, 20}},
      // Wider than the card: alone on its row, the next pair starts another.
      {"too wide", 250, {pair(100, 400), pair(10, 10), pair(10, 10)},
       {{105, y0}, {15, y0 + 27}, {54, y0 + 27}}, {0, 1, 1}, {20, 20}},
      {"too wide first of a later row", 250, {pair(10, 10), pair(100, 400)},
       {{15, y0}, {105, y0 + 27}}, {0, 1}, {20, 20}},
      // Rows are as tall as their tallest pair; shorter pairs stay at the top.
      {"mixed heights", 240, {pair(40, 60, 17, 24), pair(40, 60, 30, 40), pair(40, 60)},
       {{45, y0}, {164, y0}, {45, y0 + 40 + 7}}, {0, 0, 1}, {40, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = layout_task_params(card(c.available, c.pairs));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->pairs.size(), c.pairs.size());
    for (size_t i = 0; i < c.pairs.size(); ++i) {
      EXPECT_EQ(out->pairs[i].control, c.controls[i]) << "pair " << i;
      EXPECT_EQ(out->pairs[i].row, c.rows[i]) << "pair " << i;
      EXPECT_EQ(out->pairs[i].label.x, c.controls[i].x - c.pairs[i].label.width - 5) << "pair " << i;
    }
    EXPECT_EQ(out->row_heights, c.row_heights);
  }
}

TEST(LayoutTaskParams, CentresTheShorterWidgetOfAPair) {
  const auto out = layout_task_params(card(600, {pair(30, 60, 17, 24), pair(30, 60, 25, 20), pair(30, 60, 20, 25)}));
  ASSERT_TRUE(out.has_value());
  const int y0 = 34;
  EXPECT_EQ(out->pairs[0].control.y, y0);
  EXPECT_EQ(out->pairs[0].label.y, y0 + 3);  // 17 beside 24
  EXPECT_EQ(out->pairs[1].label.y, y0);
  EXPECT_EQ(out->pairs[1].control.y, y0 + 2);  // 5 / 2 rounds down
  EXPECT_EQ(out->pairs[2].label.y, y0 + 2);
}

TEST(LayoutTaskParams, SaveButtonAndCardHeight) {
  struct Case {
    const char* name;
    ParamsMeasure m;
    Point save;
    int height;
  };
  ParamsMeasure tall = card(600, {pair(30, 60, 20, 74)});
  ParamsMeasure none = card(600, {});
  none.title = {90, 38};
  ParamsMeasure narrow_button = card(220, {pair(30, 60)});
  narrow_button.save_button = {260, 36};
  const Case cases[] = {
      // Row at 34, 74 high, 12 below it: the button at 120, the card 120 + 36 + 24.
      {"button at 120", tall, {496, 120}, 180},
      // No pairs: the button 12 below where the first row would start.
      {"no pairs", none, {496, 60}, 164},
      {"button wider than the card", narrow_button, {0, 66}, 164},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = layout_task_params(c.m);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->save_button, c.save);
    EXPECT_EQ(out->card_height, c.height);
  }
  // Laying out twice gives the same places.
  const ParamsMeasure m = card(400, {pair(45, 100), pair(45, 100), pair(45, 50)});
  EXPECT_EQ(layout_task_params(m)->pairs, layout_task_params(m)->pairs);
}

// ---- when a layout runs ----

struct Debounce {
  ui::ManualTimers timers;
  int last_width = 0;
  ui::TimerId job = 0;
  int layouts = 0;
  int measured = 0;
  int measures = 0;

  bool resize(std::optional<int> width) {
    return schedule_task_params_layout(
        width,
        [this] {
          ++measures;
          return measured;
        },
        last_width, job, timers, [this] {
          job = 0;
          ++layouts;
        });
  }
};

TEST(ParamsLayoutDebounce, AcceptsWidthsByTheFloorAndTheDeadBand) {
  struct Step {
    std::optional<int> width;
    bool accepted;
    int last_width;  // remembered afterwards
  };
  const std::vector<Step> steps = {
      {199, false, 0},  // below the floor
      {200, true, 200},  // the first width of at least 200 always starts a timer
      {203, false, 200},
      {197, false, 200},  // within 3 px either way
      {204, true, 204},   // exactly 4 px
      {150, false, 204},  // a shrink below the floor is not remembered...
      {206, false, 204},  // ...so growing back close to the last width starts nothing
      {208, true, 208},
  };
  Debounce d;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(d.resize(steps[i].width), steps[i].accepted);
    EXPECT_EQ(d.last_width, steps[i].last_width);
  }
  EXPECT_EQ(d.measures, 0);
}

TEST(ParamsLayoutDebounce, BurstsCollapseIntoOneLayoutEightyMillisecondsAfterTheLast) {
  Debounce d;
  std::vector<ui::TimerId> armed;
  for (int w : {300, 320, 340, 360, 380}) {
    ASSERT_TRUE(d.resize(w));
    armed.push_back(d.job);
  }
  ASSERT_EQ(d.timers.pending().size(), 1u);
  EXPECT_EQ(d.timers.pending()[0].id, armed.back());
  EXPECT_EQ(d.timers.pending()[0].delay, std::chrono::milliseconds(80));
  EXPECT_FALSE(d.timers.pending()[0].idle);
  EXPECT_EQ(d.timers.cancelled(), std::vector<ui::TimerId>(armed.begin(), armed.end() - 1));
  EXPECT_EQ(d.timers.run_pending(), 1u);
  EXPECT_EQ(d.layouts, 1);
  EXPECT_EQ(d.job, 0u);
  // The width was remembered when the timer started, not when the layout ran.
  EXPECT_EQ(d.last_width, 380);
  // After the layout ran, the next resize cancels nothing.
  ASSERT_TRUE(d.resize(400));
  EXPECT_EQ(d.timers.cancelled().size(), armed.size() - 1);
}

TEST(ParamsLayoutDebounce, WithoutAnEventMeasuresThePanel) {
  Debounce d;
  d.measured = 420;
  EXPECT_TRUE(d.resize(std::nullopt));
  EXPECT_EQ(d.measures, 1);
  EXPECT_EQ(d.last_width, 420);
  d.measured = 150;
  EXPECT_FALSE(d.resize(std::nullopt));
  EXPECT_EQ(d.measures, 2);
}

// A pass that flushes the idle queue the way Tk's "update idletasks" does: it
// keeps running idle callbacks until none is left, also those armed meanwhile.
struct Flushing {
  ui::ManualTimers timers;
  int passes = 0;
  int depth = 0, deepest = 0;
  int flush_rounds = 0;
  std::function<void()> during;  // what the pass does before flushing
  ReentrantPass gate{timers, [this] {
                       ++passes;
                       deepest = std::max(deepest, ++depth);
                       if (during) during();
                       while (timers.run_pending() > 0 && ++flush_rounds < 50) {
                       }
                       --depth;
                     }};
};

TEST(ReentrantPass, ANestedRequestRunsOneIdleTurnAfterThePass) {
  Flushing f;
  // Two layout requests queued on the idle queue while the pass measures.
  f.during = [&] {
    if (f.passes == 1) {
      f.timers.after_idle([&] { f.gate.request(); });
      f.timers.after_idle([&] { f.gate.request(); });
    }
  };
  f.gate.request();
  EXPECT_EQ(f.passes, 1);
  EXPECT_EQ(f.deepest, 1);
  EXPECT_LT(f.flush_rounds, 50);  // the flush ended: nothing re-armed itself inside it
  EXPECT_FALSE(f.gate.running());
  // Both requests became one pass, queued for the next idle turn.
  ASSERT_NE(f.gate.deferred(), 0u);
  ASSERT_EQ(f.timers.pending().size(), 1u);
  EXPECT_TRUE(f.timers.pending()[0].idle);
  EXPECT_EQ(f.timers.run_pending(), 1u);
  EXPECT_EQ(f.passes, 2);
  EXPECT_EQ(f.deepest, 1);
  EXPECT_EQ(f.gate.deferred(), 0u);
  EXPECT_TRUE(f.timers.pending().empty());
}

TEST(ReentrantPass, ALaterPassTakesTheQueuedOnesPlaceAndTeardownDropsIt) {
  Flushing f;
  f.during = [&] {
    if (f.passes == 1) f.gate.request();  // a nested request made directly
  };
  f.gate.request();
  const ui::TimerId queued = f.gate.deferred();
  ASSERT_NE(queued, 0u);
  // A resize timer's pass runs first: it covers the queued one.
  f.gate.request();
  EXPECT_EQ(f.passes, 2);
  EXPECT_EQ(f.gate.deferred(), 0u);
  EXPECT_EQ(f.timers.cancelled(), std::vector<ui::TimerId>{queued});
  EXPECT_TRUE(f.timers.pending().empty());

  f.during = [&] { f.gate.request(); };
  f.gate.request();
  ASSERT_NE(f.gate.deferred(), 0u);
  f.gate.cancel();
  EXPECT_EQ(f.gate.deferred(), 0u);
  EXPECT_TRUE(f.timers.pending().empty());
}

TEST(ReentrantPass, AFailingPassStillQueuesTheNestedRequest) {
  ui::ManualTimers timers;
  int passes = 0;
  ReentrantPass* self = nullptr;
  ReentrantPass gate(timers, [&] {
    if (++passes == 1) {
      self->request();
      throw std::runtime_error("widget gone");
    }
  });
  self = &gate;
  EXPECT_THROW(gate.request(), std::runtime_error);
  EXPECT_FALSE(gate.running());
  EXPECT_EQ(timers.run_pending(), 1u);
  EXPECT_EQ(passes, 2);
}

}  // namespace
}  // namespace kestrune::workspace
