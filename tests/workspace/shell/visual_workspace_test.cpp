// The workspace shell under Xvfb inside a stand-in main window: its rows in
// the window's grid, the sidebar, the page stack with the header flags its
// page switches write, the home cards' dispatch and grid, the editor page's
// geometry rules, the timers it cancels and the look it follows.
#include "workspace/shell/visual_workspace.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/error.h"
#include "support/test_support.h"
#include "widgets/rounded_button.h"
#include "workspace/workspace_fixture.h"

namespace kestrune {
namespace {

using testing::StandInWindow;
using HeaderFlags = workspace::HeaderFlags;

// Each test builds a VisualWorkspace on the fixture's window_, as a rule calls finish() and then
// settle(), and reads the result back from Tk through eval(). Tests that look at the constructor's
// own work leave finish() out.
class WorkspaceTest : public testing::WorkspaceFixture {
 protected:
  // A left click on a sidebar button (its canvas runs its action on press).
  void click(const std::string& widget) {
    // event generate handles the event before it returns, so the button's action has already run
    // when click() ends. The point 5,5 only has to lie inside the canvas.
    eval({"event", "generate", widget, "<Button-1>", "-x", 5, "-y", 5});
  }
  // Selection has no flag to read: a selected entry is one whose normal fill is #3b3b3b. That is a
  // colour of the dark look, so a test in the light look has to compare normal_bg with selected_bg
  // instead.
  std::vector<size_t> selected_entries(const VisualWorkspace& ws) {
    std::vector<size_t> out;
    for (size_t i = 0; i < ws.nav_buttons().size(); ++i)
      if (ws.nav_buttons()[i].look().normal_bg == "#3b3b3b") out.push_back(i);
    return out;
  }
};

TEST_F(WorkspaceTest, TheShellTakesTheRowBelowTheHeaderAndOnlyItGrows) {
  // The offset moves the whole layout down: with 0 the shell stands in row 1, with 1 in row 2.
  for (int offset : {0, 1}) {
    SCOPED_TRACE(offset);
    // Each offset gets a window of its own, so the weights left by one pass are not read in the
    // next.
    window_ = std::make_unique<StandInWindow>();
    // Rows of an earlier layout must not stay stretched.
    for (int r = 0; r < 6; ++r) eval({"grid", "rowconfigure", ".", r, "-weight", 1});
    VisualWorkspace ws(*window_, offset);
    auto info = grid_info(ws.shell());
    EXPECT_EQ(info["-row"], std::to_string(offset + 1));
    EXPECT_EQ(info["-column"], "0");
    EXPECT_EQ(info["-sticky"], "nesw");
    // The rows read here, 1 to 4 for offset 0 and 2 to 5 for offset 1, were all given weight 1
    // above. A 0 therefore proves that the constructor cleared the row; it cannot be Tk's default.
    for (int r = offset + 1; r <= offset + 4; ++r)
      EXPECT_EQ(eval({"grid", "rowconfigure", ".", r, "-weight"}), r == offset + 1 ? "1" : "0") << r;
    EXPECT_EQ(eval({ws.nav(), "cget", "-width"}), "178");
    // Without propagation the sidebar keeps its 178 px whatever its buttons ask for. Together with
    // the column weights below, all extra width goes to the body.
    EXPECT_EQ(eval({"grid", "propagate", ws.nav()}), "0");
    EXPECT_EQ(eval({"grid", "columnconfigure", ws.shell(), 1, "-weight"}), "1");
    EXPECT_EQ(eval({"grid", "columnconfigure", ws.shell(), 0, "-weight"}), "0");
    EXPECT_EQ(eval({ws.home(), "cget", "-padx"}), "16");
    EXPECT_EQ(eval({ws.home(), "cget", "-background"}), "#1b1b1b");
    EXPECT_TRUE(window_->manual_timers.pending().empty()) << "the constructor arms no timer";
  }
}

// "我的作品" is not built at start-up, where it never shows; its first showing
// builds it with its controls, in the look the window has by then (light
// here, while its back button is made in the dark colours), draws it, and
// leaves the sidebar's selection to the click that showed it.
TEST_F(WorkspaceTest, TheAllWorksPageIsBuiltAtItsFirstShowingInTheCurrentLook) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  settle();
  // The path is put together by hand because all_works() builds the page when it is asked for,
  // which would spoil the check that the page does not exist yet.
  const std::string page = ws.body() + ".all_works";
  EXPECT_EQ(eval({"winfo", "exists", page}), "0");

