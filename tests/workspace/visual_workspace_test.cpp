// The workspace shell under Xvfb inside a stand-in main window: its rows in
// the window's grid, the page stack, the header flags its page switches
// write, the editor page's geometry rules and the update bar's look.
#include "workspace/visual_workspace.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/error.h"
#include "support/x11_windows.h"
#include "ui/tk.h"
#include "ui/variables.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The main window as far as the workspace reaches it.
class StandInWindow : public WorkspaceApp {
 public:
  // A fixed size gives the layout tests the same room to measure in on every run.
  StandInWindow() {
    ui::Tk::Options o;
    o.bare = true;
    tk_ = ui::Tk::create(o);
    tk_->eval({"wm", "geometry", ".", "1400x900+0+0"});
  }
  ui::Tk& tk() override { return *tk_; }
  ui::VariableStore& variables() override { return vars; }
  // An unknown name and a path whose widget has been destroyed both give nullopt. Without the
  // check in Tk a caller would get a stale path, and its next command on it would fail.
  std::optional<std::string> widget(std::string_view name) override {
    auto it = widgets.find(std::string(name));
    if (it == widgets.end() || tk_->eval({"winfo", "exists", it->second}) != "1") return std::nullopt;
    return it->second;
  }
  void set_header_home_active(bool active) override { events.push_back(active ? "home on" : "home off"); }
  // Records the mode as it stands at the moment of the call, so the event list also shows whether
  // the mode was written before the redraw.
  void draw_mode_switch() override { events.push_back("draw " + vars.get(workspace_names::WORK_MODE_VAR)); }

  std::unique_ptr<ui::Tk> tk_;
  ui::MemoryVariableStore vars;
  // Widget names to Tk paths. Tests fill it themselves, so a name they leave out acts as a widget
  // the window does not have.
  std::map<std::string, std::string> widgets;
  std::vector<std::string> events;
};

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves window_ null. The test body is not run then, but TearDown still is, so
    // TearDown must not use the window.
    if (!kestrune::testing::display_available()) GTEST_SKIP() << "no display";
    window_ = std::make_unique<StandInWindow>();
  }
  // The window goes only with the fixture, after this call. A handler left in place could then
  // write to a local of a test that has already ended.
  void TearDown() override { ui::set_callback_error_handler({}); }
  std::string eval(const ui::Words& w) { return window_->tk().eval(w); }
  // Tk answers with a flat list of options and values, taken here in pairs. A widget that is not
  // gridded gives an empty map, and looking up an option in it yields an empty text.
  std::map<std::string, std::string> grid_info(const std::string& path) {
    std::map<std::string, std::string> out;
    auto items = widgets::split_words(eval({"grid", "info", path}));
    for (size_t i = 0; i + 1 < items.size(); i += 2) out[items[i]] = items[i + 1];
    return out;
  }
  // Mapping and size changes come back from the X server with a delay, so a single update may
  // return too early. Ten rounds with short pauses give them time to arrive.
  void settle() {
    for (int i = 0; i < 10; ++i) {
      window_->tk().update();
      std::this_thread::sleep_for(5ms);
    }
  }
  // A widget without a geometry manager reports an empty manager. Home is asked before the editor,
  // so expected lists must use that order.
  std::vector<std::string> managed_pages(const VisualWorkspace& ws) {
    std::vector<std::string> out;
    for (const auto& page : {ws.home(), ws.editor()})
      if (!eval({"winfo", "manager", page}).empty()) out.push_back(page);
    return out;
  }

  std::unique_ptr<StandInWindow> window_;
};

