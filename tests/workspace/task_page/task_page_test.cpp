// The task page's form under Xvfb, queried through Tcl: its widget tree and
// grid options, the column shares, the prompt rows and their clicks, the
// wheel over every part of the page, the choosers with a recording dialog,
// opening folders with a fake opener on PATH, the scrollbar, the run buttons
// and the window-wide router. Hover with the real pointer is in the
// *PointerTest suite at the end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/paths.h"
#include "core/text.h"
#include "ui/variables.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_page_rules.h"
#include "workspace/task_page/task_prompt_rows_rules.h"
#include "workspace/shell/visual_workspace.h"
#include "support/fake_opener.h"
#include "support/skips.h"
#include "support/tk_focus.h"
#include "workspace/workspace_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using workspace::FolderCard;
using workspace::TaskPage;

// The stand-in main window with its variables in Tcl, as the real one keeps
// them, and the run controls recorded.
class TaskHost : public testing::StandInWindow {
 public:
  // tk_vars is built from the interpreter of the base class, which is complete before any member
  // is initialised. It is made even when the flag chooses the in-memory store.
  explicit TaskHost(bool tcl_variables) : tcl_variables_(tcl_variables), tk_vars(tk()) {}
  // Both arms are cast to the common base because the conditional operator needs one type to yield
  // a reference. The choice is fixed for the host's life, so the page sees the same store at every
  // call.
  ui::VariableStore& variables() override {
    return tcl_variables_ ? static_cast<ui::VariableStore&>(tk_vars) : static_cast<ui::VariableStore&>(vars);
  }
  // The run controls only leave a word in the log, in the order they were called, which
  // RunButtonsReachTheirHandlers compares as a whole.
  void toggle_pause_generation() override { events.push_back("pause"); }
  void stop_generation() override { events.push_back("stop"); }

  bool tcl_variables_;
  ui::TkVariableStore tk_vars;
};

// Every test gets a fresh workspace already showing the task page. The helpers drive it through
// Tcl commands and generated events and read the result back from Tk, so a check sees the widget's
// state rather than the page's own record of it.
class TaskPageTest : public testing::WorkspaceFixture {
 protected:
  // SetUp asks for this rather than the constructor, since a virtual call in the base constructor
  // would not reach a derived suite's override.
  virtual bool tcl_variables() const { return true; }
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    auto host = std::make_unique<TaskHost>(tcl_variables());
    // The typed pointer is taken before the host is moved into the helper. Tests need it for
    // tk_vars, which the base window type does not offer.
    host_ = host.get();
    ws_ = workspace_on_task_page(std::move(host));
    page_ = &ws_->task_page();
  }
  // The workspace goes first because it was built on the window that the base fixture looks after.
  // page_ points into the workspace and must not be used after the reset.
  void TearDown() override {
    ws_.reset();
    testing::WorkspaceFixture::TearDown();
  }
  const std::string& w(std::string_view attribute) { return page_->path(attribute); }
  // yview answers with two fractions, the first and last visible part of the scroll region. The
  // first is 0.0 exactly when the view is at the top.
  double top() { return std::stod(widgets::split_words(eval({w("task_canvas"), "yview"}))[0]); }
  double text_top(const std::string& text) { return std::stod(widgets::split_words(eval({text, "yview"}))[0]); }
  // On X11 the wheel arrives as button 4 for up and button 5 for down. The settle afterwards lets
  // the bindings finish before the caller reads the view.
  void wheel(const std::string& widget, int button) {
    eval({"event", "generate", widget, "<Button-" + std::to_string(button) + ">"});
    settle();
  }
  std::string option(const std::string& widget, const std::string& name) { return eval({widget, "cget", name}); }

  TaskHost* host_ = nullptr;
  std::unique_ptr<VisualWorkspace> ws_;
  TaskPage* page_ = nullptr;
};