  // The look is set in two places: workspace_background() reads the window's theme, while
  // apply_theme() repaints what is already built. A test that changes only one of them gets a
  // mixed look.
  window_->theme = "light";
  ws.apply_theme("light");
  const auto& entry = ws.nav_buttons().at(5);
  // The label begins with a symbol and spaces, so only its end is compared. The check guards the
  // index 5 used from here on.
  ASSERT_TRUE(entry.label().ends_with("我的作品")) << entry.label();
  click(entry.path());
  settle();
  ASSERT_EQ(ws.all_works(), page);
  for (size_t i = 0; i < ws.nav_buttons().size(); ++i) {
    const auto& look = ws.nav_buttons()[i].look();
    // A selected button has its normal fill set to its selected fill, so the two are equal for
    // entry 5 alone. This holds in either look, unlike the fixed colour in selected_entries().
    EXPECT_EQ(look.normal_bg == look.selected_bg, i == 5) << "the clicked entry stays selected: " << i;
  }
  EXPECT_EQ(eval({"winfo", "ismapped", page}), "1");
  EXPECT_EQ(eval({"winfo", "ismapped", ws.home()}), "0");
  EXPECT_EQ(eval({page + ".header.title", "cget", "-text"}), "我的作品");
  EXPECT_EQ(eval({"winfo", "ismapped", ws.all_works_canvas()}), "1");
  EXPECT_EQ(eval({ws.all_works_canvas(), "cget", "-background"}), "#ececec");
  EXPECT_EQ(eval({"winfo", "exists", ws.all_works_inner() + ".empty"}), "1") << "drawn at once, empty here";
  const auto header = widgets::split_words(eval({"winfo", "children", page + ".header"}));
  ASSERT_FALSE(header.empty());
  // winfo children lists in stacking order, which is creation order unless something was raised,
  // so the first child of the header is the back button.
  const std::string back = header.front();
  // The set gathers the fills of the button's drawn shapes. Text items are passed over because
  // their fill is the colour of the lettering, not of the face.
  std::set<std::string> fills;
  for (const auto& item : widgets::split_words(eval({back, "find", "all"})))
    if (eval({back, "type", item}) != "text") fills.insert(eval({back, "itemcget", item, "-fill"}));
  EXPECT_TRUE(fills.contains("#e2e6ea")) << "the light back button";
  EXPECT_FALSE(fills.contains("#30343a")) << "the dark face it is made with";
}

TEST_F(WorkspaceTest, SidebarEntriesInDisplayOrderWithTheFirstSelected) {
  VisualWorkspace ws(*window_, 0);
  const std::vector<std::string> labels = {"⌂   主页",       "T   全自动图片写标题", "▦   免费批量套图",
                                           "R   批量图片处理", "◉   网页图片采集",     "▧   我的作品",
                                           "↩   返回当前任务", "≡   运行日志"};
  // An assertion rather than an expectation, since the loop below indexes the buttons by the
  // labels' count.
  ASSERT_EQ(ws.nav_buttons().size(), labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    EXPECT_EQ(ws.nav_buttons()[i].label(), labels[i]);
    EXPECT_EQ(eval({"winfo", "parent", ws.nav_buttons()[i].path()}), ws.nav());
  }
  EXPECT_EQ(selected_entries(ws), (std::vector<size_t>{0}));
  EXPECT_EQ(ws.new_task_button().label(), "新建任务");
  EXPECT_EQ(ws.new_task_button().look().normal_bg, "#1473e6");
  // The title writer, built when first needed, received its keys as values
  // and the workspace kept none.
  EXPECT_TRUE(window_->keys_seen.empty());
  ws.title_writer();
  EXPECT_EQ(window_->keys_seen, (std::vector<std::string>{"sk-openai|sk-volc"}));
}

// Before finish() the built pages are all gridded in the body at once; finish() and the show calls
// reduce them to one. The test walks through both states.
TEST_F(WorkspaceTest, PagesStackInOrderAndAllStayGriddedUntilFinished) {
  VisualWorkspace ws(*window_, 0);
  std::vector<std::string> names;
  // Only the last part of each widget path is kept, so the order can be compared without naming
  // the parents.
  for (const auto& page : ws.pages()) names.push_back(page.substr(page.rfind('.') + 1));
  EXPECT_EQ(names, (std::vector<std::string>{"title_writer", "batch_image_tool", "free_mockup_home", "home",
                                             "img2img_home", "img2img_category", "img2img_task", "editor",
                                             "collector", "all_works"}));
  // The title writer, the batch tool and "我的作品" are built only when first needed.
  const std::set<std::string> late = {ws.pages()[0], ws.pages()[1], ws.pages()[9]};
  for (const auto& page : ws.pages()) {
    if (late.count(page)) {
      EXPECT_EQ(eval({"winfo", "exists", page}), "0") << page;
    } else {
      EXPECT_EQ(grid_info(page)["-sticky"], "nesw") << page;
    }
  }
  // Ten pages less the three late ones leaves seven.
  EXPECT_EQ(managed_pages(ws).size(), 7u);
  // No page counts as current before finish() has run, even though seven are gridded.
  EXPECT_EQ(ws.current_page(), "");
  // Asked for, each is built in its place without showing over the others.
  EXPECT_EQ(eval({ws.title_writer() + ".header.title", "cget", "-text"}), "全自动图片写标题");
  EXPECT_EQ(eval({ws.batch_image_tool() + ".home.title", "cget", "-text"}), "批量图片处理");
  EXPECT_EQ(eval({ws.all_works() + ".header.title", "cget", "-text"}), "我的作品");
  // The count is still seven after three more pages were built: building a page must not grid it,
  // or it would cover the one on show.
  EXPECT_EQ(managed_pages(ws).size(), 7u);
  ws.finish();
  ws.show_title_writer();
  // This page was never gridded before, so its first showing has to supply the sticky option
  // itself instead of relying on one remembered from start-up.
  EXPECT_EQ(grid_info(ws.title_writer())["-sticky"], "nesw");
  EXPECT_EQ(managed_pages(ws), (std::vector<std::string>{ws.title_writer()}));
}

TEST_F(WorkspaceTest, TheBatchToolComesBackOnTheViewItWasLeftOnAndFollowsTheLook) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  EXPECT_FALSE(window_->batch_tool) << "built when first shown";
  ws.show_batch_image_tool();
  ASSERT_TRUE(window_->batch_tool);
  // The reference is used across the page switches below, so leaving the page must keep the same
  // tool alive and not build another one.
  tools::BatchImageTool& batch = *window_->batch_tool;
  // Opening a mode swaps the tool's home view for its task view. After a trip to the home page the
  // task view must still be the gridded one.
  batch.open_mode(2);
  ws.show_home();
  ws.show_batch_image_tool();
  EXPECT_EQ(managed_pages(ws), (std::vector<std::string>{ws.batch_image_tool()}));
  EXPECT_FALSE(eval({"grid", "info", batch.widgets().task}).empty());
  EXPECT_TRUE(eval({"grid", "info", batch.widgets().home}).empty());
  // A change of look reaches the task page that is up.
  window_->theme = "light";
  ws.apply_theme("light");
  EXPECT_EQ(eval({batch.widgets().log, "cget", "-background"}), "#ffffff");
  EXPECT_EQ(eval({batch.widgets().task, "cget", "-background"}), "#ececec");
  ws.apply_theme("dark");
  EXPECT_EQ(eval({batch.widgets().task, "cget", "-background"}), "#1b1b1b");
}