TEST_F(WorkspaceTest, TheShellTakesTheRowBelowTheHeaderAndOnlyItGrows) {
  for (int offset : {0, 1}) {
    SCOPED_TRACE(offset);
    // A new window for each offset, so that nothing gridded for offset 0 can satisfy the checks
    // for offset 1.
    window_ = std::make_unique<StandInWindow>();
    // Rows of an earlier layout must not stay stretched.
    for (int r = 0; r < 6; ++r) eval({"grid", "rowconfigure", ".", r, "-weight", 1});
    // The shell goes to row offset + 1. With offset 1 it takes row 2, and rows 3 to 5 must fall
    // back from the weight 1 set above to 0.
    VisualWorkspace ws(*window_, offset);
    auto info = grid_info(ws.shell());
    EXPECT_EQ(info["-row"], std::to_string(offset + 1));
    EXPECT_EQ(info["-column"], "0");
    EXPECT_EQ(info["-sticky"], "nesw");
    for (int r = offset + 1; r <= offset + 4; ++r)
      EXPECT_EQ(eval({"grid", "rowconfigure", ".", r, "-weight"}), r == offset + 1 ? "1" : "0") << r;
    EXPECT_EQ(eval({ws.nav(), "cget", "-width"}), "178");
    // With propagation off the navigation keeps its width of 178 instead of shrinking or growing
    // to fit its children.
    EXPECT_EQ(eval({"grid", "propagate", ws.nav()}), "0");
    EXPECT_EQ(eval({"grid", "columnconfigure", ws.shell(), 1, "-weight"}), "1");
    EXPECT_EQ(eval({"grid", "columnconfigure", ws.shell(), 0, "-weight"}), "0");
    EXPECT_EQ(eval({ws.home(), "cget", "-padx"}), "16");
    EXPECT_EQ(eval({ws.home(), "cget", "-pady"}), "16");
    EXPECT_EQ(eval({ws.home(), "cget", "-background"}), "#1b1b1b");
  }
}

TEST_F(WorkspaceTest, EditorPageColumnsAndTheFramesItOffers) {
  VisualWorkspace ws(*window_, 0);
  const std::string editor = ws.editor();
  EXPECT_EQ(eval({"grid", "columnconfigure", editor, 0, "-weight"}), "3");
  EXPECT_EQ(eval({"grid", "columnconfigure", editor, 0, "-minsize"}), "620");
  EXPECT_EQ(eval({"grid", "columnconfigure", editor, 1, "-weight"}), "2");
  EXPECT_EQ(eval({"grid", "columnconfigure", editor, 1, "-minsize"}), "260");
  EXPECT_EQ(eval({"grid", "rowconfigure", editor, 1, "-weight"}), "1");
  EXPECT_EQ(grid_info(ws.results())["-row"], "1");
  EXPECT_EQ(grid_info(ws.results())["-column"], "1");
  // The settings frame is both a child of the canvas and the content of its window item, which is
  // what lets the canvas scroll it. The nw anchor ties the item's position to its top left corner.
  EXPECT_EQ(eval({"winfo", "parent", ws.settings()}), ws.canvas());
  EXPECT_EQ(eval({ws.canvas(), "itemcget", ws.settings_window(), "-window"}), ws.settings());
  EXPECT_EQ(eval({ws.canvas(), "itemcget", ws.settings_window(), "-anchor"}), "nw");
  EXPECT_EQ(eval({ws.method_label(), "cget", "-text"}), "配置任务");
  EXPECT_EQ(eval({"winfo", "class", ws.settings_vscroll()}), "TScrollbar");
}