// Compares the options that Tk itself reports with a table of expectations. Only the options named
// in a row are checked, so one that a row leaves out may change without failing here.
TEST_F(TaskPageTest, WidgetTreeAndGridOptionsAsBuilt) {
  struct Placed {
    std::string attribute;
    std::string parent;  // attribute of the master ("" to skip)
    std::map<std::string, std::string> grid;
  };
  // The two folder cards are reached through folder_panel() and not by an attribute name, so they
  // stand outside the table and are checked after the loop.
  const std::string input = page_->folder_panel(FolderCard::input).path();
  const std::string output = page_->folder_panel(FolderCard::output).path();
  const std::vector<Placed> table = {
      {"task_header", "", {{"-row", "0"}, {"-column", "0"}, {"-sticky", "ew"}, {"-pady", "0 8"}}},
      {"task_holder", "", {{"-row", "1"}, {"-column", "0"}, {"-sticky", "nesw"}}},
      {"task_canvas", "task_holder", {{"-row", "0"}, {"-column", "0"}, {"-sticky", "nesw"}}},
      {"task_columns", "task_inner", {{"-row", "0"}, {"-column", "0"}, {"-sticky", "nesw"}, {"-pady", "0 12"}}},
      {"task_left_panel", "task_columns", {{"-row", "0"}, {"-column", "0"}, {"-sticky", "nesw"}, {"-padx", "0 7"}}},
      {"task_folder_row", "task_left_panel", {{"-row", "0"}, {"-sticky", "ew"}, {"-pady", "0 14"}}},
      {"task_reference_folder_panel", "task_left_panel", {{"-row", "1"}, {"-sticky", "ew"}, {"-pady", "0 14"}}},
      {"task_input_entry", "", {{"-row", "2"}, {"-column", "0"}, {"-sticky", "ew"}, {"-padx", "0 8"}}},
      {"task_input_browse_btn", "", {{"-row", "2"}, {"-column", "1"}}},
      {"task_output_title_label", "", {{"-row", "0"}, {"-columnspan", "3"}, {"-sticky", "w"}}},
      {"task_output_hint_label", "", {{"-row", "1"}, {"-columnspan", "3"}, {"-pady", "4 12"}}},
      // Its row follows the card's width: under the field in a narrow card.
      {"task_output_open_btn", "", {{"-column", "2"}, {"-padx", "8 0"}}},
      {"task_reference_usage_box", "", {{"-row", "4"}, {"-columnspan", "3"}, {"-sticky", "w"}, {"-pady", "8 0"}}},
      {"task_style_prompt_row", "task_left_panel", {{"-row", "2"}, {"-sticky", "ew"}, {"-pady", "0 12"}}},
      {"task_style_box", "task_style_prompt_row", {{"-row", "0"}, {"-sticky", "nesw"}}},
      {"task_prompt_panel", "task_columns", {{"-row", "0"}, {"-column", "1"}, {"-sticky", "new"}, {"-padx", "7 0"}}},
      {"task_prompt_header", "custom_prompt_frame", {{"-row", "0"}, {"-sticky", "ew"}, {"-pady", "0 9"}}},
      {"task_prompt_limit_label", "task_prompt_header", {{"-column", "1"}, {"-sticky", "e"}}},
      {"task_prompt_scroll_wrap", "custom_prompt_frame", {{"-row", "1"}, {"-sticky", "nesw"}}},
      {"task_prompt_footer", "custom_prompt_frame", {{"-row", "2"}, {"-sticky", "ew"}, {"-pady", "9 0"}}},
      {"task_prompt_hint_label", "task_prompt_footer", {{"-row", "0"}, {"-columnspan", "4"}, {"-sticky", "w"}}},
      {"task_prompt_delete_btn", "task_prompt_footer", {{"-row", "1"}, {"-column", "1"}, {"-sticky", "e"}}},
      {"task_prompt_add_btn", "task_prompt_footer", {{"-row", "1"}, {"-column", "2"}, {"-sticky", "e"}, {"-padx", "8 0"}}},
      {"task_prompt_save_btn", "task_prompt_footer", {{"-row", "1"}, {"-column", "3"}, {"-sticky", "e"}, {"-padx", "8 0"}}},
      // The run buttons lie under the scrolling area, never in it.
      {"task_actions_row", "", {{"-row", "2"}, {"-column", "0"}, {"-sticky", "ew"}, {"-in", ws_->img2img_task()}}},
      {"task_preview_box", "task_left_panel", {{"-row", "5"}, {"-sticky", "nesw"}, {"-pady", "6 0"}}},
      {"task_preview_frame", "task_preview_box", {{"-row", "1"}, {"-sticky", "nesw"}, {"-padx", "4"}, {"-pady", "4"}}},
      {"task_empty_preview", "task_preview_frame", {{"-sticky", "w"}, {"-padx", "12"}, {"-pady", "36"}}},
  };
  for (const Placed& p : table) {
    SCOPED_TRACE(p.attribute);
    auto info = grid_info(w(p.attribute));
    // An option that Tk does not report reads as an empty string through the map's operator[], so
    // the comparison fails with its key instead of ending the test.
    for (const auto& [key, value] : p.grid) EXPECT_EQ(info[key], value) << key;
    if (!p.parent.empty()) {
      EXPECT_EQ(info["-in"], w(p.parent));
    }
  }
  EXPECT_EQ(grid_info(input)["-padx"], "0 7");
  EXPECT_EQ(grid_info(output)["-column"], "1");
  EXPECT_EQ(grid_info(output)["-padx"], "7 0");
  // Tk answers with nothing for a widget that no grid manages, so an empty map means the card is
  // not placed, not that its options are blank.
  EXPECT_TRUE(grid_info(w("custom_name_document_panel")).empty()) << "the document card starts off the grid";
  // The form scrolls because it is embedded in the canvas as a window item. A task_inner that was
  // merely a child of the canvas would stay still when the view moves.
  EXPECT_EQ(eval({w("task_canvas"), "itemcget", page_->task_window(), "-window"}), w("task_inner"));

  // Column and row settings.
  EXPECT_EQ(eval({"grid", "columnconfigure", w("task_columns"), 0, "-weight"}), "60");
  EXPECT_EQ(eval({"grid", "columnconfigure", w("task_columns"), 1, "-weight"}), "40");
  // One uniform group makes the widths follow the weights strictly, 60 to 40, whatever the
  // contents ask for. Weights alone would only share out the surplus space.
  for (int c : {0, 1}) EXPECT_EQ(eval({"grid", "columnconfigure", w("task_columns"), c, "-uniform"}), "task_columns");
  EXPECT_EQ(eval({"grid", "rowconfigure", w("task_columns"), 0, "-minsize"}), "1200");
  EXPECT_EQ(eval({"grid", "rowconfigure", w("task_left_panel"), 5, "-weight"}), "1");
  EXPECT_EQ(eval({"grid", "rowconfigure", w("task_preview_box"), 1, "-minsize"}), "250");
  EXPECT_EQ(eval({"grid", "columnconfigure", w("task_folder_row"), 1, "-uniform"}), "task_folder");

  // Texts, the back button and the footer's order.
  EXPECT_EQ(option(w("task_input_title_label"), "-text"), "▰  选择图片文件夹");
  EXPECT_EQ(option(w("task_reference_title_label"), "-text"), "▰  选择参考图文件夹（可选）");
  EXPECT_EQ(option(w("custom_name_document_title"), "-text"), "▰  选择定制文档");
  EXPECT_EQ(option(w("task_style_heading"), "-text"), "✿  选择风格");
  EXPECT_EQ(option(w("task_prompt_title_label"), "-text"), "✎  提示词列表");
  EXPECT_EQ(option(w("task_reference_usage_box"), "-values"), "普通参考图 印花套图（底图锁定）");
  EXPECT_EQ(eval({w("task_reference_usage_box"), "get"}), "普通参考图");
  EXPECT_EQ(page_->button("task_back_btn").label(), "← 返回上级目录");
  EXPECT_EQ(page_->button("task_output_open_btn").label(), "打开文件夹");
  EXPECT_EQ(option(w("task_empty_preview"), "-text"), "生成后的图片将在这里显示");
  // With no row filled, the summary counts all ten rows as used. Once a row is filled the number
  // follows the filled ones, as TypingInARowUpdatesTheSummaryAndAddedRowsFollowTheLook expects.
  EXPECT_EQ(window_->variables().get("task_prompt_hint_var"), "已填写 0 条 · 本次使用前 10 条");
  EXPECT_EQ(window_->variables().get("task_background_waiting_var"), "后台等待：0");
  EXPECT_EQ(window_->variables().get("task_progress_percent_var"), "0%");
  EXPECT_EQ(option(w("task_progress_percent_label"), "-width"), "5");

  // Ten numbered rows in both lists, row i in entry i.
  ASSERT_EQ(page_->task_prompt_texts().size(), 10u);
  ASSERT_EQ(page_->task_prompt_rows().size(), 10u);
  // The page keeps rows and texts in two parallel lists. The number, the grid row and the text's
  // parent are all checked against the same index, so a shift between the lists shows up here.
  for (size_t i = 0; i < 10; ++i) {
    const auto& row = page_->task_prompt_rows()[i];
    EXPECT_EQ(option(row.number_label, "-text"), workspace::prompt_row_number(i));
    EXPECT_EQ(grid_info(row.card.path())["-row"], std::to_string(i));
    EXPECT_EQ(eval({"winfo", "parent", page_->task_prompt_texts()[i]}), row.card.inner());
    EXPECT_EQ(eval({"grid", "rowconfigure", w("task_prompt_list"), static_cast<long long>(i), "-uniform"}),
              "prompt_rows");
  }

  // The parameter card's save button, then the run buttons: pause and stop
  // disabled, the others enabled.
  const auto run = page_->task_action_buttons();
  // The count is asserted before the loop indexes the buttons, so a shorter list stops the test
  // instead of being read past its end.
  ASSERT_EQ(run.size(), 5u);
  const char* texts[] = {"保存设置", "开始生成", "继续未完成", "暂停", "停止"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(run[i].label(), texts[i]);
    // Positions 0 to 2 are save, start and resume; 3 and 4 are pause and stop, which have nothing
    // to act on before a run.
    EXPECT_EQ(run[i].look().enabled, i < 3) << texts[i];
  }
}

