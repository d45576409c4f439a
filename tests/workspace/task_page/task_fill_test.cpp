// Filling the task page for an opened playbook under Xvfb, against a
// catalogue the test writes: the texts, folder cards, style cards, section
// order and control states of each kind of entrance, the one-click defaults
// in the main window's variables, the custom playbook's hidden style row,
// opening a playbook twice, a catalogue changed on disk between two fills,
// an error ending the fill before the page switch, the mode states behind
// the parameter card's boxes, the reference usage, saved rows coming back,
// a click through the page and the theme repainting the cards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalog/default_catalog.h"
#include "ui/variables.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_page_rules.h"
#include "workspace/task_page/task_params_panel.h"
#include "workspace/task_page/task_style_cards.h"
#include "workspace/shell/visual_workspace.h"
#include "workspace/workspace_fixture.h"
#include "support/skips.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using workspace::TaskPage;

// Opens playbooks in a real VisualWorkspace over a catalogue file and checks what the fill leaves
// in the widgets and variables. SetUp seeds the variables, writes and loads the catalogue, then
// builds the workspace, in that order, because the workspace works from both. open() turns an
// entrance id into its current row, asks the workspace to open the playbook and lets Tk settle;
// the tests then read texts, states and grid positions. One page and one set of variables serve
// all the openings within a test, so whatever an opening does not reset carries over to the next.
constexpr const char* kPrintTransferPrompt = "把素材图上的印花套到固定底图上。";

// The stand-in main window with its variables in Tcl, as the real one keeps
// them, and the print transfer's texts handed over.
class FillHost : public testing::StandInWindow {
 public:
  FillHost() : tk_vars(tk()) {
    neighbours.print_transfer_mode = std::string(workspace::REFERENCE_USAGES[1]);
    neighbours.print_transfer_default_prompt = kPrintTransferPrompt;
  }
  ui::VariableStore& variables() override { return tk_vars; }
  ui::TkVariableStore tk_vars;
};

// The first prompt is stored twice, alone under "prompt" and again in the list. Without prompts
// the text is "" and the "prompts" key is left out altogether: "风格甲" gets "一" and a list of four,
// "风格乙" just the empty text.
ojson style(const std::string& name, std::vector<std::string> prompts = {}) {
  ojson s = ojson::object();
  s["name"] = name;
  s["prompt"] = prompts.empty() ? "" : prompts[0];
  if (!prompts.empty()) s["prompts"] = prompts;
  return s;
}

// An entrance with its custom playbook first and one more playbook "<id>套版"
// of three styles; the second style lists four catalogue prompts.
ojson entrance(const std::string& id, const std::string& name, const std::string& workflow = "") {
  ojson c = ojson::object();
  c["id"] = id;
  c["name"] = name;
  c["subtitle"] = "";
  c["custom_title"] = "自定义" + name;
  // Left out rather than written empty, so an entrance without a workflow looks like one that
  // never had the key.
  if (!workflow.empty()) c["workflow"] = workflow;
  ojson custom = ojson::object();
  custom["name"] = "自定义" + name;
  custom["styles"] = ojson::array({style("自定义" + name)});
  ojson playbook = ojson::object();
  playbook["name"] = id + "套版";
  // The position decides what each style tests: index 0 is the custom style, 1 has four catalogue
  // prompts, 2 has none.
  playbook["styles"] = ojson::array({style("自定义风格"), style("风格甲", {"一", "二", "三", "四"}), style("风格乙")});
  // The order is relied on throughout: open(id, 0) means the custom playbook and open(id, 1) the
  // one with three styles.
  c["playbooks"] = ojson::array({custom, playbook});
  return c;
}