// Every colour under `root`: each widget's background and foreground, each
// canvas item's fill and outline.
std::map<std::string, std::string> colours_under(ui::Tk& tk, const std::string& root) {
  std::map<std::string, std::string> out;
  // Not every widget or item has every option: a plain frame has no -foreground, for example. Tk
  // reports that as an error, which is swallowed here, so the key is simply absent from the map.
  auto read = [&](const std::string& key, const ui::Words& words) {
    try {
      out[key] = tk.eval(words);
    } catch (const ui::TclError&) {
    }
  };
  // The widgets still to visit are kept on a stack, children being added as their parent is read.
  // The order of the walk does not matter, since the map sorts by key.
  std::vector<std::string> todo = {root};
  while (!todo.empty()) {
    const std::string w = todo.back();
    todo.pop_back();
    for (const char* option : {"-background", "-foreground"}) read(w + " " + option, {w, "cget", option});
    // Items by their place in the stack: a redraw makes them anew.
    if (tk.eval({"winfo", "class", w}) == "Canvas") {
      // find all returns items from bottom to top, so the index is the place in the stack. If a
      // redraw replaces items 1 2 3 by 4 5 6, the keys stay #0 #1 #2 and the maps before and after
      // can be compared.
      const auto items = widgets::split_words(tk.eval({w, "find", "all"}));
      for (size_t i = 0; i < items.size(); ++i)
        for (const char* option : {"-fill", "-outline"})
          read(w + " #" + std::to_string(i) + " " + option, {w, "itemcget", items[i], option});
    }
    for (const auto& child : widgets::split_words(tk.eval({"winfo", "children", w}))) todo.push_back(child);
  }
  return out;
}

// These tests compare whole colour maps, and a folder card lights up while
// the pointer is over it. On a display of their own, with the pointer parked
// off the window, no other test's pointer or window lights a card between
// two readings.
class WorkspaceLookTest : public WorkspaceTest {
 protected:
  void SetUp() override {
    // The display has to be chosen before the base SetUp() runs, so that the test's window opens
    // on it.
    KESTRUNE_NEED_DISPLAY(testing::use_private_display(env_), "no Xvfb");
    WorkspaceTest::SetUp();
    // A skip inside the base SetUp() only returns from that function, so it is asked for here
    // before the window is touched.
    if (IsSkipped()) return;
    // With -warp the real pointer moves, not just the event's coordinates. settle() then lets the
    // events that follow from the move run before a test takes its first reading.
    eval({"event", "generate", ".", "<Motion>", "-warp", 1, "-x", 3000, "-y", 3000});
    settle();
  }
  testing::EnvGuard env_;
};

TEST_F(WorkspaceLookTest, PagesBuiltAfterAChangeOfLookShowInThatLook) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  // The dark pass comes first so that the light one is a real change made while the batch tool is
  // not yet built.
  ws.apply_theme("dark");
  window_->theme = "light";
  ws.apply_theme("light");
  ws.show_batch_image_tool();
  ASSERT_TRUE(window_->batch_tool);
  EXPECT_EQ(eval({window_->batch_tool->widgets().log, "cget", "-background"}), "#ffffff");
  EXPECT_EQ(eval({window_->batch_tool->widgets().task, "cget", "-background"}), "#ececec");
  // The task page's form, built now, looks as a full pass of the look leaves it.
  ws.show_img2img_task();
  settle();
  const auto built = colours_under(window_->tk(), ws.img2img_task());
  // Without this floor an empty or nearly empty map would equal the next one and the comparison
  // would prove nothing.
  ASSERT_GT(built.size(), 50u);
  // A second pass of the same look must change no colour: whatever it altered would be something
  // the page had been built with wrongly.
  ws.apply_theme("light");
  settle();
  EXPECT_EQ(colours_under(window_->tk(), ws.img2img_task()), built);
  window_->theme = "dark";
  ws.apply_theme("dark");
  // The dark map has to differ, which shows that the readings compared above do respond to the
  // look.
  EXPECT_NE(colours_under(window_->tk(), ws.img2img_task()), built);
}