// Checks the outcome of the 60 to 40 weights on real widths, since the options alone do not show
// that the contents leave the columns their shares.
TEST_F(TaskPageTest, LeftColumnIsOneAndAHalfTimesTheRightAtEveryWidth) {
  for (int width : {1100, 1400, 1600, 2200}) {
    eval({"wm", "geometry", ".", std::to_string(width) + "x900"});
    settle_all();
    // The bounding box is given as x, y, width and height, so the column's width is the third
    // word.
    const auto left = widgets::split_words(eval({"grid", "bbox", w("task_columns"), 0, 0}));
    const auto right = widgets::split_words(eval({"grid", "bbox", w("task_columns"), 1, 0}));
    const double l = std::stod(left[2]);
    const double r = std::stod(right[2]);
    // The tolerance allows the left column to be two pixels off at any width. With a right column
    // of 400 it is 0.005, so the left one may measure 598 to 602.
    EXPECT_NEAR(l / r, 1.5, 2.0 / r) << width;
    // A canvas does not stretch an embedded window by itself, so the item's width has to be set
    // again at every resize for the columns to fill the page.
    EXPECT_EQ(eval({w("task_canvas"), "itemcget", page_->task_window(), "-width"}),
              std::to_string(widgets::winfo_int(window_->tk(), "width", w("task_canvas"))))
        << "the form spans the canvas";
  }
}

// The row's text covers only a part of its card. These clicks land on the parts around it, each of
// which has to pass the focus on to the text of its own row.
TEST_F(TaskPageTest, AClickOnANumberCardRimOrInnerFrameFocusesThatRowsText) {
  const auto& rows = page_->task_prompt_rows();
  const auto& texts = page_->task_prompt_texts();
  // Asks which widget of the main window last had the focus or will get it next. Unlike a plain
  // focus query, this still answers when another program on the display holds the keyboard.
  auto focused = [&] { return eval({"focus", "-lastfor", "."}); };
  eval({"event", "generate", rows[2].number_label, "<Button-1>"});
  settle();
  EXPECT_EQ(focused(), texts[2]);
  // The point 1,1 is the card's outermost corner, on the rim and outside the inner frame that the
  // next click goes to.
  eval({"event", "generate", rows[6].card.path(), "<Button-1>", "-x", 1, "-y", 1});
  settle();
  EXPECT_EQ(focused(), texts[6]);
  eval({"event", "generate", rows[4].card.inner(), "<Button-1>"});
  settle();
  EXPECT_EQ(focused(), texts[4]);
  // After scrolling the page down.
  wheel(w("task_canvas"), 5);
  wheel(w("task_canvas"), 5);
  // Makes sure that the click on the last row is really made on a scrolled page.
  ASSERT_GT(top(), 0.0);
  eval({"event", "generate", rows[9].number_label, "<Button-1>"});
  settle();
  EXPECT_EQ(focused(), texts[9]);
}