class TaskFillTest : public testing::WorkspaceFixture {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    auto host = std::make_unique<FillHost>();
    // Taken before the move, since window_ owns the object from then on and this pointer keeps the
    // FillHost type for access to its variables.
    host_ = host.get();
    window_ = std::move(host);
    ui::VariableStore& vars = host_->variables();
    vars.set("builtin_prompt_kind_var", "Amazon A+ 提示词");
    vars.set("ref_mode_var", "单参考图");
    vars.set("max_refs_var", "3");
    vars.set("storage_mode_var", "总文件夹");
    // A value other than the "无" written by the one-click defaults, so that a fill which writes
    // them can be told from one that leaves the variables alone.
    for (const char* v : {"art_style_var", "artist_style_var", "pattern_layout_var", "ornament_pattern_var",
                          "similarity_var"})
      vars.set(v, "水彩");
    write_catalogue(default_entrances(), true);
    ws_ = std::make_unique<VisualWorkspace>(*window_, 0);
    ws_->finish();
    // Borrowed from the workspace and valid as long as ws_ is.
    page_ = &ws_->task_page();
    settle_all();
  }
  // The workspace was built on *window_, so it has to go before the base fixture takes its own
  // parts down.
  void TearDown() override {
    ws_.reset();
    testing::WorkspaceFixture::TearDown();
  }

  // The order matters in the test with the changed catalogue: the first entrance is the fallback
  // for one that has left, and the third is the one that moves. Three entrances name a workflow;
  // the others are told apart by their id.
  static std::vector<ojson> default_entrances() {
    return {entrance("pattern_remix", "图案裂变"),
            entrance("detail_page", "AI一键生成详情图"),
            entrance("reference_render", "参考图出图"),
            entrance("custom_img2img", "自定义图生图"),
            entrance("style_transfer", "风格转换"),
            entrance("garment_transfer", "服装转印", "transfer_pipeline"),
            entrance("name_batch", "定制改名", "custom_name_batch"),
            entrance("extract_batch", "提取改名", "extract_custom_name")};
  }
  // A catalogue copy holding `entrances`; loaded at once, or left for the
  // next fill to notice.
  void write_catalogue(const std::vector<ojson>& entrances, bool load) {
    // Starts from the built-in document so that everything besides the categories stays as the
    // loader expects it.
    ojson doc = catalog::build_default_entry_catalog();
    doc["categories"] = ojson::array();
    for (const auto& e : entrances) doc["categories"].push_back(e);
    // Each write carries a higher version than the one before it.
    doc["version"] = ++window_->version;
    fs::create_directories(window_->paths.persistent_catalog_file.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the reload below reads it.
    std::ofstream(window_->paths.persistent_catalog_file) << doc.dump();
    if (load) window_->catalogue->reload_entry_catalog_if_changed(true);
  }
  // Looks in the tables loaded at the moment. After a write with `load` false it still gives the
  // old rows, which is just what a caller with an outdated row would hold.
  size_t row_of(const std::string& id) {
    const auto tables = window_->catalogue->tables();
    for (size_t i = 0; i < tables->img2img_methods.size(); ++i)
      if (tables->img2img_methods[i].id == id) return i;
    ADD_FAILURE() << "no entrance " << id;
    return 0;
  }
  // Builds the name the catalogue gives that playbook: for "detail_page" playbook 0 is
  // "自定义AI一键生成详情图" and playbook 1 is "detail_page套版". Valid for these two indices.
  void open(const std::string& id, size_t playbook) {
    const size_t row = row_of(id);
    const std::string name = playbook == 0 ? "自定义" + window_->catalogue->tables()->img2img_methods[row].title
                                           : id + "套版";
    ws_->open_img2img_playbook(row, playbook, name);
    settle_all();
  }
  const std::string& w(std::string_view attribute) { return page_->path(attribute); }
  std::string text(std::string_view attribute) { return eval({w(attribute), "cget", "-text"}); }
  std::string state(std::string_view attribute) { return eval({w(attribute), "cget", "-state"}); }
  // Asks which geometry manager holds the widget, not whether it is visible, so the answer does
  // not depend on the page being mapped. A widget taken out of the grid has an empty manager.
  bool gridded(std::string_view attribute) { return eval({"winfo", "manager", w(attribute)}) == "grid"; }
  std::string var(std::string_view name) { return host_->variables().get(name); }
  std::string grid_row(std::string_view attribute) { return grid_info(w(attribute))["-row"]; }
  // Card `i`'s click binding, as the pointer would run it.
  void eval_script_click(size_t i) {
    // Reads the bound script and runs it directly, so no pointer event is needed. Event fields are
    // not substituted this way, and at() throws for a card that does not exist.
    window_->tk().eval_script(eval({"bind", page_->style_cards().cards().at(i), "<Button-1>"}));
    settle_all();
  }

  FillHost* host_ = nullptr;
  std::unique_ptr<VisualWorkspace> ws_;
  TaskPage* page_ = nullptr;
};

