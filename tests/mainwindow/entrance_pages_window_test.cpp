// The entrance pages inside the real window under Xvfb: the mode switch and
// the sidebar reach the entrance, playbook, task and free-mockup pages, the
// cards are drawn with the window's own rounded shapes, and the free-mockup
// page shows the template browser's product tiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "mainwindow/chrome/window_chrome.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_names.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/rounded_panel.h"
#include "widgets/widget_support.h"
#include "workspace/entrances/entrance_rules.h"

namespace kestrune {
namespace {

namespace names = window_names;
using testing::TempDir;

class EntrancePagesWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const fs::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
  }
  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  std::vector<std::string> words(const std::string& list) { return widgets::split_words(list); }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      app_->tk().update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void click(const std::string& widget) { eval({"event", "generate", widget, "<Button-1>", "-x", 5, "-y", 5}); }
  std::vector<double> coords(const std::string& canvas, const std::string& item) {
    std::vector<double> out;
    for (const auto& c : words(eval({canvas, "coords", item}))) out.push_back(std::stod(c));
    return out;
  }

  TempDir runtime_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
};

// The pages hidden at start wait for their first showing: the entrance page's
// cards are painted and the editor's themed buttons get their rounded
// surfaces then, whatever the window did meanwhile; what a button gets then is
// what a refresh of the look gives it.
TEST_F(EntrancePagesWindowTest, HiddenPagesGetTheirCardsAndSurfacesAtTheirFirstShowing) {
  VisualWorkspace& ws = *app_->pages().workspace();
  const auto button = app_->widget(names::INPUT_DIR_BTN);
  ASSERT_TRUE(button);
  auto style = [&] { return eval({*button, "cget", "-style"}); };
  auto painted = [&] {
    size_t items = 0;
    for (const std::string& card : ws.img2img_cards()) items += words(eval({card, "find", "all"})).size();
    return items;
  };
  ASSERT_FALSE(ws.img2img_cards().empty());
  settle();
  EXPECT_EQ(painted(), 0u);
  EXPECT_EQ(style(), "");
  app_->select_work_mode(93);  // 图生图
  settle();
  EXPECT_GE(painted(), 6 * ws.img2img_cards().size());
  app_->select_work_mode(185);  // 文生图: the editor
  settle();
  ASSERT_TRUE(style().starts_with("XWSurface")) << style();
  const std::string first = style();
  app_->chrome().refresh_button_surfaces();
  EXPECT_EQ(style(), first);
}

TEST_F(EntrancePagesWindowTest, ModeSwitchCardsAndSidebarReachEveryPageAndBack) {
  VisualWorkspace& ws = *app_->pages().workspace();
  settle();
  app_->select_work_mode(93);  // 图生图
  settle();
  ASSERT_EQ(ws.current_page(), ws.img2img_home());
  EXPECT_EQ(app_->variables().get(names::WORK_MODE_VAR), "图生图");
  EXPECT_FALSE(app_->header_flags().home_active);

  // The cards' shapes are the window's smoothed rounded outlines.
  const std::string card = ws.img2img_cards().at(0);
  const auto items = words(eval({card, "find", "all"}));
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(eval({card, "type", items[0]}), "polygon");
  EXPECT_NE(eval({card, "itemcget", items[0], "-smooth"}), "0");
  const auto border = widgets::RoundedPanel::rounded_points(1, 1, 299, 121, 12);
  EXPECT_EQ(coords(card, items[0]), std::vector<double>(border.begin(), border.end()));

  const auto tables = app_->entrance_catalog()->tables();
  size_t entrance = 0;
  while (entrance < tables->img2img_methods.size() &&
         workspace::playbook_list(*tables, tables->img2img_methods[entrance].title).size() < 2)
    ++entrance;
  ASSERT_LT(entrance, tables->img2img_methods.size());
  click(ws.img2img_cards().at(entrance));
  settle();
  EXPECT_EQ(ws.current_page(), ws.img2img_category());
  click(ws.playbook_cards().at(1));
  settle();
  EXPECT_EQ(ws.current_page(), ws.img2img_task());
  EXPECT_EQ(ws.current_playbook_index(), 1u);

  ws.nav_action(0);  // 主页
  EXPECT_EQ(ws.current_page(), ws.home());
  ws.nav_action(6);  // 返回当前任务
  EXPECT_EQ(ws.current_page(), ws.img2img_task());

  ws.nav_action(2);  // 免费批量套图
  settle();
  EXPECT_EQ(ws.current_page(), ws.free_mockup_home());
  const std::string canvas = ws.free_mockup_canvas();
  ASSERT_FALSE(canvas.empty());
  // The product tiles, the first one the default product.
  const auto tiles = words(eval({"winfo", "children", canvas + ".cards"}));
  ASSERT_FALSE(tiles.empty());
  std::vector<std::string> texts;
  for (const auto& item : words(eval({tiles[0], "find", "all"})))
    if (eval({tiles[0], "type", item}) == "text") texts.push_back(eval({tiles[0], "itemcget", item, "-text"}));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "圆桌布"), texts.end());
  EXPECT_FALSE(app_->header_flags().home_active);

  app_->select_work_mode(93);
  settle();
  EXPECT_EQ(ws.current_page(), ws.img2img_home()) << "the mode switch leaves the free-mockup page";
}

}  // namespace
}  // namespace kestrune