TEST_F(WorkspaceTest, OnePageIsShownAtATimeOnceFinished) {
  VisualWorkspace ws(*window_, 0);
  EXPECT_EQ(managed_pages(ws).size(), 2u) << "every page gridded until finish";
  EXPECT_EQ(ws.current_page(), "");

  // Gives the settings column something to show, so that hidden and visible can be told apart on a
  // real child.
  eval({"ttk::label", ws.settings() + ".panel", "-text", "参数"});
  eval({"grid", ws.settings() + ".panel"});
  // Set before finish, because finish already switches to the home page and so draws the mode.
  window_->vars.set(workspace_names::WORK_MODE_VAR, "文生视频");
  ws.finish();
  EXPECT_EQ(managed_pages(ws), (std::vector<std::string>{ws.home()}));
  settle();
  // The hidden editor's settings column is not laid out and drawn unseen.
  EXPECT_EQ(eval({"winfo", "ismapped", ws.settings()}), "0");
  EXPECT_EQ(eval({"winfo", "ismapped", ws.settings() + ".panel"}), "0");
  ws.show_editor();
  EXPECT_EQ(managed_pages(ws), (std::vector<std::string>{ws.editor()}));
  settle();
  // Viewable also asks that every ancestor is mapped, so this proves that the whole chain from the
  // page down to the panel is shown.
  EXPECT_EQ(eval({"winfo", "viewable", ws.settings() + ".panel"}), "1");
  EXPECT_EQ(ws.last_task_view(), "editor");
  ws.show_home();
  EXPECT_EQ(managed_pages(ws), (std::vector<std::string>{ws.home()}));
  ws.show_img2img_home();
  EXPECT_EQ(ws.current_page(), ws.editor()) << "the editor stands in for the entrance page";
  EXPECT_EQ(window_->vars.get(workspace_names::WORK_MODE_VAR), "图生图");
  // Four page switches, two events each: the header flag first, then the mode. The last pair
  // carries the new mode, so it has to be stored before the drawing.
  EXPECT_EQ(window_->events, (std::vector<std::string>{"home on", "draw 文生视频", "home off", "draw 文生视频",
                                                       "home on", "draw 文生视频", "home off", "draw 图生图"}));
  // A page shown again keeps its grid options.
  EXPECT_EQ(grid_info(ws.editor())["-sticky"], "nesw");
}

TEST_F(WorkspaceTest, FinishSetsTheFontOfTheWindowsTextBoxes) {
  eval({"text", ".prompt"});
  eval({"text", ".log"});
  window_->widgets = {{"text_prompt_text", ".prompt"}, {"log_text", ".log"}};  // no video log box
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  // Built as a Tcl list like the font option itself, so a family name with spaces is quoted the
  // same way on both sides.
  const std::string expected = ui::Obj::list({window_->tk().ui_font_family(), 8}).str();
  EXPECT_EQ(eval({".prompt", "cget", "-font"}), expected);
  EXPECT_EQ(eval({".log", "cget", "-font"}), expected);
}

// The minimum is 60 percent of the width, rounded down and held between 540 and 900: 1499 gives
// 899.4 and so 899, 899 gives 539 and is raised to 540, and 1501 gives 900.6 and is cut to 900.
TEST_F(WorkspaceTest, EditorColumnFollowsSixtyPercentOfItsWidthWithinBounds) {
  VisualWorkspace ws(*window_, 0);
  const std::pair<int, int> cases[] = {{800, 540}, {899, 540}, {1000, 600}, {1499, 899},
                                       {1500, 900}, {1501, 900}, {2400, 900}};
  for (auto [width, minimum] : cases) {
    ws.editor_size(ws.editor(), width);
    EXPECT_EQ(eval({"grid", "columnconfigure", ws.editor(), 0, "-minsize"}), std::to_string(minimum)) << width;
    EXPECT_EQ(eval({"grid", "columnconfigure", ws.editor(), 0, "-weight"}), "3");
  }
  // The last case left 900 behind. Had this event been taken for the editor's, 1000 would have
  // made it 600.
  ws.editor_size(ws.results(), 1000);
  EXPECT_EQ(eval({"grid", "columnconfigure", ws.editor(), 0, "-minsize"}), "900") << "another widget's event";
}