// One turn of the wheel can pass through several bindings: the widget's own, its class's and those
// for all widgets. The test checks that exactly one of them moves the page, that the text's class
// binding does not run and that nothing further down the chain sees the event.
TEST_F(TaskPageTest, WheelOverEveryPartScrollsThePageOnceAndNeverTheText) {
  int after = 0;
  // This counter hangs on the "all" tag, the last in Tk's default binding order. It is reached
  // only when no earlier binding has ended the event with break, so a count of zero at the end
  // proves the break.
  window_->tk().create_command("task_wheel_after", [&after](const std::vector<std::string>&) {
    ++after;
    return std::string();
  });
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>"})
    eval({"bind", "all", event, "+task_wheel_after"});
  const std::string text = page_->task_prompt_texts()[3];
  // Forty lines make the text long enough to scroll by itself. With a short text its view would
  // stay at 0.0 whether or not the class binding ran.
  for (int i = 0; i < 40; ++i) eval({text, "insert", "end", "line " + std::to_string(i) + "\n"});
  settle_all();
  ASSERT_EQ(top(), 0.0);
  wheel(w("task_canvas"), 5);
  // The distance of one turn over the bare canvas is the measure for all other targets. If a turn
  // were handled both by a widget and by something above it, the page would move twice as far.
  const double one_event = top();
  ASSERT_GT(one_event, 0.0);
  const auto& row = page_->task_prompt_rows()[3];
  const std::vector<std::string> targets = {
      text,
      row.number_label,
      row.card.path(),
      row.card.inner(),
      w("task_prompt_list"),
      w("task_prompt_scroll_wrap"),
      page_->folder_panel(FolderCard::input).path(),
      page_->entry("task_input_entry").entry(),
      w("task_output_title_label"),
      w("task_preview_frame"),
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    // Starts each target from the top, so that its movement can be compared with one_event.
    eval({w("task_canvas"), "yview", "moveto", 0});
    wheel(target, 5);
    EXPECT_DOUBLE_EQ(top(), one_event);
    EXPECT_EQ(text_top(text), 0.0) << "the row's text keeps its view";
    // Button 4 takes back the three units that button 5 moved. The exact 0.0 matters, as a small
    // remainder would leave the page a little below its top.
    wheel(target, 4);
    EXPECT_EQ(top(), 0.0) << "three units up, snapped to the top";
  }
  // A delta wheel: a part of a notch moves one unit, as one notch does.
  window_->tk().force_focus(text);
  // A delta of -30 is a quarter of a notch and still gives a step of 1. A button event gives 3, so
  // the page has to move, but less far than one_event.
  eval({"event", "generate", text, "<MouseWheel>", "-delta", -30});
  settle();
  const double one_unit = top();
  EXPECT_GT(one_unit, 0.0);
  EXPECT_LT(one_unit, one_event);
  eval({"event", "generate", text, "<MouseWheel>", "-delta", 0});
  settle();
  EXPECT_DOUBLE_EQ(top(), one_unit) << "a zero delta scrolls nothing";
  EXPECT_EQ(text_top(text), 0.0);
  // The zero delta is included: it scrolls nothing, yet it too must be ended before the later
  // bindings.
  EXPECT_EQ(after, 0) << "the page's break ended every event";
}

// Takes the window through low, tall and low again, so that both the removal of the scrollbar and
// its return are seen.
TEST_F(TaskPageTest, ScrollbarShowsOnlyWhileTheFormOverflows) {
  eval({"wm", "geometry", ".", "1400x900"});
  settle_all();
  // The region is computed directly for the settled size, so the checks below do not depend on
  // when a resize handler last ran.
  page_->update_task_scrollregion();
  // A widget taken off the grid still exists but has no manager. The manager's name is therefore
  // what tells a shown scrollbar from a hidden one.
  EXPECT_EQ(eval({"winfo", "manager", w("task_scroll")}), "grid");
  EXPECT_EQ(grid_info(w("task_scroll"))["-column"], "1");
  EXPECT_EQ(grid_info(w("task_scroll"))["-sticky"], "ns");
  // Moves the view away from the top first; otherwise the 0.0 expected after the window grows
  // would hold without the page doing anything.
  wheel(w("task_canvas"), 5);
  ASSERT_GT(top(), 0.0);
  // Taller than the form: no scrollbar, the view at the top.
  eval({"wm", "geometry", ".", "1400x1700"});
  settle_all();
  page_->update_task_scrollregion();
  settle_all();
  const int canvas_h = widgets::winfo_int(window_->tk(), "height", w("task_canvas"));
  // Guards the premise of the checks below: the form may overflow the canvas by at most the three
  // pixels that the layout rule still accepts without a bar. Larger fonts could break it, and the
  // test then stops here rather than blaming the scrollbar.
  ASSERT_GE(canvas_h + 3, widgets::winfo_int(window_->tk(), "reqheight", w("task_inner")));
  EXPECT_EQ(eval({"winfo", "manager", w("task_scroll")}), "");
  EXPECT_EQ(top(), 0.0);
  const auto region = widgets::split_words(option(w("task_canvas"), "-scrollregion"));
  ASSERT_EQ(region.size(), 4u);
  // The region is given as left, top, right and bottom. The fourth value equals the canvas height
  // because a form that is no taller leaves the canvas size to decide.
  EXPECT_EQ(std::stoi(region[3]), canvas_h) << "never smaller than the canvas";
  // Lower again: it comes back in its place.
  eval({"wm", "geometry", ".", "1400x900"});
  settle_all();
  page_->update_task_scrollregion();
  EXPECT_EQ(eval({"winfo", "manager", w("task_scroll")}), "grid");
  EXPECT_EQ(grid_info(w("task_scroll"))["-column"], "1");
}

// The page lives on while another one is shown, so its old scroll position would still be there on
// the way back if showing it did not reset the view.
TEST_F(TaskPageTest, ShowingThePageMovesItsViewToTheTop) {
  wheel(w("task_canvas"), 5);
  ASSERT_GT(top(), 0.0);
  ws_->show_home();
  ws_->show_img2img_task();
  settle();
  EXPECT_EQ(top(), 0.0);
}