TEST_F(TaskFillTest, EachKindOfEntranceFillsThePageByItsRules) {
  const std::string plain_ref = "▰  选择参考图文件夹（可选）";
  const std::string plain_hint = "留空时不上传参考图；选择后固定使用文件夹内第一张图片";
  // One row of expectations per entrance. The art state covers all five style boxes, and
  // styles_first tells whether the style row stands above the parameter card or below it.
  struct Case {
    std::string id;
    std::string reference_title, reference_hint;
    bool reference_shown;
    bool document_shown;
    std::string input_title, input_hint, output_hint;
    std::string art_state, prompt_mode_state, product_state;
    bool defaults;  // one-click defaults written
    bool styles_first;
  };
  const std::string sku_output = "桌面日期目录：按存储方式保存结果及对应SKU核对图";
  const std::string plain_in = "▰  选择图片文件夹", plain_in_hint = "选择需要处理的原始图片文件夹",
                    plain_out = "选择生成结果的保存文件夹";
  // "detail_page" is the one case with the one-click defaults and "style_transfer" the one with
  // the parameters first; the rows around them show that neither trait is left behind for the next
  // entrance.
  const std::vector<Case> cases = {
      {"pattern_remix", plain_ref, plain_hint, false, false, plain_in, plain_in_hint, plain_out, "readonly", "disabled",
       "disabled", false, true},
      {"detail_page", plain_ref, plain_hint, false, false, plain_in, plain_in_hint, plain_out, "disabled", "readonly",
       "normal", true, true},
      {"reference_render", "▰  参考图文件夹（按编号逐张套图）", "每张生产图依次搭配全部参考图；一条提示词可用于整组", true,
       false, plain_in, plain_in_hint, plain_out, "readonly", "disabled", "disabled", false, true},
      {"custom_img2img", plain_ref, plain_hint, true, false, plain_in, plain_in_hint, plain_out, "readonly", "readonly",
       "normal", false, true},
      {"style_transfer", plain_ref, plain_hint, false, false, plain_in, plain_in_hint, plain_out, "readonly",
       "disabled", "disabled", false, false},
      {"garment_transfer", "▰  参考图文件夹（正面.jpg、背面.jpg、左侧.jpg、右侧.jpg）",
       "文件名也可以是1、2、3、4，按顺序对应正面、背面、左侧、右侧；仅1、2也可以。", true, false, plain_in, plain_in_hint,
       plain_out, "readonly", "disabled", "disabled", false, true},
      {"name_batch", plain_ref, plain_hint, false, true, "▰  SKU 图片搜索文件夹", "递归搜索子文件夹，图片文件名必须等于SKU货号",
       sku_output, "readonly", "disabled", "disabled", false, true},
      {"extract_batch", plain_ref, plain_hint, false, true, "▰  SKU 图片搜索文件夹（可选）",
       "填写后按SKU匹配；留空使用定制文档内商品图", sku_output, "readonly", "disabled", "disabled", false, true},
  };
  // All cases run on the same page, so each also checks that the fill undoes the panels, labels
  // and states of the entrance before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Set again for every case because "detail_page" changes both variables, and the cases after
    // it expect to find the old values untouched.
    host_->variables().set("storage_mode_var", "总文件夹");
    host_->variables().set("art_style_var", "水彩");
    open(c.id, 1);
    EXPECT_EQ(ws_->current_page(), ws_->img2img_task());
    EXPECT_EQ(ws_->current_img2img_category(), row_of(c.id));
    EXPECT_EQ(text("task_title"), c.id + "套版");
    EXPECT_EQ(text("task_style_heading"), "✿  选择" + c.id + "套版风格");
    EXPECT_EQ(page_->style_cards().cards().size(), 3u);
    EXPECT_EQ(text("task_reference_title_label"), c.reference_title);
    EXPECT_EQ(text("task_reference_hint_label"), c.reference_hint);
    EXPECT_TRUE(gridded("task_reference_hint_label"));
    // The usage box and the hint label are checked together: for each of these entrances the hint
    // is shown and the box is not.
    EXPECT_FALSE(gridded("task_reference_usage_box"));
    EXPECT_EQ(gridded("task_reference_folder_panel"), c.reference_shown);
    EXPECT_EQ(gridded("custom_name_document_panel"), c.document_shown);
    EXPECT_EQ(text("task_input_title_label"), c.input_title);
    EXPECT_EQ(text("task_input_hint_label"), c.input_hint);
    EXPECT_EQ(text("task_output_hint_label"), c.output_hint);
    EXPECT_TRUE(gridded("task_style_prompt_row"));
    for (const char* box : {"task_art_style_box", "task_artist_style_box", "task_pattern_layout_box",
                            "task_ornament_pattern_box", "task_similarity_box"})
      EXPECT_EQ(state(box), c.art_state) << box;
    EXPECT_EQ(state("task_builtin_prompt_mode_box"), c.prompt_mode_state);
    EXPECT_EQ(state("task_product_name_entry"), c.product_state);
    EXPECT_EQ(var("storage_mode_var"), c.defaults ? "单独文件夹" : "总文件夹");
    EXPECT_EQ(var("art_style_var"), c.defaults ? "无" : "水彩");
    // With the styles first, the style row takes grid row 2 and the parameters 3; otherwise the
    // parameters take 2 and the style row moves down to 4.
    if (c.styles_first) {
      EXPECT_EQ(grid_row("task_style_prompt_row"), "2");
      EXPECT_EQ(grid_row("task_params_panel"), "3");
    } else {
      EXPECT_EQ(grid_row("task_params_panel"), "2");
      EXPECT_EQ(grid_row("task_style_prompt_row"), "4");
    }
    // The run buttons keep their row under the scrolling area in every kind.
    EXPECT_EQ(grid_row("task_actions_row"), "2");
    EXPECT_EQ(grid_row("task_preview_box"), "5");
    // The reset: the custom style alone, single selection, no status.
    EXPECT_EQ(var(workspace::TASK_STYLE_VAR), "0");
    EXPECT_EQ(var("task_style_select_mode_var"), "单选");
    EXPECT_EQ(page_->task_selected_style_indices(), std::vector<long long>{0});
    EXPECT_EQ(var(workspace::TASK_STATUS_VAR), "");
    // The prompt count box: a fresh page is a custom entry, except for the
    // custom-name batches and the full custom entrance.
    const std::string spin = w("task_prompt_count_spin");
    // For these three entrances the box is fixed at one prompt; the others let the user go up to
    // 999.
    if (c.id == "name_batch" || c.id == "extract_batch" || c.id == "custom_img2img") {
      EXPECT_EQ(eval({spin, "cget", "-to"}), "1");
      EXPECT_EQ(eval({spin, "cget", "-state"}), "disabled");
    } else {
      EXPECT_EQ(eval({spin, "cget", "-to"}), "999");
      EXPECT_EQ(eval({spin, "cget", "-state"}), "normal");
    }
    // rfind with position 0 is a test for a prefix: the hint must begin with zero filled rows,
    // whatever follows.
    EXPECT_EQ(var(workspace::TASK_PROMPT_HINT_VAR).rfind("已填写 0 条", 0), 0u) << var(workspace::TASK_PROMPT_HINT_VAR);
  }
}