TEST_F(WorkspaceTest, SettingsScrollOnlyWhenMoreThanThreePixelsOverflow) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  ws.show_editor();
  settle();
  // The width is raised to 1 because a canvas window item of width 0 takes the width its content
  // asks for.
  ws.settings_size(0);
  EXPECT_EQ(eval({ws.canvas(), "itemcget", ws.settings_window(), "-width"}), "1");
  settle();

  // The case heights are relative to this, so the test does not depend on how much the theme and
  // the other rows take.
  const int visible = widgets::winfo_int(window_->tk(), "height", ws.canvas());
  ASSERT_GT(visible, 100);
  const std::string content = ws.settings() + ".content";
  eval({"frame", content, "-width", 10, "-height", 10});
  eval({"grid", content});
  struct Case {
    int height;
    bool scrollbar;
    int region;
  };
  // Three pixels too many still show no scroll bar, four do. The short content comes last, so it
  // also checks that a bar already shown is taken away, and that the region does not get smaller
  // than the visible height.
  const Case cases[] = {{visible + 3, false, visible + 3}, {visible + 4, true, visible + 4}, {visible - 200, false, visible}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    eval({content, "configure", "-height", c.height});
    // The new height reaches the settings frame only when Tk's idle layout work has run. Without
    // this, scroll_region would still measure the previous case.
    eval({"update", "idletasks"});
    ws.scroll_region();
    // The region is left, top, right, bottom, so index 3 is the height to scroll over.
    auto region = widgets::split_words(eval({ws.canvas(), "cget", "-scrollregion"}));
    ASSERT_EQ(region.size(), 4u);
    EXPECT_EQ(region[3], std::to_string(c.region));
    EXPECT_EQ(eval({"winfo", "manager", ws.settings_vscroll()}), c.scrollbar ? "grid" : "");
  }
}

TEST_F(WorkspaceTest, PagesAndUpdateBarFollowTheLook) {
  eval({"frame", ".bar", "-highlightthickness", 1});
  eval({"label", ".bar.status"});
  // A ttk widget has no -background option, so colouring the bar's children must pass over this
  // one instead of failing on it.
  eval({"ttk::progressbar", ".bar.progress"});
  window_->widgets = {{"update_status_frame", ".bar"}};
  VisualWorkspace ws(*window_, 0);
  struct Case {
    const char* look;
    const char* background;
    const char* ring;
    const char* text;
    const char* page;
    const char* sidebar;
  };
  const Case cases[] = {{"light", "#f7f7f7", "#c8cfd6", "#0875d1", "#ececec", "#e3e3e3"},
                        {"dark", "#202329", "#3c4654", "#43a5ff", "#1b1b1b", "#242424"}};
  // Both looks are applied to one workspace in turn, so the second round also shows that the first
  // look's colours are replaced.
  for (const auto& c : cases) {
    ws.apply_theme(c.look);
    for (const auto& frame : {ws.shell(), ws.body(), ws.home()})
      EXPECT_EQ(eval({frame, "cget", "-background"}), c.page) << frame;
    // ttk frames take their colour from the style, not from an option of their own.
    EXPECT_EQ(eval({"ttk::style", "lookup", "PS.Workspace.TFrame", "-background"}), c.page);
    EXPECT_EQ(eval({ws.nav(), "cget", "-background"}), c.sidebar);
    EXPECT_EQ(eval({".bar", "cget", "-background"}), c.background);
    EXPECT_EQ(eval({".bar", "cget", "-highlightbackground"}), c.ring);
    EXPECT_EQ(eval({".bar.status", "cget", "-background"}), c.background);
    EXPECT_EQ(eval({".bar.status", "cget", "-foreground"}), c.text);
  }
  // The frame .bar still exists, but the window no longer offers it by name, and the workspace
  // finds it only by that name.
  window_->widgets.clear();
  ws.apply_theme("light");  // no bar: nothing to do
}

TEST_F(WorkspaceTest, HandlersOfAGoneWorkspaceDoNothing) {
  std::vector<std::string> failures;
  // An exception in a Tk callback does not reach the test body, so it is collected here and the
  // list is checked at the end.
  ui::set_callback_error_handler([&](std::exception_ptr e) { failures.push_back(failure_text(e)); });
  std::string canvas, editor;
  {
    VisualWorkspace ws(*window_, 0);
    // The paths are copied because they are needed after the workspace object is gone.
    canvas = ws.canvas();
    editor = ws.editor();
    ws.finish();
    ws.show_editor();  // leaves an idle-time scroll region update behind
  }
  // The widgets have to outlive the object here, since Tk refuses to generate an event for a path
  // that does not exist. Their bindings must then find no workspace and return quietly.
  eval({"event", "generate", canvas, "<Configure>", "-width", 300});
  eval({"event", "generate", editor, "<Configure>", "-width", 1200});
  // Runs the events and the idle work left over from show_editor, both of which come after the
  // object's end.
  settle();
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace kestrune