// The back buttons of the all-works page, the playbook page and the editor are
// alike in every look, through switches of the look before and after they are
// shown; the editor's stands on its own panel colour.
TEST_F(WorkspaceLookTest, TheBackButtonsOfEveryPageFollowTheLook) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  // Takes the bar's first child of class Canvas, or an empty string when there is none; the
  // assertion in the loop below catches that case.
  auto back_button = [&](const std::string& bar) {
    for (const auto& child : widgets::split_words(eval({"winfo", "children", bar})))
      if (eval({"winfo", "class", child}) == "Canvas") return child;
    return std::string();
  };
  // A button's colours, named apart from its path, without the surface it stands on.
  auto face_of = [&](const std::string& button) {
    std::map<std::string, std::string> out;
    // The key of a colour begins with the widget path, so cutting off the button's path turns
    // ".x.y #0 -fill" into " #0 -fill" for a button named .x.y. Buttons on different pages then
    // have the same keys and their maps can be compared.
    for (const auto& [key, value] : colours_under(window_->tk(), button)) out[key.substr(button.size())] = value;
    // The button's own background is the surface behind it, and the editor's differs by design.
    // The all-works and playbook surfaces are compared separately in the loop.
    out.erase(" -background");
    return out;
  };
  std::map<std::string, std::map<std::string, std::string>> seen;
  // The first round builds and shows the pages in the light look, the next two switch the look
  // when they have already been shown. Returning to light also checks that nothing of the dark
  // round stays behind.
  for (const char* look : {"light", "dark", "light"}) {
    SCOPED_TRACE(look);
    window_->theme = look;
    ws.apply_theme(look);
    ws.show_all_works();
    settle();
    const std::string works = back_button(ws.all_works() + ".header");
    ws.show_img2img_category();
    settle();
    const std::string playbook = back_button(ws.img2img_category() + ".bar");
    ws.show_editor();
    settle();
    const std::string editor = back_button(ws.editor() + ".header");
    for (const std::string* button : {&works, &playbook, &editor}) ASSERT_FALSE(button->empty());
    // Two empty maps would compare equal, so at least one face must have colours.
    ASSERT_FALSE(face_of(works).empty());
    EXPECT_EQ(face_of(works), face_of(playbook));
    EXPECT_EQ(face_of(editor), face_of(playbook));
    EXPECT_EQ(eval({works, "cget", "-background"}), eval({playbook, "cget", "-background"}));
    seen[look] = face_of(works);
  }
  EXPECT_NE(seen["light"], seen["dark"]);
}

// The rows run on one workspace in sequence, so each page is reached from the one before it, and
// the last row leaves the editor that the current-task row opened.
TEST_F(WorkspaceTest, EachShowLeavesOnePageAndSetsTheHeaderFlags) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  EXPECT_EQ(managed_pages(ws), (std::vector<std::string>{ws.home()}));
  struct Case {
    const char* name;
    std::function<void()> show;
    std::string page;
    HeaderFlags before;
    HeaderFlags after;
  };
  // Filling the table calls title_writer(), batch_image_tool() and all_works(), which builds those
  // pages here. Their rows therefore test showing a page, not building it.
  const Case cases[] = {
      {"editor", [&] { ws.show_editor(); }, ws.editor(), {true, true}, {false, true}},
      {"home", [&] { ws.show_home(); }, ws.home(), {false, true}, {true, true}},
      {"title writer", [&] { ws.show_title_writer(); }, ws.title_writer(), {true, false}, {false, false}},
      {"batch tool", [&] { ws.show_batch_image_tool(); }, ws.batch_image_tool(), {true, false}, {false, false}},
      {"collector", [&] { ws.show_collector(); }, ws.collector(), {true, false}, {false, false}},
      {"results", [&] { ws.show_results(); }, ws.all_works(), {true, false}, {false, false}},
      {"free mockup", [&] { ws.show_free_mockup_home(); }, ws.free_mockup_home(), {true, false}, {false, false}},
      {"entrances", [&] { ws.show_img2img_home(); }, ws.img2img_home(), {true, false}, {false, false}},
      {"playbooks", [&] { ws.show_img2img_category(); }, ws.img2img_category(), {true, false}, {false, false}},
      {"task", [&] { ws.show_img2img_task(); }, ws.img2img_task(), {true, false}, {false, false}},
      // No playbook is open: the current task is the editor.
      {"current task", [&] { ws.show_current_task(); }, ws.editor(), {true, true}, {false, false}},
      {"back from editor", [&] { ws.return_from_editor(); }, ws.home(), {false, false}, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags start from the row's own values, not from what the last row left. In every row the
    // first flag has to change, so a missing write shows up; the second changes only for the
    // current task, and elsewhere must be left as it was.
    window_->flags = c.before;
    window_->events.clear();
    c.show();
    // Read before settle(): the switch of pages takes effect within the call itself, without
    // waiting for the event loop.
    EXPECT_EQ(managed_pages(ws), (std::vector<std::string>{c.page}));
    settle();
    // Laid out to the body's size, whichever page was shown before.
    EXPECT_EQ(eval({"winfo", "ismapped", c.page}), "1");
    EXPECT_EQ(eval({"winfo", "width", c.page}), eval({"winfo", "width", ws.body()}));
    EXPECT_EQ(window_->flags, c.after);
    ASSERT_FALSE(window_->events.empty());
    // Only the last event is checked, since a show may record others first. The header has to be
    // drawn after the flags and the page are in place.
    EXPECT_EQ(window_->events.back(), "draw");
  }
  // The task page and the entrance pages put the header into 图生图.
  EXPECT_EQ(window_->vars.get(workspace_names::WORK_MODE_VAR), "图生图");
  EXPECT_EQ(ws.current_playbook_name(), "");
  EXPECT_EQ(ws.last_task_view(), "editor");
  const int reloads = window_->title_model_reloads;
  ws.show_title_writer();
  ws.show_title_writer();
  EXPECT_EQ(window_->title_model_reloads, reloads + 2) << "reloaded on every call";
  ws.reload_title_models();  // a new runtime configuration
  EXPECT_EQ(window_->title_model_reloads, reloads + 3);
  window_->events.clear();
  ws.resume();
  EXPECT_EQ(ws.current_page(), ws.editor());
  // The question about resuming comes after everything the page switch records.
  EXPECT_EQ(window_->events.back(), "resume?");
  ws.show_all_works();
  EXPECT_EQ(ws.all_works_limit(), 80);
  // A page shown again keeps its grid options.
  ws.show_editor();
  EXPECT_EQ(grid_info(ws.editor())["-sticky"], "nesw");
}