TEST_F(TaskFillTest, TheCustomPlaybookHidesTheStyleRowAndKeepsItsOneCard) {
  // Opens the other playbook first so that the style row is really on the page before the custom
  // one has to remove it.
  open("detail_page", 1);
  open("detail_page", 0);
  EXPECT_FALSE(gridded("task_style_prompt_row"));
  EXPECT_EQ(page_->style_cards().cards().size(), 1u);
  EXPECT_EQ(text("task_title"), "自定义AI一键生成详情图");
  // Another playbook shows the row again.
  open("pattern_remix", 1);
  EXPECT_TRUE(gridded("task_style_prompt_row"));
}

TEST_F(TaskFillTest, OpeningThePlaybookTwiceStartsAfresh) {
  open("detail_page", 1);
  // A copy of the card paths, needed after the second opening has replaced the page's own list.
  const auto first = page_->style_cards().cards();
  page_->select_task_style(2);
  ASSERT_EQ(var(workspace::TASK_STYLE_VAR), "2");
  // Leaves the page in multiple selection with cards chosen, the state furthest from the default,
  // so that every part of the reset has something to undo.
  host_->variables().set("task_style_select_mode_var", "多选");
  page_->change_task_style_select_mode();
  page_->select_task_style(1);
  // Taken just before the second opening. Comparing the whole list of names, not its length, also
  // catches a command that was replaced by one with a new name.
  const auto commands = eval({"info", "commands", "::kestrune::*"});
  open("detail_page", 1);
  // The old widgets must be destroyed and not merely taken out of the layout, or each opening
  // would add three more canvases.
  for (const auto& card : first) EXPECT_EQ(eval({"winfo", "exists", card}), "0") << card;
  ASSERT_EQ(page_->style_cards().cards().size(), 3u);
  EXPECT_NE(page_->style_cards().cards(), first);
  EXPECT_EQ(var(workspace::TASK_STYLE_VAR), "0");
  EXPECT_EQ(var("task_style_select_mode_var"), "单选");
  EXPECT_EQ(page_->task_selected_style_indices(), std::vector<long long>{0});
  EXPECT_EQ(eval({"info", "commands", "::kestrune::*"}), commands) << "new cards add no commands";
  // The cards are laid out at idle time in the strip's columns.
  const int columns = workspace::style_card_columns(std::nullopt, widgets::winfo_int(window_->tk(), "width",
                                                                                       w("task_style_frame")));
  EXPECT_EQ(grid_info(page_->style_cards().cards()[2])["-column"], std::to_string(2 % columns));
}

