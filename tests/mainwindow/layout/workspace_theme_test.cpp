// The workspace's look switched through the header's theme switch on the real
// window under Xvfb, light -> dark -> light, reading back a sample of every
// colour table; and the pass completing with no update bar, a page frame
// destroyed and the slogan picture missing or damaged.
#include <gtest/gtest.h>

#include <fstream>

#include "images/image_fixtures.h"
#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "mainwindow/window_pump.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"
#include "workspace/task_page/task_page.h"
#include "workspace/task_page/task_prompt_rows_rules.h"
#include "workspace/shell/visual_workspace.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace names = window_names;

class WorkspaceThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    fs::create_directories(assets());
  }

  fs::path assets() const { return runtime_.path() / "ui_assets"; }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(assets() / name, std::ios::binary) << bytes;
  }

  void make() {
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
    // The slogan arrives from a worker.
    ASSERT_TRUE(testing::pump_until(
        app_->tk(), [this] { return app_->pages().workspace()->sidebar_slogan().has_value(); }, 10s));
  }

  std::string eval(const ui::Words& w) { return app_->tk().eval(w); }
  std::string style(const char* s, const char* option) { return eval({"ttk::style", "configure", s, option}); }
  std::string bg(const std::string& w) { return eval({w, "cget", "-background"}); }
  // A click on the header's theme switch: its left half is dark, its right
  // half light.
  void click_theme(bool light) {
    const auto sw = app_->widget(names::THEME_SWITCH);
    ASSERT_TRUE(sw);
    eval({"event", "generate", *sw, "<Button-1>", "-x", light ? 80 : 20, "-y", 12});
    ASSERT_EQ(app_->chrome().ui_theme(), light ? "light" : "dark");
  }
  std::string slogan_image() { return eval({*app_->pages().workspace()->sidebar_slogan(), "cget", "-image"}); }
  int slogan_height() { return std::stoi(eval({"image", "height", slogan_image()})); }

  // A sample of every table, read back from Tk.
  void expect_look(bool light) {
    SCOPED_TRACE(light ? "light" : "dark");
    VisualWorkspace& ws = *app_->pages().workspace();
    auto pick = [light](const char* l, const char* d) { return std::string(light ? l : d); };
    const std::string page = pick("#ececec", "#1b1b1b");
    // Styles.
    EXPECT_EQ(style("PS.Workspace.TFrame", "-background"), page);
    EXPECT_EQ(style("PS.Workspace.TLabel", "-foreground"), pick("#242424", "#d6d6d6"));
    EXPECT_EQ(style("PS.Params.TCombobox", "-fieldbackground"), pick("#ffffff", "#181c20"));
    EXPECT_EQ(style("PS.Params.TSpinbox", "-arrowcolor"), pick("#59636d", "#c8d0d8"));
    EXPECT_EQ(style("PS.Params.TSpinbox", "-padding"), "5 3");
    EXPECT_EQ(style("PS.Works.TLabelframe", "-bordercolor"), pick("#c8c8c8", "#333333"));
    EXPECT_EQ(eval({ws.works(), "cget", "-style"}), "PS.Works.TLabelframe");
    // Rounded buttons.
    EXPECT_EQ(ws.new_task_button().look().normal_bg, "#1473e6");
    EXPECT_EQ(bg(ws.new_task_button().path()), pick("#e3e3e3", "#242424"));
    EXPECT_EQ(ws.nav_buttons()[1].look().normal_bg, pick("#e3e3e3", "#242424"));
    EXPECT_EQ(ws.nav_buttons()[1].look().active_bg, pick("#c3c3c3", "#414141"));
    EXPECT_EQ(ws.nav_buttons()[1].look().fg, pick("#222222", "#f0f0f0"));
    // Plain widgets and canvases.
    EXPECT_EQ(bg(ws.nav()), pick("#e3e3e3", "#242424"));
    EXPECT_EQ(bg(*ws.sidebar_slogan()), pick("#e3e3e3", "#242424"));
    EXPECT_EQ(bg(ws.shell()), page);
    EXPECT_EQ(bg(ws.body()), page);
    EXPECT_EQ(bg(ws.canvas()), pick("#ececec", "#1e1e1e"));
    EXPECT_EQ(bg(ws.all_works_canvas()), page);
    EXPECT_EQ(bg(ws.img2img_canvas()), page);
    EXPECT_EQ(bg(ws.playbook_canvas()), page);
    for (const auto& card : ws.img2img_cards()) EXPECT_EQ(bg(card), page);
    for (const auto& card : ws.cards()) {
      EXPECT_EQ(bg(card), page);
      EXPECT_EQ(eval({card, "cget", "-highlightbackground"}), page);
    }
    if (auto bar = app_->widget(names::UPDATE_STATUS_FRAME)) {
      EXPECT_EQ(bg(*bar), pick("#f7f7f7", "#202329"));
      EXPECT_EQ(eval({*bar, "cget", "-highlightbackground"}), pick("#c8cfd6", "#3c4654"));
    }
    // The task page: its plain widgets, cards, fields and buttons.
    workspace::TaskPage& task = ws.task_page();
    EXPECT_EQ(bg(task.path("task_holder")), page);
    EXPECT_EQ(bg(task.path("task_canvas")), page);
    EXPECT_EQ(bg(task.path("task_style_frame")), page);
    EXPECT_EQ(task.task_prompt_panel().fill(), pick("#ffffff", "#292929"));
    EXPECT_EQ(task.task_prompt_panel().border(), pick("#c2c9d0", "#414141"));
    EXPECT_EQ(eval({task.path("task_prompt_title_label"), "cget", "-foreground"}), pick("#20252b", "#f4f6f8"));
    EXPECT_EQ(bg(task.task_prompt_texts()[0]), pick("#ffffff", "#232323"));
    EXPECT_EQ(eval({task.task_prompt_rows()[0].number_label, "cget", "-foreground"}), pick("#20252b", "#ffffff"));
    EXPECT_EQ(task.task_prompt_rows()[0].card.border(), pick("#c6ced7", "#414141"));
    EXPECT_EQ(task.entry("task_input_entry").fill(), pick("#ffffff", "#1d1d1d"));
    EXPECT_EQ(task.entry("task_input_entry").border(), pick("#c8cfd6", "#4a4a4a"));
    EXPECT_EQ(eval({task.path("task_input_hint_label"), "cget", "-foreground"}), pick("#68717a", "#929aa3"));
    EXPECT_EQ(task.button("task_start_btn").look().normal_bg, "#1473e6");
    EXPECT_EQ(bg(task.button("task_start_btn").path()), page);
    EXPECT_EQ(bg(task.button("task_back_btn").path()), page);
    EXPECT_EQ(task.button("task_prompt_add_btn").look().normal_bg, task.button("task_stop_btn").look().normal_bg);
  }

  testing::TempDir runtime_;
  std::unique_ptr<ProductImageApp> app_;
};