TEST_F(WorkspaceTest, EachSidebarEntryPassesItsOwnIndexAndAction) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  settle();
  ws.apply_theme("dark");  // as the main window does once its layout is built
  struct Case {
    size_t index;
    // Entries 4 and 7 open something outside the page stack: the page stays, yet the selection
    // still moves to the entry clicked.
    std::string page;  // "" when the page stays
    std::string event;
    HeaderFlags after;
  };
  const Case cases[] = {
      {1, ws.title_writer(), "draw", {false, true}},
      {0, ws.home(), "draw", {false, true}},
      {2, ws.free_mockup_home(), "draw", {false, true}},
      {3, ws.batch_image_tool(), "draw", {false, true}},
      {4, "", "collector", {false, true}},
      {5, ws.all_works(), "draw", {false, true}},
      {6, ws.editor(), "draw", {false, false}},
      {7, "", "run log", {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const std::string before = ws.current_page();
    // Both flags start true so that clearing either is visible. For entry 0 the row expects the
    // first flag to end false although show_home() sets it true, so the sidebar's own write must
    // come after the page switch.
    window_->flags = {true, true};
    window_->events.clear();
    click(ws.nav_buttons()[c.index].path());
    EXPECT_EQ(ws.current_page(), c.page.empty() ? before : c.page);
    EXPECT_EQ(managed_pages(ws).size(), 1u);
    EXPECT_EQ(selected_entries(ws), (std::vector<size_t>{c.index}));
    EXPECT_EQ(window_->flags, c.after);
    // The entry's event may stand anywhere in the list, but a redraw has to close it. For entry 4,
    // "collector" is recorded and "draw" still comes last.
    EXPECT_NE(std::find(window_->events.begin(), window_->events.end(), c.event), window_->events.end());
    EXPECT_EQ(window_->events.back(), "draw");
  }
  // "新建任务" goes home without passing through the sidebar's handler.
  window_->flags = {false, true};
  click(ws.new_task_button().path());
  EXPECT_EQ(ws.current_page(), ws.home());
  // Here the first flag stays true, as show_home() leaves it; a click on sidebar entry 0 ends with
  // it false.
  EXPECT_EQ(window_->flags, (HeaderFlags{true, true}));
}

TEST_F(WorkspaceTest, HomeCardsOpenWhatTheirTargetNames) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  ASSERT_EQ(ws.cards().size(), 6u);
  // These cards must open in the same way while a run is active: the empty dialog log below holds
  // for both passes.
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    window_->worker_alive = running;
    struct Case {
      size_t index;
      std::string page;
      std::string event;
    };
    const Case cases[] = {{0, ws.home(), "collector"},
                          {1, ws.img2img_category(), "draw"},
                          {2, ws.img2img_category(), "draw"},
                          {5, ws.img2img_category(), "draw"}};
    for (const auto& c : cases) {
      ws.show_home();
      // The cards have to be laid out before the press, since showing the home page may regrid
      // them.
      settle();
      window_->events.clear();
      eval({"event", "generate", ws.cards()[c.index], "<Button-1>", "-x", 10, "-y", 10});
      EXPECT_EQ(ws.current_page(), c.page) << c.index;
      ASSERT_FALSE(window_->events.empty()) << c.index;
      EXPECT_EQ(window_->events.back(), c.event) << c.index;
    }
    EXPECT_TRUE(window_->dialog_log.calls.empty());
    // Opening an entrance is not yet choosing a task, so neither the last task view nor the
    // editor's return target may move.
    EXPECT_EQ(ws.last_task_view(), "editor");
    EXPECT_EQ(ws.editor_return_target(), "home");
  }
}