// Each chooser runs twice, first with no queued answer and then with one. The first run shows that
// a cancel keeps the old value, the second that the choice is stored exactly as given.
TEST_F(TaskPageTest, ChoosersStoreAChoiceInTheirVariableAndACancelChangesNothing) {
  ui::RecordingDialogs& d = window_->dialog_log;
  // The main window's own field over its input folder.
  const std::string own_field = ".own_input";
  // This field shares the Tcl variable behind input_dir_var. It shows the choice later only if the
  // chooser writes to that same variable and not to a copy kept by the page.
  eval({"entry", own_field, "-textvariable", host_->tk_vars.tcl_name("input_dir_var")});
  window_->variables().set("input_dir_var", "/before");
  struct Case {
    std::function<void()> choose;
    std::string title;
    std::string variable;
    bool file;
  };
  // The flag at the end marks the one chooser that asks for a file. It selects the expected kind
  // of dialog and the queue that the answer is taken from.
  const std::vector<Case> cases = {
      {[&] { page_->choose_task_input(); }, "选择图片文件夹", "input_dir_var", false},
      {[&] { page_->choose_task_output(); }, "选择保存图片文件夹", "output_dir_var", false},
      {[&] { page_->choose_task_reference(); }, "选择参考图文件夹（可选）", "task_reference_dir_var", false},
      {[&] { page_->choose_custom_name_document(); }, "选择定制文档", "custom_name_document_var", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    window_->variables().set(c.variable, "/before");
    d.calls.clear();
    c.choose();  // nothing queued: cancelled
    // Exactly one dialog: a cancel must not ask again or bring up a warning of its own.
    ASSERT_EQ(d.calls.size(), 1u);
    EXPECT_EQ(d.calls[0].kind, c.file ? "file" : "folder");
    EXPECT_EQ(d.calls[0].title, c.title);
    // A field whose folder does not exist: the chooser opens at home.
    if (!c.file) {
      // For a folder dialog the recorded message holds the folder it opens in. "/before" stands
      // for a folder that is not there, so the chooser falls back to the home folder.
      EXPECT_EQ(d.calls[0].message, platform::home_dir().string());
    }
    EXPECT_EQ(window_->variables().get(c.variable), "/before");
    // The space and the Chinese characters show that the path passes through Tcl unsplit and
    // unchanged. The variable's name in it keeps the four choices distinct, so a value stored
    // under the wrong variable is noticed.
    const std::string chosen = "/data/图 片 " + c.variable;
    (c.file ? d.file_answers : d.folder_answers).push_back(fs::path(chosen));
    c.choose();
    EXPECT_EQ(window_->variables().get(c.variable), chosen);
  }
  EXPECT_EQ(eval({own_field, "get"}), "/data/图 片 input_dir_var") << "the main window's field shows the choice";
  EXPECT_EQ(eval({page_->entry("task_input_entry").entry(), "get"}), "/data/图 片 input_dir_var");
  EXPECT_EQ(eval({page_->entry("task_output_entry").entry(), "get"}), "/data/图 片 output_dir_var");
  EXPECT_EQ(eval({page_->entry("task_reference_entry").entry(), "get"}), "/data/图 片 task_reference_dir_var");
  // A field naming an existing folder: the chooser opens there.
  const fs::path existing = fs::temp_directory_path();
  // The blanks around the path are not part of it. The dialog has to open in the bare folder, so
  // the chooser trims the field before testing whether the folder exists.
  window_->variables().set("output_dir_var", " " + existing.string() + " ");
  d.calls.clear();
  page_->choose_task_output();
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].message, existing.string());
  // The browse buttons run the choosers.
  d.calls.clear();
  d.folder_answers.push_back(fs::path("/picked"));
  // The choosers were called directly until now; this press goes through the button's own binding.
  eval({"event", "generate", page_->button("task_output_browse_btn").path(), "<Button-1>"});
  settle();
  EXPECT_EQ(window_->variables().get("output_dir_var"), "/picked");
}

// A host whose variables live in memory: the fields keep their own Tcl
// variables equal to the store's both ways.
class TaskPageMemoryStoreTest : public TaskPageTest {
 protected:
  // TaskPageTest::SetUp reads this when it makes the host, so the whole page is built over the
  // in-memory store with no other change to the fixture.
  bool tcl_variables() const override { return false; }
};

// A Tk field can only be tied to a Tcl variable, so with this store each change has to be carried
// across. The test goes from store to field, from field to store, and from store to a label.
TEST_F(TaskPageMemoryStoreTest, FieldsAndStoreFollowEachOther) {
  const std::string field = page_->entry("task_input_entry").entry();
  window_->dialog_log.folder_answers.push_back(fs::path("/chosen"));
  page_->choose_task_input();
  EXPECT_EQ(window_->vars.get("input_dir_var"), "/chosen");
  EXPECT_EQ(eval({field, "get"}), "/chosen");
  // Editing through the widget's own commands sends no key event. The new text can reach the store
  // only by way of the variable tied to the field.
  eval({field, "delete", 0, "end"});
  eval({field, "insert", 0, "/typed"});
  EXPECT_EQ(window_->vars.get("input_dir_var"), "/typed");
  window_->vars.set("task_status_var", "提示词已保存");
  // Asks the label for the name of its variable and reads that variable, so the check follows the
  // link that the label really uses.
  EXPECT_EQ(eval({"set", option(w("task_status_label"), "-textvariable")}), "提示词已保存");
}

// Adds an opener that records its calls in place of the desktop's. The opener runs apart from the
// page, so the tests wait for its record instead of reading it straight after the call.
class TaskPageOpenFolderTest : public TaskPageTest {
 protected:
  void SetUp() override {
    TaskPageTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this test the code would
    // go on to use a window that may never have been made.
    if (IsSkipped()) return;
    // Built here and not with the fixture because it works in the window's temporary folder, which
    // does not exist until the base SetUp has run.
    opener_.emplace(dir());
  }
  fs::path dir() { return window_->tmp.path(); }
  std::vector<std::string> opened() { return opener_->opened(); }
  // Keeps the window's event handling running while it waits and gives up with false, so callers
  // assert the result before they index the record.
  bool wait_opened(size_t n) { return window_->drain_until([&] { return opened().size() >= n; }); }

  std::optional<testing::FakeOpener> opener_;
};

