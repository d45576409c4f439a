// The work modes and the two header switches on the real window under Xvfb,
// read back from Tcl: the switches' canvas items after redraws in both looks,
// the refusal during a live run, the overlays and the control states of every
// work mode, the prompt text of each mode, and the look written to
// settings.json by a click.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>

#include "core/error.h"
#include "core/text.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/run/run_control.h"
#include "mainwindow/settings/window_settings.h"
#include "mainwindow/window_names.h"
#include "mainwindow/settings/work_mode_rules.h"
#include "mainwindow/settings/work_mode_view.h"
#include "mainwindow/settings/work_modes.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/rounded_panel.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

namespace names = window_names;
using testing::TempDir;

// Each case gets a complete ProductImageApp on its own runtime directory, with dialogs that are
// recorded, and drives it through mode selections, variable writes and redraws. What the window
// did is then read back as Tcl strings: w turns a window name into a widget path, eval runs a word
// list, and items, state and prompt parse the replies. select_work_mode takes an x position on the
// header switch, whose segments are 92 pixels wide, so 93, 185, 277 and 369 pick the four work
// modes from left to right. Canvas checks go by drawing order, background first, then the lit
// segment or knob, then the labels.
class WorkModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display check has to come before the app is built, because building it creates the Tk
    // window.
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
  }

  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  // A name without a widget records a failure and yields an empty path, because a function that
  // returns a value cannot use the ASSERT form; the Tcl call that follows may then fail too.
  std::string w(std::string_view name) {
    auto path = app_->widget(name);
    EXPECT_TRUE(path.has_value()) << name;
    return path.value_or("");
  }
  std::vector<std::string> words(const std::string& list) { return widgets::split_words(list); }
  std::string state(const std::string& path) { return eval({path, "cget", "-state"}); }
  std::string var(std::string_view name) { return app_->variables().get(name); }
  // The canvas's items as (type, numbers of its coordinates) in drawing order.
  std::vector<std::pair<std::string, std::vector<double>>> items(const std::string& canvas) {
    // "find all" lists items from the bottom of the stack upwards, which is what makes index 0 the
    // background. Coordinates come back as decimal text, so they are parsed to numbers before
    // comparing.
    std::vector<std::pair<std::string, std::vector<double>>> out;
    for (const auto& id : words(eval({canvas, "find", "all"}))) {
      std::vector<double> coords;
      for (const auto& c : words(eval({canvas, "coords", id}))) coords.push_back(std::stod(c));
      out.emplace_back(eval({canvas, "type", id}), coords);
    }
    return out;
  }
  // The index is a position in the stack and not a canvas id: Tk never reuses ids, so they change
  // with each redraw while positions stay put. A position past the end throws through at().
  std::string item_option(const std::string& canvas, int index, const char* option) {
    return eval({canvas, "itemcget", words(eval({canvas, "find", "all"})).at(index), option});
  }
  // Expected corners come from the same point function the widgets library offers, converted to
  // doubles to compare with items. The literal coordinates in the round rectangle case below pin
  // the numbers themselves.
  std::vector<double> outline(double x1, double y1, double x2, double y2, double r) {
    auto p = widgets::RoundedPanel::rounded_points(x1, y1, x2, y2, r);
    return {p.begin(), p.end()};
  }
  // A disabled text widget silently ignores insert and delete, so the box is unlocked first, and
  // it stays unlocked afterwards.
  void type_prompt(const std::string& text) {
    const std::string box = w(names::TEXT_PROMPT_TEXT);
    eval({box, "configure", "-state", "normal"});
    eval({box, "delete", "1.0", "end"});
    eval({box, "insert", "1.0", text});
  }
  // Tk keeps a newline of its own at the end of a text widget; "end-1c" leaves it out, so "abc"
  // reads back as "abc".
  std::string prompt() { return eval({w(names::TEXT_PROMPT_TEXT), "get", "1.0", "end-1c"}); }

  TempDir runtime_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  // Declared last so that it is destroyed first, while the runtime directory and the dialogs still
  // exist.
  std::unique_ptr<ProductImageApp> app_;
};