TEST_F(WorkspaceTest, ACardWhoseTargetNoEntranceCarriesOpensTheEditorUnlessARunIsActive) {
  // Two home rows are redirected: row 3 to a target that no entrance carries, row 4 to a page
  // target. The other rows stay as the default catalogue has them.
  ojson doc = catalog::build_default_entry_catalog();
  doc["home"][3]["category_id"] = "nowhere";
  doc["home"][4]["category_id"] = "page:txt2img";
  doc["version"] = 500;
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the reload reads it. The workspace is made after the reload and finds the changed rows.
  std::ofstream(window_->paths.persistent_catalog_file) << doc.dump();
  window_->catalogue->reload_entry_catalog_if_changed(true);
  VisualWorkspace ws(*window_, 0);
  ws.finish();

  window_->worker_alive = true;
  // A value other than the one an accepted card sets, "一键出图", so that an unwanted write during the
  // run would be seen.
  window_->vars.set(workspace_names::PROMPT_SOURCE_MODE_VAR, "参考图出图");
  // With a run active the editor still opens, but the card is not applied: one dialog appears, and
  // the method label and the prompt source keep their values.
  ws.select(3);
  EXPECT_EQ(ws.current_page(), ws.editor());
  ASSERT_EQ(window_->dialog_log.calls.size(), 1u);
  EXPECT_EQ(window_->dialog_log.calls[0].title, "任务运行中");
  EXPECT_EQ(window_->dialog_log.calls[0].message, "当前任务仍在运行，请先停止当前任务再选择其他做法。");
  EXPECT_EQ(eval({ws.method_label(), "cget", "-text"}), "配置任务");
  EXPECT_EQ(window_->vars.get(workspace_names::PROMPT_SOURCE_MODE_VAR), "参考图出图");

  window_->events.clear();
  ws.select(4);
  EXPECT_EQ(window_->events, (std::vector<std::string>{"mode 185"})) << "the mode switch refuses by itself";

  window_->worker_alive = false;
  // Going back home makes the next arrival at the editor the work of select(), not a leftover of
  // the refused attempt.
  ws.show_home();
  window_->events.clear();
  // The second argument ends up as the editor's return target. With no run active the card is
  // applied in full: its name goes into the label and the modes are set.
  ws.select(3, "img2img");
  EXPECT_EQ(ws.current_page(), ws.editor());
  EXPECT_EQ(eval({ws.method_label(), "cget", "-text"}), doc["home"][3]["name"].get<std::string>());
  EXPECT_EQ(window_->vars.get(workspace_names::PROMPT_SOURCE_MODE_VAR), "一键出图");
  EXPECT_EQ(window_->vars.get(workspace_names::BUILTIN_GENERATION_MODE_VAR), "标准商品模式");
  EXPECT_EQ(ws.editor_return_target(), "img2img");
  // The mode switch has to be the first event; the change of prompt source is only required to
  // occur somewhere after it.
  EXPECT_EQ(window_->events.front(), "mode 93");
  EXPECT_NE(std::find(window_->events.begin(), window_->events.end(), "prompt source 一键出图"),
            window_->events.end());
  // The count is for the whole test: neither the page target nor the accepted card added a dialog
  // to the first one.
  EXPECT_EQ(window_->dialog_log.calls.size(), 1u);
}

TEST_F(WorkspaceTest, CardsRegridWithTheHomeWidth) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  // Right after finish every card stands in one row with 4 px padding.
  for (size_t i = 0; i < ws.cards().size(); ++i) {
    auto info = grid_info(ws.cards()[i]);
    EXPECT_EQ(info["-row"], "0");
    EXPECT_EQ(info["-column"], std::to_string(i));
    EXPECT_EQ(info["-padx"], "4");
  }
  struct Case {
    int window_width;
    int columns;
  };
  // The three widths give each layout in turn. For the last of six cards, index 5, that means row
  // 1, column 1 with four columns, row 2, column 1 with two, and row 5, column 0 with one.
  for (const Case c : {Case{1800, 4}, Case{1000, 2}, Case{600, 1}}) {
    SCOPED_TRACE(c.window_width);
    eval({"wm", "geometry", ".", std::to_string(c.window_width) + "x900"});
    settle();
    // The column count depends on the home page's width, which is less than the window's because
    // of the sidebar, so it is measured after the resize has settled.
    const int home_width = widgets::winfo_int(window_->tk(), "width", ws.home());
    ASSERT_EQ(workspace::home_columns(home_width), c.columns) << home_width;
    for (size_t i = 0; i < ws.cards().size(); ++i) {
      auto info = grid_info(ws.cards()[i]);
      EXPECT_EQ(info["-row"], std::to_string(i / c.columns)) << i;
      EXPECT_EQ(info["-column"], std::to_string(i % c.columns)) << i;
      // The padding tells the two layouts apart: 4 px from finish(), 5 px once the cards have been
      // gridded by width.
      EXPECT_EQ(info["-padx"], "5");
    }
  }
}

TEST_F(WorkspaceTest, AReloadedHomeTableRebuildsTheCardsAtTheNextHomePage) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  const auto commands = our_commands();
  // A copy of the paths, needed because cards() changes with each rebuild.
  const auto first = ws.cards();
  // The table now has three rows while the old cards are still standing, so indices 4 and 5 below
  // point past its end.
  window_->write_home_rows(3);
  // Until the home page shows again, an index without a row does nothing.
  window_->events.clear();
  ws.select(4);
  ws.paint_card(5);
  EXPECT_TRUE(window_->events.empty());
  ws.show_home();
  ASSERT_EQ(ws.cards().size(), 3u);
  // The old paths must be gone although three new cards exist, so a rebuilt card does not take
  // over an old card's name.
  for (const auto& gone : first) EXPECT_EQ(eval({"winfo", "exists", gone}), "0");
  window_->write_home_rows(8);
  ws.show_home();
  ASSERT_EQ(ws.cards().size(), 8u);
  settle();
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(grid_info(ws.cards()[i])["-padx"], "5") << "laid out at once";
  // Eight cards stand where the first reading had fewer, and the table was rebuilt twice, so
  // neither rebuilding nor the number of cards may add commands.
  EXPECT_EQ(our_commands(), commands) << "rebuilt cards leave no command behind";
  window_->events.clear();
  ws.select(0);
  EXPECT_EQ(window_->events, (std::vector<std::string>{"collector"}));
}