TEST_F(TaskFillTest, ACatalogueChangedOnDiskBetweenTwoFills) {
  open("reference_render", 1);
  const size_t before = ws_->current_img2img_category();
  // The entrance moves to the end; the caller still holds its old row.
  auto entrances = default_entrances();
  // "reference_render" goes from row 2 to row 7, and row 2 now belongs to "custom_img2img".
  // Opening with the old row must follow the entrance's id and not the number.
  ojson moved = entrances[2];
  entrances.erase(entrances.begin() + 2);
  entrances.push_back(moved);
  // Written but not loaded, so the opening itself has to notice the new file.
  write_catalogue(entrances, false);
  ws_->open_img2img_playbook(before, 1, "reference_render套版");
  settle_all();
  EXPECT_EQ(ws_->current_img2img_category(), entrances.size() - 1);
  EXPECT_EQ(window_->catalogue->tables()->img2img_methods[ws_->current_img2img_category()].id, "reference_render");
  EXPECT_EQ(text("task_reference_title_label"), "▰  参考图文件夹（按编号逐张套图）");
  EXPECT_TRUE(gridded("task_reference_folder_panel"));
  EXPECT_EQ(page_->style_cards().cards().size(), 3u);

  // The entrance leaves the catalogue: the first entrance takes its place,
  // with its own rules; the title keeps the playbook's name.
  open("style_transfer", 1);
  entrances.erase(std::find_if(entrances.begin(), entrances.end(),
                               [](const ojson& e) { return e["id"] == "style_transfer"; }));
  write_catalogue(entrances, false);
  // row_of still finds the entrance, because the loaded tables are the old ones until the opening
  // reads the changed file.
  ws_->open_img2img_playbook(row_of("style_transfer"), 1, "style_transfer套版");
  settle_all();
  EXPECT_EQ(ws_->current_img2img_category(), 0u);
  EXPECT_EQ(text("task_title"), "style_transfer套版");
  // "style_transfer" would have put the style row at 4, so a 2 shows that the rules come from the
  // replacement.
  EXPECT_EQ(grid_row("task_style_prompt_row"), "2") << "the first entrance's section order";
  EXPECT_EQ(state("task_builtin_prompt_mode_box"), "disabled");
}

TEST_F(TaskFillTest, AnErrorEndsTheFillBeforeThePageSwitch) {
  std::vector<std::string> reported;
  // Collects what the Tk callbacks throw. The click below runs as a callback, so its exception
  // arrives here and not in the test body.
  ui::set_callback_error_handler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      reported.push_back(ex.what());
    }
  });
  // Goes to the entrance's own page first: its playbook cards are needed for the click, and it is
  // the page that must still be current after the error.
  ws_->select_img2img(row_of("detail_page"));
  settle_all();
  const auto cards = ws_->playbook_cards();
  ASSERT_GE(cards.size(), 2u);
  // A widget the fill writes is gone: the fill stops there.
  eval({"destroy", w("task_style_heading")});
  window_->tk().eval_script(eval({"bind", cards[1], "<Button-1>"}));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("heading"), std::string::npos) << reported[0];
  EXPECT_EQ(ws_->current_page(), ws_->img2img_category()) << "the page switch did not run";
  EXPECT_EQ(text("task_title"), "detail_page套版") << "the steps before the error stay done";
  EXPECT_TRUE(page_->style_cards().cards().empty()) << "the steps after it did not run";
}