TEST_F(WorkspaceThemeTest, LightDarkLightThroughTheHeaderSwitch) {
  write("sidebar_slogan.png", testing::png_of(testing::photo(296, 170)));
  write("sidebar_slogan_light.png", testing::png_of(testing::photo(100, 100)));
  make();
  // A read-only row keeps the read-only look of each look.
  const std::string read_only_row = app_->pages().workspace()->task_page().task_prompt_texts()[4];
  eval({read_only_row, "configure", "-state", "disabled"});
  for (bool light : {true, false, true}) {
    click_theme(light);
    expect_look(light);
    EXPECT_EQ(bg(read_only_row), workspace::prompt_row_colours(light, false).fill);
    EXPECT_EQ(eval({read_only_row, "cget", "-foreground"}), workspace::prompt_row_colours(light, false).text);
    // Each look's slogan, fitted into 148 x 170.
    EXPECT_TRUE(testing::pump_until(app_->tk(), [&] { return slogan_height() == (light ? 148 : 85); }, 10s));
    // The home page shows: its entry stays selected, no other.
    EXPECT_EQ(app_->pages().workspace()->nav_buttons()[0].look().normal_bg, light ? "#cccccc" : "#3b3b3b");
  }
  // On another page no entry is selected after a switch.
  app_->pages().workspace()->show_img2img_home();
  app_->tk().update();
  click_theme(false);
  EXPECT_EQ(app_->pages().workspace()->nav_buttons()[0].look().normal_bg, "#242424");
}

TEST_F(WorkspaceThemeTest, PassCompletesWithoutUpdateBarWithADestroyedPageAndABadSlogan) {
  write("sidebar_slogan.png", testing::png_of(testing::photo(296, 170)));
  write("sidebar_slogan_light.png", "not a picture at all");
  make();
  const std::string dark_slogan = slogan_image();
  if (auto bar = app_->widget(names::UPDATE_STATUS_FRAME)) eval({"destroy", *bar});
  eval({"destroy", app_->pages().workspace()->collector()});
  // Damaged: the label keeps its picture, and the pass goes on to its end.
  EXPECT_NO_THROW(app_->apply_color_theme("light", false));
  expect_look(true);
  testing::pump_until(app_->tk(), [] { return false; }, 200ms);
  EXPECT_EQ(slogan_image(), dark_slogan);
  // Missing: the same.
  fs::remove(assets() / "sidebar_slogan_light.png");
  EXPECT_NO_THROW(app_->apply_color_theme("dark", false));
  EXPECT_NO_THROW(app_->apply_color_theme("light", false));
  testing::pump_until(app_->tk(), [] { return false; }, 200ms);
  EXPECT_EQ(slogan_image(), dark_slogan);
  expect_look(true);
  // Through the switch as well.
  click_theme(false);
  expect_look(false);
}

}  // namespace
}  // namespace kestrune