TEST_F(WorkspaceTest, DestroyCancelsEachPendingTimerOnceAndOnlyForTheMainWindow) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  settle();  // the works strip's <Configure> arms its redraw
  const auto jobs = ws.jobs();
  ASSERT_NE(jobs.refresh_job, 0u);
  ASSERT_NE(jobs.render_job, 0u);
  auto& timers = window_->manual_timers;
  // The cancelled list only grows, so its length here marks where this test's own cancellations
  // begin.
  const size_t before = timers.cancelled().size();
  // A binding on a toplevel also receives the events of the widgets inside it, because the
  // toplevel is among their bind tags. The <Destroy> handler must therefore tell the main window's
  // own event from a child's.
  eval({"destroy", ws.works()});
  EXPECT_EQ(timers.cancelled().size(), before) << "a child's <Destroy> cancels nothing";
  // The refresh re-arms itself and keeps the new handle.
  ASSERT_TRUE(timers.run(jobs.refresh_job));
  const ui::TimerId refresh = ws.jobs().refresh_job;
  EXPECT_NE(refresh, jobs.refresh_job);
  const auto pending = ws.jobs();
  // The handles are listed in the order in which they must be cancelled. A handle of 0 means that
  // the timer is not armed, and it must not be passed to cancel.
  std::vector<ui::TimerId> expected;
  for (ui::TimerId id : {pending.refresh_job, pending.render_job, pending.task_preview_render_job,
                         pending.all_works_render_job, pending.task_params_layout_job})
    if (id) expected.push_back(id);
  ASSERT_EQ(expected.front(), refresh);
  ASSERT_EQ(expected[1], jobs.render_job);
  eval({"destroy", "."});
  std::vector<ui::TimerId> cancelled(timers.cancelled().begin() + before, timers.cancelled().end());
  // Galleries: the output folder index's pending take-in goes last.
  ASSERT_EQ(cancelled.size(), expected.size() + 1);
  // Comparing the whole sequence checks the order as well as that no handle is cancelled twice;
  // the one extra entry at the end is left out here.
  EXPECT_EQ(std::vector<ui::TimerId>(cancelled.begin(), cancelled.end() - 1), expected);
  for (const auto& p : timers.pending()) EXPECT_NE(p.id, cancelled.back());
}

TEST_F(WorkspaceTest, EditorPageColumnsAndTheFramesItOffers) {
  VisualWorkspace ws(*window_, 0);
  const std::string editor = ws.editor();
  EXPECT_EQ(eval({"grid", "columnconfigure", editor, 0, "-minsize"}), "620");
  EXPECT_EQ(eval({"grid", "columnconfigure", editor, 1, "-minsize"}), "260");
  EXPECT_EQ(eval({"grid", "rowconfigure", editor, 1, "-weight"}), "1");
  EXPECT_EQ(grid_info(ws.results())["-column"], "1");
  EXPECT_EQ(eval({"winfo", "parent", ws.settings()}), ws.canvas());
  EXPECT_EQ(eval({ws.method_label(), "cget", "-text"}), "配置任务");
  const std::vector<std::string> order = widgets::split_words(eval({"pack", "slaves", editor + ".header"}));
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[1], ws.method_label()) << "the back button comes first";
  // The handler is called directly with a widget path and a width, as a <Configure> would supply
  // them, so no real resize is needed.
  ws.editor_size(ws.editor(), 1000);
  EXPECT_EQ(eval({"grid", "columnconfigure", ws.editor(), 0, "-minsize"}), "600");
  ws.editor_size(ws.results(), 1500);
  EXPECT_EQ(eval({"grid", "columnconfigure", ws.editor(), 0, "-minsize"}), "600") << "another widget's event";
}

TEST_F(WorkspaceTest, OnlyTheShownEditorLaysOutItsSettingsColumn) {
  VisualWorkspace ws(*window_, 0);
  // The panel gives the settings column something to lay out; its mapped state then shows whether
  // that layout has taken place.
  eval({"ttk::label", ws.settings() + ".panel", "-text", "参数"});
  eval({"grid", ws.settings() + ".panel"});
  ws.finish();
  settle();
  EXPECT_EQ(eval({"winfo", "ismapped", ws.settings() + ".panel"}), "0");
  ws.show_editor();
  settle();
  // ismapped asks about the widget alone, while viewable also requires every ancestor up to the
  // toplevel to be mapped, so this proves that the panel can really be seen.
  EXPECT_EQ(eval({"winfo", "viewable", ws.settings() + ".panel"}), "1");
}