TEST_F(TaskFillTest, ModeBoxesRunTheirStates) {
  open("detail_page", 1);
  const std::string spin = w("task_prompt_count_spin");
  // Setting a variable does not make a combobox send its selection event, so the tests set the
  // value first and then generate the event the handler is bound to.
  auto selected = [&](std::string_view box) { eval({"event", "generate", w(box), "<<ComboboxSelected>>"}); };
  // A built-in style of a one-click entrance, not the carousel kind: one
  // prompt, the box disabled up to the style's four catalogue prompts.
  page_->select_task_style(1);
  EXPECT_EQ(var(workspace::TASK_PROMPT_COUNT_VAR), "1");
  EXPECT_EQ(eval({spin, "cget", "-to"}), "4");
  EXPECT_EQ(eval({spin, "cget", "-state"}), "disabled");
  // "提示词模式": the carousel brings the remembered count (10) within 4.
  host_->variables().set("builtin_prompt_kind_var", "轮播图提示词");
  selected("task_builtin_prompt_mode_box");
  EXPECT_EQ(var(workspace::TASK_PROMPT_COUNT_VAR), "4");
  EXPECT_EQ(eval({spin, "cget", "-state"}), "normal");
  EXPECT_EQ(page_->params_panel().last_builtin_multi_count, 4);
  // A style without catalogue prompts: up to 10.
  page_->select_task_style(2);
  EXPECT_EQ(eval({spin, "cget", "-to"}), "10");
  EXPECT_EQ(var(workspace::TASK_PROMPT_COUNT_VAR), "4");

  // "参考图模式".
  struct Ref {
    const char* mode;
    const char* value;
    const char* result;
    const char* spin_state;
  };
  // With several references the number is kept within 2 to 9: 12 becomes 9, while 0 and 1 become
  // 2. Text that is no number gives 3. The mode is compared without its outer spaces, and the
  // single mode forces 1 and disables the box.
  for (const Ref& r : std::vector<Ref>{{" 多参考图 ", "12", "9", "normal"},
                                       {"多参考图", "0", "2", "normal"},
                                       {"多参考图", "abc", "3", "normal"},
                                       {"单参考图", "5", "1", "disabled"},
                                       {"多参考图", "1", "2", "normal"}}) {
    host_->variables().set("ref_mode_var", r.mode);
    host_->variables().set("max_refs_var", r.value);
    selected("task_reference_mode_box");
    EXPECT_EQ(var("max_refs_var"), r.result) << r.mode << r.value;
    EXPECT_EQ(state("task_max_refs_spin"), r.spin_state) << r.mode << r.value;
  }

  // "入口选择": the selection starts over from the current style.
  host_->variables().set("builtin_prompt_kind_var", "Amazon A+ 提示词");
  host_->variables().set("task_style_select_mode_var", "多选");
  selected("task_style_select_mode_box");
  page_->select_task_style(1);
  // Style 2 was current when the mode changed, so it starts the selection, and style 1 is added
  // behind it; the list keeps the order of choosing, not that of the cards.
  EXPECT_EQ(page_->task_selected_style_indices(), (std::vector<long long>{2, 1}));
  host_->variables().set("task_style_select_mode_var", "单选");
  selected("task_style_select_mode_box");
  // Going back to single selection keeps the style chosen last and drops the other.
  EXPECT_EQ(page_->task_selected_style_indices(), std::vector<long long>{1});
}

TEST_F(TaskFillTest, AClickThroughThePageFollowsTheStyle) {
  open("pattern_remix", 1);
  // The row widgets stay the same while styles change; their text and state are swapped, so this
  // reference serves the whole test.
  const auto& texts = page_->task_prompt_texts();
  eval({texts[0], "insert", "1.0", "我的提示词"});
  // Style 2 has no catalogue prompts and still counts as 1; style 1, clicked next, brings the
  // count to its four prompts.
  eval_script_click(2);
  // A built-in style: rows read-only and empty, the count its catalogue's.
  EXPECT_EQ(eval({texts[0], "cget", "-state"}), "disabled");
  EXPECT_EQ(eval({texts[0], "get", "1.0", "end-1c"}), "");
  EXPECT_EQ(var(workspace::TASK_PROMPT_COUNT_VAR), "1");
  eval_script_click(1);
  EXPECT_EQ(var(workspace::TASK_PROMPT_COUNT_VAR), "4");
  // Back to the custom style: the typed row again.
  eval_script_click(0);
  EXPECT_EQ(eval({texts[0], "cget", "-state"}), "normal");
  // The typed text was never saved by the test, so the page itself has to keep the custom rows
  // while a built-in style is shown.
  EXPECT_EQ(eval({texts[0], "get", "1.0", "end-1c"}), "我的提示词");
}