// Covers what must be stopped before the opener and what must reach it. The record starts with the
// number of arguments, so a path split at its blanks would show as a count other than 1.
TEST_F(TaskPageOpenFolderTest, OnlyAnExistingFolderReachesTheOpenerAsOneAbsoluteArgument) {
  ui::RecordingDialogs& d = window_->dialog_log;
  const fs::path plain = dir() / "out";
  const fs::path spaced = dir() / "my results 2";
  // Passed on as it stands, a name such as "-x" would be read by a command as an option.
  const fs::path dashed = dir() / "-x";
  for (const auto& p : {plain, spaced, dashed}) fs::create_directories(p);
  testing::write_file(dir() / "a file.txt", "x");

  // Not a folder: a warning with the caller's message, nothing opened.
  for (const std::string& bad :
       std::vector<std::string>{"", "   ", (dir() / "a file.txt").string(), (dir() / "missing").string()}) {
    // The four values are an empty field, blanks only, a file that exists and a path that does
    // not. Existing is not enough; the target has to be a folder.
    d.calls.clear();
    page_->open_task_folder(bad, "请先选择有效的保存图片文件夹。");
    ASSERT_EQ(d.calls.size(), 1u) << bad;
    EXPECT_EQ(d.calls[0].kind, "warning");
    EXPECT_EQ(d.calls[0].title, "文件夹不存在");
    EXPECT_EQ(d.calls[0].message, "请先选择有效的保存图片文件夹。");
  }
  // Checked once after all four values, so a single one that slipped past the warning would show
  // here.
  EXPECT_TRUE(opened().empty());

  // The output card's button: the trimmed variable.
  d.calls.clear();
  // Blanks in front and a tab behind: both ends are trimmed, and a tab counts as a blank.
  window_->variables().set("output_dir_var", "  " + plain.string() + "\t");
  page_->open_task_output();
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(opened()[0], "1|" + plain.string());
  // The reference card's, with spaces in the path: still one argument.
  window_->variables().set("task_reference_dir_var", spaced.string());
  page_->open_task_reference();
  ASSERT_TRUE(wait_opened(2));
  EXPECT_EQ(opened()[1], "1|" + spaced.string());
  // A relative name beginning with "-" is made absolute first.
  const fs::path cwd = fs::current_path();
  // The relative name only means something from inside this folder, so the process's working
  // directory is changed for the one call.
  fs::current_path(dir());
  page_->open_task_folder("-x", "m");
  // The working directory belongs to the whole process. It is put back before the next assertion,
  // since a failing one would leave the test here and later tests would run in a temporary folder.
  fs::current_path(cwd);
  ASSERT_TRUE(wait_opened(3));
  EXPECT_EQ(opened()[2], "1|" + dashed.string());
  // A failure would be reported only after the opener has ended. Handling the outstanding events
  // first gives such a report the chance to appear before the log is checked.
  window_->drain();
  EXPECT_TRUE(d.calls.empty()) << "no failure was shown";

  // The reference warning's own message.
  window_->variables().set("task_reference_dir_var", "");
  // The empty variable leads to the warning, and its wording differs from the one for the output
  // folder, so the two buttons must not share a message.
  page_->open_task_reference();
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].message, "请先选择有效的参考图文件夹。");
}

// Both "打开文件夹" buttons, in the words of every folder button.
TEST_F(TaskPageOpenFolderTest, AFailingOpenerIsShownAsAnOpenFailure) {
  ui::RecordingDialogs& d = window_->dialog_log;
  window_->variables().set("output_dir_var", dir().string());
  window_->variables().set("task_reference_dir_var", dir().string());
  // Each exit status has a text of its own that also names the number. The fake opener is told to
  // end with that status, so the text is chosen from the real result of a process.
  const std::pair<int, std::string> failures[] = {
      {3, "无法打开文件夹：找不到打开此类文件所需的程序（xdg-open 退出码 3）"},
      {4, "无法打开文件夹：系统没有可以打开此类文件的程序，或打开失败（xdg-open 退出码 4）"}};
  const std::function<void()> buttons[] = {[&] { page_->open_task_output(); }, [&] { page_->open_task_reference(); }};
  for (const auto& [status, message] : failures) {
    // Set once for both buttons, as the status stays in force until it is replaced.
    opener_->fail_with(status);
    for (const auto& press : buttons) {
      d.calls.clear();
      press();
      // The button returns while the opener is still running, so the dialog comes later through
      // the event loop.
      ASSERT_TRUE(window_->drain_until([&] { return !d.calls.empty(); }));
      EXPECT_EQ(d.calls[0].kind, "error");
      EXPECT_EQ(d.calls[0].title, "打开失败");
      EXPECT_EQ(d.calls[0].message, message);
    }
  }
  // No opener at all: reported at once.
  d.calls.clear();
  opener_->remove_from_path();
  page_->open_task_folder(dir().string(), "m");
  // There is no wait in front of this check on purpose: with no command to start, the error has to
  // be there when the call returns.
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].title, "打开失败");
  EXPECT_EQ(d.calls[0].message, "无法打开文件夹：系统没有安装打开命令 xdg-open（请安装 xdg-utils）");
}

// Presses the real buttons, so the whole way from the binding through the enabled state to the
// handler is covered.
TEST_F(TaskPageTest, RunButtonsReachTheirHandlers) {
  ui::RecordingDialogs& d = window_->dialog_log;
  // The button is looked up by name at each press. The settle lets its handler finish before the
  // caller looks at the logs.
  auto click = [&](const char* name) {
    eval({"event", "generate", page_->button(name).path(), "<Button-1>"});
    settle();
  };
  // Before any refresh: pause and stop ignore clicks.
  window_->events.clear();
  click("task_pause_btn");
  click("task_stop_btn");
  // Pause and stop are built disabled, and a disabled button has to swallow the press rather than
  // only look grey.
  EXPECT_TRUE(window_->events.empty());
  // Start runs the launch, whose first check finds no input folder.
  click("task_start_btn");
  // The missing input folder ends the launch at its first check, so this press tests the wiring
  // without starting any work.
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].kind, "warning");
  EXPECT_EQ(d.calls[0].title, "缺少图片文件夹");
  EXPECT_EQ(d.calls[0].message, "请先选择有效的图片文件夹。");
  window_->events.clear();
  click("task_resume_btn");
  for (const char* name : {"task_pause_btn", "task_stop_btn"}) {
    // The object held here is a local value, yet the press below finds the button enabled after a
    // new lookup. It is thus a handle on the shown widget and not a separate copy of its state.
    auto b = page_->button(name);
    b.set_enabled(true);
    click(name);
  }
  // Comparing the whole list checks the order and also that each press ran its handler once.
  // Resume needed no enabling, as it is among the buttons that start out enabled.
  EXPECT_EQ(window_->events, (std::vector<std::string>{"resume?", "pause", "stop"}));
  // The back button: the playbook page.
  click("task_back_btn");
  EXPECT_EQ(ws_->current_page(), ws_->img2img_category());
}