// ---- the two switches --------------------------------------------------------

TEST_F(WorkModesTest, ModeSwitchRedrawsEightItemsWithTheLitSegmentInBothLooks) {
  const std::string canvas = w(names::MODE_SWITCH);
  struct Case {
    bool home, other;
    std::string_view mode;
    int lit;
  };
  // Besides the plain modes, the rows fix the precedence: the home flag lights segment 0 whatever
  // the mode, the other flag beats home and lights 5, and an unknown mode name falls back to
  // segment 1.
  const Case cases[] = {{true, false, "文生图", 0},  {true, true, "文生图", 5},   {false, false, "图生图", 1},
                        {false, false, "文生图", 2}, {false, false, "图生视频", 3}, {false, false, "文生视频", 4},
                        {false, false, "旧模式", 1}};
  for (std::string_view look : {"light", "dark"}) {
    app_->apply_color_theme(look, false);
    const ColourPalette p = app_->chrome().theme_palette();
    EXPECT_EQ(eval({canvas, "cget", "-background"}), p.panel);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(look) + " " + std::string(c.mode) + " lit " + std::to_string(c.lit));
      app_->set_header_home_active(c.home);
      app_->set_header_other_active(c.other);
      app_->variables().set(names::WORK_MODE_VAR, c.mode);
      app_->draw_mode_switch();
      // Drawing twice shows that a redraw replaces the old items; if it added to them, the count
      // below would be 16.
      app_->draw_mode_switch();
      const auto drawn = items(canvas);
      // Eight is the background, the lit segment and six labels.
      ASSERT_EQ(drawn.size(), 8u);
      EXPECT_EQ(drawn[0], std::make_pair(std::string("polygon"), outline(2, 2, 560, 36, 8)));
      // A lit segment is 90 wide: number 2 runs from 188 to 278. The last one would end at 554 by
      // that rule but is stretched to 558, two pixels inside the background's right edge at 560.
      const double x2 = c.lit == 5 ? 558 : 92 * c.lit + 94;
      EXPECT_EQ(drawn[1], std::make_pair(std::string("polygon"), outline(92 * c.lit + 4, 4, x2, 34, 7)));
      EXPECT_EQ(item_option(canvas, 0, "-fill"), p.field);
      EXPECT_EQ(item_option(canvas, 0, "-outline"), p.border);
      // The lit colours are literals because they are the same in both looks, unlike the
      // background and label colours taken from the palette.
      EXPECT_EQ(item_option(canvas, 1, "-fill"), "#1684d8");
      EXPECT_EQ(item_option(canvas, 1, "-outline"), "#31a8ff");
      EXPECT_EQ(item_option(canvas, 1, "-splinesteps"), "24");
      for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(drawn[2 + i].first, "text");
        // Labels sit at segment centres: segment 0 spans 4 to 94, so its centre is 49, and 19 is
        // halfway between 4 and 34.
        EXPECT_EQ(drawn[2 + i].second, (std::vector<double>{49.0 + 92 * i, 19}));
        EXPECT_EQ(item_option(canvas, 2 + i, "-text"), work_modes::MODE_SWITCH_SEGMENTS[i]);
        EXPECT_EQ(item_option(canvas, 2 + i, "-fill"), i == c.lit ? "white" : p.muted) << i;
      }
    }
  }
}