TEST_F(WorkspaceTest, FinishSetsTheFontOfTheWindowsTextBoxes) {
  eval({"text", ".prompt"});
  eval({"text", ".log"});
  // Text boxes are looked up by name in this map. The video log's name is left out on purpose:
  // finish() has to cope with a box the window does not have.
  window_->widgets = {{"text_prompt_text", ".prompt"}, {"log_text", ".log"}};  // no video log box
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  // The expected font is built as a Tcl list so that a family name containing spaces is braced
  // just as Tk returns it.
  const std::string expected = ui::Obj::list({window_->tk().ui_font_family(), 8}).str();
  EXPECT_EQ(eval({".prompt", "cget", "-font"}), expected);
  EXPECT_EQ(eval({".log", "cget", "-font"}), expected);
}

TEST_F(WorkspaceTest, SettingsScrollOnlyWhenMoreThanThreePixelsOverflow) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  ws.show_editor();
  settle();
  // A width of 0 is raised to 1 before it is given to the canvas item.
  ws.settings_size(0);
  EXPECT_EQ(eval({ws.canvas(), "itemcget", ws.settings_window(), "-width"}), "1");
  settle();

  // The height is only meaningful once the editor is shown and settled; an unmapped canvas would
  // report 1.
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
  // The region is the larger of content and visible height, while the bar needs an overflow above
  // 3. With 700 px visible, content of 703 gives region 703 and no bar, 704 gives the bar, and 500
  // gives region 700. The last row also checks that a bar already shown is taken away again.
  const Case cases[] = {{visible + 3, false, visible + 3}, {visible + 4, true, visible + 4}, {visible - 200, false, visible}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    eval({content, "configure", "-height", c.height});
    // The new height reaches the settings frame only when the grid recomputes at idle time, so
    // scroll_region() would otherwise measure the old size.
    eval({"update", "idletasks"});
    ws.scroll_region();
    auto region = widgets::split_words(eval({ws.canvas(), "cget", "-scrollregion"}));
    ASSERT_EQ(region.size(), 4u);
    EXPECT_EQ(region[3], std::to_string(c.region));
    // winfo manager is empty for a widget that no geometry manager holds, which is how a hidden
    // scrollbar reads.
    EXPECT_EQ(eval({"winfo", "manager", ws.settings_vscroll()}), c.scrollbar ? "grid" : "");
  }
}

TEST_F(WorkspaceTest, PagesUpdateBarAndCardsFollowTheLook) {
  // A small status bar made by the test stands in for the window's and is registered under the
  // name by which the workspace looks it up. Its label has to be recoloured along with the frame.
  eval({"frame", ".bar", "-highlightthickness", 1});
  eval({"label", ".bar.status"});
  eval({"ttk::progressbar", ".bar.progress"});
  window_->widgets = {{"update_status_frame", ".bar"}};
  VisualWorkspace ws(*window_, 0);
  ws.finish();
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
  for (const auto& c : cases) {
    window_->theme = c.look;
    ws.apply_theme(c.look);
    EXPECT_EQ(ws.workspace_background(), c.page);
    for (const auto& frame : {ws.shell(), ws.body(), ws.home()})
      EXPECT_EQ(eval({frame, "cget", "-background"}), c.page) << frame;
    EXPECT_EQ(eval({"ttk::style", "lookup", "PS.Workspace.TFrame", "-background"}), c.page);
    EXPECT_EQ(eval({ws.nav(), "cget", "-background"}), c.sidebar);
    EXPECT_EQ(eval({".bar", "cget", "-background"}), c.background);
    EXPECT_EQ(eval({".bar", "cget", "-highlightbackground"}), c.ring);
    EXPECT_EQ(eval({".bar.status", "cget", "-foreground"}), c.text);
    // In the first round this call builds the title writer after the light look was applied, in
    // the second the page already exists, so both ways of getting the page colour are covered. The
    // batch tool below goes the same way.
    EXPECT_EQ(eval({ws.title_writer(), "cget", "-background"}), c.page);
    EXPECT_EQ(eval({ws.batch_image_tool(), "cget", "-background"}), c.page);
    EXPECT_EQ(eval({ws.cards()[0], "cget", "-background"}), c.page);
  }
  // No apply_theme() follows: workspace_background() reads the window's theme afresh at each call.
  window_->theme = "";
  EXPECT_EQ(ws.workspace_background(), "#1b1b1b") << "anything but light is dark";
}

TEST_F(WorkspaceTest, HandlersOfAGoneWorkspaceDoNothing) {
  std::vector<std::string> failures;
  // Errors thrown inside Tk callbacks do not reach the test by themselves, so they are collected
  // here and the list must be empty at the end.
  ui::set_callback_error_handler([&](std::exception_ptr e) { failures.push_back(failure_text(e)); });
  // The paths are copied out because the workspace that supplies them is destroyed before they are
  // used.
  std::string canvas, editor, card;
  {
    VisualWorkspace ws(*window_, 0);
    canvas = ws.canvas();
    editor = ws.editor();
    ws.finish();
    card = ws.cards()[0];
    ws.show_editor();  // leaves an idle-time scroll region update behind
  }
  // event generate fails for a path that does not exist, so these lines also need the widgets to
  // outlive the C++ object. Their bindings then fire with no workspace behind them.
  eval({"event", "generate", canvas, "<Configure>", "-width", 300});
  eval({"event", "generate", editor, "<Configure>", "-width", 1200});
  eval({"event", "generate", card, "<Button-1>"});
  // What the workspace left waiting is run now: timers first, then the window's queue, then Tk's
  // events and idle work, including the scroll region update.
  window_->manual_timers.run_pending();
  window_->drain();
  settle();
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace kestrune