TEST_F(TaskFillTest, SavedRowsComeBackWhenThePlaybookIsOpenedAgain) {
  open("detail_page", 1);
  const auto& texts = page_->task_prompt_texts();
  eval({texts[0], "insert", "1.0", "第一条"});
  // Row 1 is left blank on purpose: a save that closed the gap would bring "第三条" back in the wrong
  // row.
  eval({texts[2], "insert", "1.0", "第三条"});
  page_->save_task_prompts();
  open("pattern_remix", 1);
  // Saved rows belong to their playbook, so another one must start with an empty first row.
  EXPECT_EQ(eval({texts[0], "get", "1.0", "end-1c"}), "");
  open("detail_page", 1);
  EXPECT_EQ(eval({texts[0], "get", "1.0", "end-1c"}), "第一条");
  EXPECT_EQ(eval({texts[1], "get", "1.0", "end-1c"}), "");
  EXPECT_EQ(eval({texts[2], "get", "1.0", "end-1c"}), "第三条");
  EXPECT_EQ(page_->custom_prompt_cache().at(2), "第三条");
  // The hint counts the filled rows, which are two, not the position of the last one, which is
  // three.
  EXPECT_EQ(var(workspace::TASK_PROMPT_HINT_VAR), "已填写 2 条 · 本次使用前 2 条");
}

TEST_F(TaskFillTest, ThePrintTransferUsageSeedsOnlyBlankRows) {
  open("reference_render", 1);
  const auto& texts = page_->task_prompt_texts();
  host_->variables().set(workspace::TASK_REFERENCE_USAGE_VAR, std::string(workspace::REFERENCE_USAGES[1]));
  // The variable has to be set before this call, which reads it and then writes the labels and,
  // where the row is blank, the prompt.
  page_->update_reference_usage();
  EXPECT_EQ(text("task_reference_title_label"), "▰  产品底图文件夹（必选，只放1张底图）");
  EXPECT_EQ(text("task_reference_hint_label"), "素材放在图片文件夹；这里放固定产品底图，每次只套用1张素材");
  // The text comes from the main window's neighbours, where FillHost put it, and the prompt count
  // follows the one filled row.
  EXPECT_EQ(eval({texts[0], "get", "1.0", "end-1c"}), kPrintTransferPrompt);
  EXPECT_EQ(var(workspace::TASK_PROMPT_COUNT_VAR), "1");
  // Back to the normal usage: the labels only; then rows with text stay.
  eval({texts[0], "delete", "1.0", "end"});
  eval({texts[0], "insert", "1.0", "用户的"});
  host_->variables().set(workspace::TASK_REFERENCE_USAGE_VAR, std::string(workspace::REFERENCE_USAGES[0]));
  page_->update_reference_usage();
  EXPECT_EQ(text("task_reference_title_label"), "▰  选择参考图文件夹（可选）");
  host_->variables().set(workspace::TASK_REFERENCE_USAGE_VAR, std::string(workspace::REFERENCE_USAGES[1]));
  page_->update_reference_usage();
  EXPECT_EQ(eval({texts[0], "get", "1.0", "end-1c"}), "用户的");
}

TEST_F(TaskFillTest, TheThemeRepaintsTheCards) {
  open("detail_page", 1);
  const std::string card = page_->style_cards().cards()[1];
  // "find all" lists a canvas's items from the bottom up, so `item` is a place in the stacking
  // order and not an item id.
  auto fill = [&](size_t item) { return eval({card, "itemcget", widgets::split_words(eval({card, "find", "all"}))[item], "-fill"}); };
  EXPECT_EQ(fill(1), "#292929");
  // Sets the theme the window holds as well as passing it on, so that both sources agree. The same
  // card is read again without a new opening, which shows that the items are recoloured in place.
  window_->theme = "light";
  ws_->apply_theme("light");
  EXPECT_EQ(fill(1), "#f7f7f7");
  EXPECT_EQ(fill(0), "#cbd2d9");
}

}  // namespace
}  // namespace kestrune