TEST_F(WorkModesTest, ThemeSwitchKnobFollowsTheLookAndAClickWritesItOnce) {
  const std::string canvas = w(names::THEME_SWITCH);
  const fs::path settings = runtime_ / "settings.json";
  // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
  // another event.
  const int watch_fd = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch_fd, 0);
  // The directory is watched and not the file, so a save that renames a finished file into place
  // is seen as well as one that writes in place. The watch starts after the window is built, which
  // keeps saves made during construction out of the counts.
  ASSERT_GE(inotify_add_watch(watch_fd, runtime_.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  // Completed writes of settings.json since the last call.
  auto writes = [&] {
    int count = 0;
    // The events are read in place through a cast, so the buffer needs the alignment of the event
    // struct.
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(watch_fd, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && std::string(e->name) == "settings.json") ++count;
        // Records vary in length: a fixed header, then len bytes of padded name, so the step to
        // the next one must add both.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count;
  };

  struct Case {
    int x;
    std::string look;
  };
  // 55 and 56 are the two sides of the boundary between dark and light. The second and fourth
  // clicks choose the look already set, and 111 lies beyond the drawn panel, which ends at 110.
  const Case clicks[] = {{56, "light"}, {111, "light"}, {55, "dark"}, {0, "dark"}};
  for (const Case& c : clicks) {
    SCOPED_TRACE(c.x);
    app_->chrome().select_theme_mode(c.x);
    EXPECT_EQ(app_->chrome().ui_theme(), c.look);
    // Calling writes() also drains the queue, so each count covers just the click before it.
    EXPECT_EQ(writes(), 1) << "each click writes the look once, the same look again too";
    EXPECT_EQ(ojson::parse(testing::read_file(settings))["ui_theme"], c.look);

    const ColourPalette p = theme_palette(c.look);
    const bool dark = c.look == "dark";
    const auto drawn = items(canvas);
    ASSERT_EQ(drawn.size(), 4u);
    EXPECT_EQ(drawn[0].second, outline(2, 3, 110, 28, 7));
    // The knob covers the chosen half, 4 to 55 for dark and 56 to 108 for light, in step with the
    // click boundary.
    EXPECT_EQ(drawn[1].second, dark ? outline(4, 5, 55, 26, 6) : outline(56, 5, 108, 26, 6));
    EXPECT_EQ(item_option(canvas, 1, "-fill"), dark ? "#3f3f3f" : "#d9d9d9");
    EXPECT_EQ(item_option(canvas, 1, "-outline"), p.border);
    EXPECT_EQ(drawn[2].second, (std::vector<double>{29, 16}));
    EXPECT_EQ(drawn[3].second, (std::vector<double>{82, 16}));
    EXPECT_EQ(item_option(canvas, 2, "-fill"), dark ? "#ffffff" : "#666666");
    EXPECT_EQ(item_option(canvas, 3, "-fill"), dark ? "#a6a6a6" : "#222222");
    EXPECT_EQ(eval({canvas, "cget", "-background"}), p.panel);
    // The mode switch was redrawn in the same look.
    EXPECT_EQ(item_option(w(names::MODE_SWITCH), 0, "-fill"), p.field);
  }
  close(watch_fd);
}

TEST_F(WorkModesTest, RoundRectIsOneSmoothedPolygonAndRefusesSmoothingOptions) {
  // The canvas is never placed in the window; Tk keeps items, coordinates and options for an
  // unmapped canvas all the same.
  const std::string canvas = ".round_rect_canvas";
  eval({"canvas", canvas});
  const std::string id = ProductImageApp::canvas_round_rect(app_->tk(), canvas, 2, 2, 560, 36, 8,
                                                            {"-fill", "#123456", "-outline", "#654321"});
  std::vector<double> coords;
  for (const auto& c : words(eval({canvas, "coords", id}))) coords.push_back(std::stod(c));
  // Twelve points, clockwise from the top edge. With radius 8 the straight top runs from 2+8=10 to
  // 560-8=552, then come the corner point (560, 2) and (560, 10), where the right side starts. The
  // corners are control points that the smoothing rounds off.
  EXPECT_EQ(coords, (std::vector<double>{10, 2, 552, 2, 560, 2, 560, 10, 560, 28, 560, 36, 552, 36, 10, 36, 2, 36, 2,
                                         28, 2, 10, 2, 2}));
  EXPECT_EQ(eval({canvas, "type", id}), "polygon");
  // Tk reports smoothing as the name of a method and not as a plain 1, so the check is for
  // anything but off.
  EXPECT_NE(eval({canvas, "itemcget", id, "-smooth"}), "0");
  EXPECT_EQ(eval({canvas, "itemcget", id, "-splinesteps"}), "24");
  EXPECT_EQ(eval({canvas, "itemcget", id, "-fill"}), "#123456");
  EXPECT_EQ(eval({canvas, "itemcget", id, "-outline"}), "#654321");

  // A radius beyond half the width is used as given.
  const std::string folded = ProductImageApp::canvas_round_rect(app_->tk(), canvas, 0, 0, 10, 40, 8);
  // With width 10 and radius 8 the top edge starts at 0+8=8 and ends at 10-8=2, so the points
  // cross over; a clamped radius would give 5 for both.
  EXPECT_EQ(std::stod(words(eval({canvas, "coords", folded})).at(0)), 8);
  EXPECT_EQ(std::stod(words(eval({canvas, "coords", folded})).at(2)), 2);

  // Tk accepts unambiguous abbreviations of option names, so "-spl" would set the spline steps
  // just as the full name does. The shortened forms have to be refused as well.
  for (const char* option : {"-smooth", "-splinesteps", "-spl", "-smoo"}) {
    EXPECT_THROW(ProductImageApp::canvas_round_rect(app_->tk(), canvas, 0, 0, 50, 30, 6, {"-fill", "red", option, 0}),
                 Error)
        << option;
  }
  EXPECT_EQ(words(eval({canvas, "find", "all"})).size(), 2u) << "a refused call draws nothing";
}

// ---- changing the work mode --------------------------------------------------------

TEST_F(WorkModesTest, ALiveRunRefusesWorkModesUntilItsStopIsAsked) {
  app_->select_work_mode(185);
  ASSERT_EQ(var(names::WORK_MODE_VAR), "文生图");
  type_prompt("running text");
  const std::string page = app_->pages().workspace()->current_page();
  // The live run is set up by flags alone, with no job behind it, so it stays live until the stop
  // is asked further down.
  app_->run_control().set_worker_alive(true);
  app_->run_control().begin_run();
  // 185 is the mode already chosen, and it is refused like the others, hence four dialogs for four
  // clicks.
  for (int x : {93, 185, 277, 369}) {
    app_->select_work_mode(x);
    EXPECT_EQ(var(names::WORK_MODE_VAR), "文生图") << x;
  }
  ASSERT_EQ(dialogs_->calls.size(), 4u);
  for (const auto& call : dialogs_->calls) {
    EXPECT_EQ(call.kind, "info");
    EXPECT_EQ(call.title, "任务运行中");
    EXPECT_EQ(call.message, "请先停止当前任务，再切换生成模式。");
  }
  EXPECT_EQ(app_->pages().workspace()->current_page(), page);
  EXPECT_EQ(prompt(), "running text");
  // A refused change must not file the box text either; the store stays empty until a change goes
  // through.
  EXPECT_EQ(app_->window_settings().mode_prompt("文生图"), "");

  // 首页 and 其他 are never refused.
  app_->select_work_mode(-5);
  EXPECT_EQ(app_->pages().workspace()->current_page(), app_->pages().workspace()->home());
  EXPECT_TRUE(app_->header_flags().home_active);
  app_->select_work_mode(470);
  EXPECT_TRUE(app_->header_flags().other_active);
  EXPECT_FALSE(app_->header_flags().home_active);
  // Labels follow the two polygons, so label 7 belongs to segment 5.
  EXPECT_EQ(item_option(w(names::MODE_SWITCH), 7, "-fill"), "white");
  EXPECT_EQ(dialogs_->calls.size(), 4u);

  // Asking for the stop is enough: the worker is still flagged alive here, yet the next change
  // passes and files the text under the mode being left.
  app_->run_control().stop_event()->set();
  app_->select_work_mode(369);
  EXPECT_EQ(var(names::WORK_MODE_VAR), "文生视频");
  EXPECT_EQ(app_->pages().workspace()->current_page(), app_->pages().workspace()->editor());
  EXPECT_EQ(app_->window_settings().mode_prompt("文生图"), "running text");
  EXPECT_EQ(dialogs_->calls.size(), 4u);
  EXPECT_EQ(item_option(w(names::MODE_SWITCH), 6, "-fill"), "white") << "文生视频 lit";
}

TEST_F(WorkModesTest, PromptTextOfEachModeComesBackWithoutALineEnd) {
  app_->select_work_mode(185);
  type_prompt("abc");
  // Leaving a mode files the box under that mode and loads the new mode's own text, which is still
  // empty for 图生视频.
  app_->select_work_mode(277);
  EXPECT_EQ(app_->window_settings().mode_prompt("文生图"), "abc");
  EXPECT_EQ(prompt(), "");
  type_prompt("视频\n\n第二段");
  app_->select_work_mode(93);  // 图生图 keeps the box as it is and stores nothing
  EXPECT_EQ(prompt(), "视频\n\n第二段");
  EXPECT_EQ(app_->window_settings().mode_prompt("图生视频"), "");
  app_->select_work_mode(185);
  EXPECT_EQ(app_->window_settings().mode_prompt("图生图"), "视频\n\n第二段") << "the next move files the box under 图生图";
  EXPECT_EQ(prompt(), "abc");
  EXPECT_EQ(state(w(names::TEXT_PROMPT_TEXT)), "normal");
  EXPECT_EQ(var(names::TEXT_PROMPT_COUNT_VAR), "1");
  EXPECT_EQ(var(names::TEXT_PROMPT_DETECTED_VAR), "已识别 1 段\n运行 1 条");
  // Nothing was filed for 图生视频 when it was left for 图生图, so it comes back empty and not with the
  // text typed there.
  app_->select_work_mode(277);
  EXPECT_EQ(prompt(), "");
}

// ---- control states of every work mode ------------------------------------------------

TEST_F(WorkModesTest, EveryModeShowsAndEnablesOnlyItsOwnControls) {
  const std::string left = w(names::VIDEO_LEFT_FRAME), page = w(names::VIDEO_PAGE);
  // Where the overlays and the covered rows were built.
  auto grid_of = [&](const std::string& path) {
    // "grid info" answers with a flat list of options and values; pairing them into a map lets two
    // placements be compared option by option.
    std::map<std::string, std::string> out;
    auto list = words(eval({"grid", "info", path}));
    for (size_t i = 0; i + 1 < list.size(); i += 2) out[list[i]] = list[i + 1];
    return out;
  };
  // A widget that is not gridded has no grid info, so the overlays are measured in a video mode
  // and the right-hand rows in an image mode.
  app_->select_work_mode(277);
  const auto left_cell = grid_of(left), page_cell = grid_of(page);
  EXPECT_EQ(left_cell.at("-rowspan"), "10");
  EXPECT_EQ(page_cell.at("-rowspan"), "4");
  app_->select_work_mode(185);
  std::vector<std::map<std::string, std::string>> right_cells;
  for (const auto& r : app_->pages().image_right_widgets()) right_cells.push_back(grid_of(r));

  // Columns: 图生图, 文生图, 图生视频, 文生视频 (the prompt source stays at
  // its default, one-click prompts).
  struct Row {
    std::string_view control;
    // Indexed by the same number as the modes array below, so the two must keep the same order.
    std::array<std::string_view, 4> state;
  };
  // "-": refined afterwards by the prompt source's own handler in image-to-image mode.
  const std::string_view R = "readonly", N = "normal", D = "disabled", X = "-";
  const Row rows[] = {
      // Image-to-video starts with its prompt template on, which locks the box.
      {names::TEXT_PROMPT_TEXT, {X, N, D, N}},
      {names::TEXT_PROMPT_COUNT_SPIN, {X, N, D, N}},
      {names::INPUT_DIR_ENTRY, {N, D, N, D}},
      {names::INPUT_DIR_BTN, {N, D, N, D}},
      {names::GROUP_MODE_BOX, {R, D, D, D}},
      {names::PROMPT_MODE_BOX, {X, D, D, D}},
      {names::REF_MODE_BOX, {R, D, D, D}},
      {names::MAX_REFS_SPIN, {X, D, D, D}},
      {names::PROMPT_SOURCE_BOX, {R, D, D, D}},
      {names::VIEW_PRODUCTS_BTN, {N, D, D, D}},
      {names::PREVIEW_GROUP_BTN, {N, D, D, D}},
      {names::MANUAL_PROMPT_BTN, {X, D, D, D}},
      {names::REFERENCE_DIR_ENTRY, {X, D, D, D}},
      {names::REFERENCE_DIR_BTN, {X, D, D, D}},
      {names::BUILTIN_STYLE_BOX, {X, D, D, D}},
      {names::BUILTIN_PRODUCT_NAME_ENTRY, {X, D, D, D}},
      {names::IMAGE_RATIO_BOX, {R, R, D, D}},
      {names::CONCURRENCY_SPIN, {N, N, D, D}},
      {names::IMAGE_FORMAT_BOX, {R, R, D, D}},
      {names::VIDEO_MODEL_BOX, {R, R, R, R}},
      {names::VIDEO_RATIO_BOX, {R, R, R, R}},
      {names::VIDEO_DURATION_SPIN, {N, N, N, N}},
      {names::VIDEO_LANGUAGE_BOX, {R, R, R, R}},
      {names::RESUME_BTN, {N, D, D, D}},
  };
  const char* modes[] = {"图生图", "文生图", "图生视频", "文生视频"};
  // Via a video mode, so that every state is set by the mode chosen last.
  for (int order : {2, 0, 3, 1, 0, 2}) {
    const std::string mode = modes[order];
    SCOPED_TRACE(mode);
    // Segment 0 is 首页, so mode number 2 sits in segment 3, at x = 92*3+1 = 277.
    app_->select_work_mode(92 * (order + 1) + 1);
    ASSERT_EQ(var(names::WORK_MODE_VAR), mode);
    for (const Row& row : rows) {
      if (row.state[order] != X) {
        EXPECT_EQ(state(w(row.control)), row.state[order]) << row.control;
      }
    }

    const bool video = order >= 2;
    // "winfo manager" is empty for a widget that no geometry manager holds, which is how a hidden
    // row or overlay shows.
    EXPECT_EQ(eval({"winfo", "manager", left}), video ? "grid" : "");
    EXPECT_EQ(eval({"winfo", "manager", page}), video ? "grid" : "");
    EXPECT_EQ(eval({"winfo", "manager", w(names::COLLECTOR_QUICK_BTN)}), order == 0 ? "grid" : "");
    if (video) {
      // An overlay that comes back must land in its first cell with the same span; gridding it
      // again without its options would move it or shrink it to one row.
      EXPECT_EQ(grid_of(left), left_cell);
      EXPECT_EQ(grid_of(page), page_cell);
    }
    for (size_t i = 0; i < app_->pages().image_right_widgets().size(); ++i) {
      const std::string& r = app_->pages().image_right_widgets()[i];
      EXPECT_EQ(eval({"winfo", "manager", r}), video ? "" : "grid") << r;
      if (!video) {
        EXPECT_EQ(grid_of(r), right_cells[i]) << r;
      }
    }
    if (video) {
      EXPECT_EQ(state(w(names::VIDEO_GPT_CHECK)), order == 2 ? "normal" : "disabled");
      EXPECT_EQ(state(w(names::VIDEO_TEMPLATE_BOX)), order == 2 ? "readonly" : "disabled");
    }
    EXPECT_EQ(eval({w(names::START_BTN), "cget", "-text"}), "开始" + mode);
    const ColourPalette p = app_->chrome().theme_palette();
    // Image-to-image is left out because its prompt box depends on the prompt source. Of the other
    // three, only 图生视频 shows the locked colour, as its template is on.
    if (order != 0) {
      const bool box_enabled = order == 1 || order == 3;
      EXPECT_EQ(eval({w(names::TEXT_PROMPT_TEXT), "cget", "-background"}), box_enabled ? p.field : p.button);
    }
    EXPECT_EQ(eval({w(names::TEXT_PROMPT_TEXT), "cget", "-insertbackground"}), "#ffffff");
    if (!video) {
      EXPECT_EQ(var(names::MAIN_PROMPT_LABEL_VAR), "提示词\n（每段一条）");
    }
    EXPECT_EQ(var(names::GENERATION_MODE_VAR), "实时生成");
  }
}

// The switch's 图生图 shows the entrance page, and the editor behind it is in
// image-to-image already: a card that leads straight to the editor, or the
// editor shown again, never shows the mode left before.
TEST_F(WorkModesTest, ImageToImageShowsItsOwnControlsAsSoonAsItIsChosen) {
  VisualWorkspace& ws = *app_->pages().workspace();
  const std::string left = w(names::VIDEO_LEFT_FRAME);
  for (int before : {369, 185, 277}) {
    SCOPED_TRACE(before);
    app_->select_work_mode(before);
    // Makes sure the window really shows another mode first; otherwise the checks below could pass
    // without any change having happened.
    ASSERT_NE(eval({w(names::START_BTN), "cget", "-text"}), "开始图生图");
    app_->select_work_mode(93);
    ASSERT_EQ(ws.current_page(), ws.img2img_home());
    // The hidden editor is checked before it is shown, since showing it could itself bring the
    // controls up to date and mask a late change.
    for (const bool editor_shown : {false, true}) {
      SCOPED_TRACE(editor_shown ? "the editor shown" : "the entrance page shown");
      if (editor_shown) ws.show_editor();
      EXPECT_EQ(eval({w(names::START_BTN), "cget", "-text"}), "开始图生图");
      EXPECT_EQ(eval({"winfo", "manager", left}), "") << "no video settings";
      for (const auto& r : app_->pages().image_right_widgets()) EXPECT_EQ(eval({"winfo", "manager", r}), "grid") << r;
      EXPECT_EQ(eval({"winfo", "manager", w(names::COLLECTOR_QUICK_BTN)}), "grid");
      EXPECT_EQ(state(w(names::INPUT_DIR_ENTRY)), "normal");
      EXPECT_EQ(state(w(names::GROUP_MODE_BOX)), "readonly");
      EXPECT_EQ(state(w(names::IMAGE_RATIO_BOX)), "readonly");
    }
  }
}

TEST_F(WorkModesTest, AModeChangeKeepsTheGifOptionsLockedUnlessGifIsChosen) {
  const std::string format_row = w(names::IMAGE_FORMAT_BOX);
  // The spin box is reached as a sibling of the format box: the path is cut at its last dot and
  // the child name added. The class check that follows confirms that the path leads to a ttk
  // spinbox.
  const std::string spin = format_row.substr(0, format_row.rfind('.')) + ".gif_spin0";
  ASSERT_EQ(eval({"winfo", "class", spin}), "TSpinbox");
  // Returning from a video mode enables the image controls again, and that sweep must not unlock
  // the GIF options along with them.
  for (int x : {185, 277, 185}) {
    app_->select_work_mode(x);
    EXPECT_EQ(state(spin), "disabled") << x;
  }
  // The family that writes GIF output, with "gif" chosen, unlocks them.
  app_->variables().set(names::IMAGE_MODEL_FAMILY_VAR, "gpt image2.6");
  app_->variables().set(names::FORMAT_VAR, "gif");
  // Going through a video mode and back shows that the unlocked state survives a mode change and
  // is not just left over from the variable writes.
  app_->select_work_mode(277);
  app_->select_work_mode(185);
  EXPECT_EQ(state(spin), "normal");
}

TEST_F(WorkModesTest, ImageToVideoTemplateLocksThePromptBox) {
  app_->select_work_mode(277);
  app_->variables().set(names::VIDEO_GPT_ENABLED_VAR, "1");
  const ColourPalette p = app_->chrome().theme_palette();
  EXPECT_EQ(state(w(names::TEXT_PROMPT_TEXT)), "disabled");
  EXPECT_EQ(eval({w(names::TEXT_PROMPT_TEXT), "cget", "-background"}), p.button);
  EXPECT_EQ(state(w(names::VIDEO_TEMPLATE_BOX)), "readonly");
  EXPECT_EQ(var(names::MAIN_PROMPT_LABEL_VAR), "模板模式\n（无需填写）");
  EXPECT_EQ(var(names::PROMPT_SUMMARY_VAR), "图生视频模板模式：只分析参考图并使用所选模板，不读取提示词框内容");
  // Writing the variable is enough to unlock the box, swap the label and rewrite the summary; no
  // mode change is needed.
  app_->variables().set(names::VIDEO_GPT_ENABLED_VAR, "0");
  EXPECT_EQ(state(w(names::TEXT_PROMPT_TEXT)), "normal");
  EXPECT_EQ(state(w(names::VIDEO_TEMPLATE_BOX)), "disabled");
  EXPECT_EQ(var(names::MAIN_PROMPT_LABEL_VAR), "视频提示词\n（每段一条）");
  EXPECT_EQ(var(names::PROMPT_SUMMARY_VAR), "图生视频模式：已识别 0 段提示词，本次运行前 0 条");

  // The model's options reach the widgets.
  app_->variables().set(names::VIDEO_MODEL_VAR, "sd8-seedance-2.0-fast");
  EXPECT_EQ(words(eval({w(names::VIDEO_RESOLUTION_BOX), "cget", "-values"})), (std::vector<std::string>{"模型固定"}));
  EXPECT_EQ(words(eval({w(names::VIDEO_DURATION_SPIN), "cget", "-values"})),
            (std::vector<std::string>{"5", "10", "15"}));
  // Readonly still lets the user step through the three listed durations but not type another one.
  EXPECT_EQ(state(w(names::VIDEO_DURATION_SPIN)), "readonly");
  EXPECT_EQ(var(names::VIDEO_DURATION_VAR), "10");
  app_->variables().set(names::VIDEO_MODEL_VAR, "苍seedance-2.5-480p");
  // A spinbox with a value list ignores its from and to range, so the list must be emptied before
  // the limit of 30 can take effect.
  EXPECT_EQ(eval({w(names::VIDEO_DURATION_SPIN), "cget", "-values"}), "");
  EXPECT_EQ(eval({w(names::VIDEO_DURATION_SPIN), "cget", "-to"}), "30");
}

TEST_F(WorkModesTest, TreeWalkChangesInputControlsAtAnyDepthAndNothingElse) {
  ui::Tk& tk = app_->tk();
  tk.eval({"ttk::frame", ".tree"});
  tk.eval({"ttk::frame", ".tree.inner"});
  tk.eval({"ttk::combobox", ".tree.inner.box", "-state", "readonly"});
  tk.eval({"ttk::label", ".tree.inner.label", "-text", "x"});
  tk.eval({"ttk::entry", ".tree.entry"});
  tk.eval({"ttk::checkbutton", ".tree.check"});
  tk.eval({"text", ".tree.text"});
  // The text and this button are classic Tk widgets, not ttk ones; they lie inside the tree and
  // must keep their state.
  tk.eval({"button", ".tree.classic"});
  set_input_tree_state(app_->tk(), ".tree", false);
  EXPECT_EQ(state(".tree.inner.box"), "disabled");
  EXPECT_EQ(state(".tree.entry"), "disabled");
  EXPECT_EQ(state(".tree.check"), "disabled");
  EXPECT_EQ(state(".tree.text"), "normal");
  EXPECT_EQ(state(".tree.classic"), "normal");
  // The state flags are queried with instate because a ttk frame has no -state option to read.
  EXPECT_EQ(eval({".tree.inner.label", "instate", "disabled"}), "0");
  EXPECT_EQ(eval({".tree.inner", "instate", "disabled"}), "0");
  set_input_tree_state(app_->tk(), ".tree", true);
  // Enabling gives the combobox back as readonly and not normal, so free typing stays barred; the
  // plain entry becomes normal.
  EXPECT_EQ(state(".tree.inner.box"), "readonly");
  EXPECT_EQ(state(".tree.entry"), "normal");
}

}  // namespace
}  // namespace kestrune