// Follows one row from typing to the summary, then adds an eleventh and checks that it is a full
// member of the list, with its number, colours, focus and wheel.
TEST_F(TaskPageTest, TypingInARowUpdatesTheSummaryAndAddedRowsFollowTheLook) {
  const std::string text = page_->task_prompt_texts()[0];
  // Inserting through the widget's command fires no key event, so the summary stays as it was
  // until the key release generated below.
  eval({text, "insert", "end", "a red vase"});
  // Tk sends key events to the widget with the focus, so without it the release would not reach
  // this row's text.
  ASSERT_TRUE(testing::hold_focus(window_->tk(), text));
  eval({"event", "generate", text, "<KeyRelease>"});
  settle();
  EXPECT_EQ(window_->variables().get("task_prompt_hint_var"), "已填写 1 条 · 本次使用前 1 条");
  EXPECT_EQ(page_->task_custom_prompt_values()[0], "a red vase");

  // Only the theme's name changes here and no theme pass follows. The light colours expected below
  // can therefore come only from the new row reading the theme as it is built.
  window_->theme = "light";
  const std::string added = page_->append_task_prompt_row();
  settle_all();
  ASSERT_EQ(page_->task_prompt_texts().size(), 11u);
  // The returned path is the text widget of the new row, not its card, and the row goes to the end
  // of the list.
  EXPECT_EQ(page_->task_prompt_texts().back(), added);
  // The reference is taken after the append, because adding to the list may move its elements and
  // leave older references dangling.
  const auto& row = page_->task_prompt_rows().back();
  EXPECT_EQ(option(row.number_label, "-text"), "11");
  EXPECT_EQ(option(added, "-background"), "#ffffff");
  EXPECT_EQ(row.card.border(), "#c6ced7");
  // Grid row 10 is the eleventh row, counted from zero. An added row brings its own minimum
  // height.
  EXPECT_EQ(eval({"grid", "rowconfigure", w("task_prompt_list"), 10, "-minsize"}), "72");
  EXPECT_EQ(eval({"grid", "rowconfigure", w("task_prompt_list"), 0, "-minsize"}), "0") << "the built rows have none";
  // The added row takes clicks and the wheel like the built ones.
  eval({"event", "generate", row.number_label, "<Button-1>"});
  settle();
  EXPECT_EQ(eval({"focus", "-lastfor", "."}), added);
  // Without a script argument, bind returns the script already bound. The break in it keeps the
  // text's class binding from scrolling the text as well.
  EXPECT_NE(eval({"bind", added, "<Button-5>"}).find("break"), std::string::npos);
}

// Entering any widget of a card has to repaint the card as a whole, including the parts of its
// fields and buttons that show the card's colour. The second half calls the hover method directly,
// since it is about which look the colours are taken from.
TEST_F(TaskPageTest, HoverLightsTheWholeCardAndTheThemeDecidesItsColours) {
  // Wherever the display's pointer rests, every card starts at rest.
  for (FolderCard card : {FolderCard::input, FolderCard::output, FolderCard::custom_name_document,
                          FolderCard::reference})
    page_->set_task_folder_hover(card, false);
  const auto& output = page_->folder_panel(FolderCard::output);
  // Read while the card is at rest, so that the comparison after the hover shows whether the
  // button was left out of the repaint.
  const std::string open_bg = option(page_->button("task_output_open_btn").path(), "-background");
  eval({"event", "generate", w("task_output_hint_label"), "<Enter>"});
  settle();
  EXPECT_EQ(output.fill(), "#353535");
  EXPECT_EQ(output.border(), "#5b6672");
  EXPECT_EQ(option(w("task_output_hint_label"), "-background"), "#353535");
  // The browse button's own widget shows the card's colour behind its shape and has to follow the
  // fill, or a patch of the resting colour would remain.
  EXPECT_EQ(option(page_->button("task_output_browse_btn").path(), "-background"), "#353535");
  EXPECT_EQ(page_->entry("task_output_entry").parent_bg(), "#353535");
  EXPECT_EQ(option(page_->button("task_output_open_btn").path(), "-background"), open_bg)
      << "the open-folder button keeps its colours";
  EXPECT_EQ(page_->folder_panel(FolderCard::input).fill(), "#292929") << "only the card under the pointer";
  // The reference card's combobox lights its card too.
  eval({"event", "generate", w("task_reference_usage_box"), "<Enter>"});
  settle();
  EXPECT_EQ(page_->folder_panel(FolderCard::reference).fill(), "#353535");

  window_->theme = "light";
  // The colours are looked up from the theme at each call, so the new look applies without a theme
  // pass.
  page_->set_task_folder_hover(FolderCard::input, true);
  EXPECT_EQ(page_->folder_panel(FolderCard::input).fill(), "#ffffff");
  EXPECT_EQ(page_->folder_panel(FolderCard::input).border(), "#8fa4b7");
  EXPECT_EQ(option(w("task_input_hint_label"), "-foreground"), "#68717a");
  EXPECT_EQ(option(w("task_input_title_label"), "-foreground"), "#d96f3f");
  EXPECT_EQ(page_->entry("task_input_entry").fill(), "#ffffff");
  window_->theme = "dark";
  // The card is already marked as hovered here. The call must still repaint, so the method cannot
  // return early when the state is unchanged, or the light colours would stay.
  page_->set_task_folder_hover(FolderCard::input, true);
  EXPECT_EQ(page_->folder_panel(FolderCard::input).fill(), "#353535");
  EXPECT_EQ(page_->folder_panel(FolderCard::input).border(), "#5b6672");
}

// The router is called directly and judged by its answer: "break" when the page took the turn, an
// empty string when the event is left to the widget under the pointer. A scrollable text keeps the
// wheel only as long as it can move in that direction.
TEST_F(TaskPageTest, RouterScrollsThePageUnderAnUnboundWidgetAndLeavesAScrollableTextItsWheel) {
  // Widgets made after the build carry no binding of the page's.
  const std::string late = w("task_preview_frame") + ".late";
  eval({"frame", late, "-width", 40, "-height", 40});
  eval({"grid", late, "-row", 1, "-column", 0});
  const std::string text = w("task_preview_frame") + ".late_text";
  eval({"text", text, "-height", 3});
  eval({"grid", text, "-row", 2, "-column", 0});
  // Thirty lines in a text three lines high leave it plenty of room to move down.
  for (int i = 0; i < 30; ++i) eval({text, "insert", "end", "line\n"});
  settle_all();
  // Button 5 with no delta, which the wheel rule turns into three units down.
  const workspace::WheelTurn down{5, std::nullopt};
  EXPECT_EQ(ws_->route_workspace_mousewheel(late, down), "break");
  EXPECT_GT(top(), 0.0);
  eval({w("task_canvas"), "yview", "moveto", 0});
  // The text can still move down: the router leaves the event to it.
  EXPECT_EQ(ws_->route_workspace_mousewheel(text, down), "");
  // Besides leaving the event to the text, the router must not have moved the page, or both would
  // scroll on one turn.
  EXPECT_EQ(top(), 0.0);
  // At its end it can move no further down: the page scrolls.
  eval({text, "yview", "moveto", 1});
  // The router judges by the text's current view, so the jump to its end has to be complete before
  // it is asked.
  settle();
  EXPECT_EQ(ws_->route_workspace_mousewheel(text, down), "break");
  EXPECT_GT(top(), 0.0);
  // Up, a text at its top hands the wheel to the page too.
  eval({text, "yview", "moveto", 0});
  // The turn before this left the page scrolled, so its return to 0.0 shows that the upward turn
  // really moved the page.
  EXPECT_EQ(ws_->route_workspace_mousewheel(text, {4, std::nullopt}), "break");
  EXPECT_EQ(top(), 0.0);
}

// Hover judged by the real pointer: moving inside a card keeps it lit, leaving
// it rests the card once the idle refresh has run.
class TaskPageHoverPointerTest : public TaskPageTest {
 protected:
  // The warp moves the display's pointer itself, with dx and dy counted from the widget's corner.
  // A generated <Enter> or <Leave> alone would leave the pointer where it was, and the card's
  // hover is judged by that place.
  void warp_into(const std::string& widget, int dx, int dy) {
    eval({"event", "generate", widget, "<Motion>", "-warp", 1, "-x", dx, "-y", dy});
    settle();
  }
};

// A <Leave> from one widget does not say whether the pointer left the card or only went to a
// neighbour inside it. The decision is put off until idle and then made from the pointer's
// position, so each step moves the pointer first and sends the events after it.
TEST_F(TaskPageHoverPointerTest, MovingBetweenACardsWidgetsKeepsItLitAndLeavingRestsIt) {
  const auto& input = page_->folder_panel(FolderCard::input);
  const std::string title = w("task_input_title_label");
  const std::string field = page_->entry("task_input_entry").path();
  warp_into(title, 2, 2);
  eval({"event", "generate", title, "<Enter>"});
  settle();
  EXPECT_EQ(input.fill(), "#353535");
  // From the title onto the field: the title's leave is judged after the
  // field's enter, with the pointer still over the card.
  warp_into(field, 5, 5);
  // The leave comes first, as it does in a real move. If it rested the card at once, the card
  // would flicker between two of its own widgets.
  eval({"event", "generate", title, "<Leave>"});
  eval({"event", "generate", field, "<Enter>"});
  // Runs the idle work too, so the delayed judgement has been made before the fill is read.
  settle_all();
  EXPECT_EQ(input.fill(), "#353535");
  // Into the gap between the input and the output card.
  const int gap_x = widgets::winfo_int(window_->tk(), "rootx", input.path()) +
                    widgets::winfo_int(window_->tk(), "width", input.path()) + 3;
  // Twenty pixels below the card's top keeps the point level with the cards. To the side it lies 3
  // pixels past the input card's right edge, within the 7 + 7 pixels of padding between the two
  // cards.
  const int gap_y = widgets::winfo_int(window_->tk(), "rooty", input.path()) + 20;
  // The gap is known in screen coordinates while the warp counts from the main window's corner, so
  // the corner is subtracted: a gap at 700 with the window at 20 becomes 680.
  eval({"event", "generate", ".", "<Motion>", "-warp", 1, "-x",
        gap_x - widgets::winfo_int(window_->tk(), "rootx", "."), "-y",
        gap_y - widgets::winfo_int(window_->tk(), "rooty", ".")});
  settle();
  eval({"event", "generate", field, "<Leave>"});
  settle_all();
  // No <Enter> for another widget follows this time, and the pointer is outside the card, so the
  // idle check returns it to its resting colours.
  EXPECT_EQ(input.fill(), "#292929");
  EXPECT_EQ(input.border(), "#414141");
  // The pointer leaves for the screen's corner, over no later test's card.
  eval({"event", "generate", ".", "<Motion>", "-warp", 1, "-x", 3000, "-y", 3000});
  settle();
}

}  // namespace
}  // namespace kestrune
