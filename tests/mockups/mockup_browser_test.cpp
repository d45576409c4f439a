// The template browser under Xvfb: its one line of text, rendered at
// construction and again at each render after the entrance catalogue was
// reloaded; its layout by width; its colours following the look; and nothing
// of it left running once it is gone.
#include "mockups/mockup_browser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "catalog/default_catalog.h"
#include "catalog/entry_catalog.h"
#include "core/json_text.h"
#include "mockups/placeholder_texts.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "ui/timers.h"
#include "widgets/widget_support.h"

namespace kestrune::mockups {
namespace {

namespace fs = std::filesystem;

TEST(MockupBrowserColumnsTest, ColumnsOf310PixelsFromOneToSeven) {
  const std::pair<int, int> cases[] = {{0, 1}, {309, 1}, {619, 1}, {620, 2}, {2169, 6}, {2170, 7}, {9000, 7}};
  for (auto [width, columns] : cases) EXPECT_EQ(browser_columns(width), columns) << width;
}

class MockupBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kestrune::testing::display_available()) GTEST_SKIP() << "no display";
    ui::Tk::Options o;
    o.bare = true;
    tk_ = ui::Tk::create(o);
    tk_->eval({"wm", "geometry", ".", "900x600+0+0"});
    tk_->eval({"frame", ".page"});
    tk_->eval({"pack", ".page", "-fill", "both", "-expand", 1});
    paths_ = catalog::catalog_paths(tmp_ / "app", tmp_ / "user");
    catalogue_ = std::make_shared<catalog::EntryCatalog>(paths_, catalog::CatalogHooks{});
  }
  void TearDown() override {
    if (tk_ && tk_->root_exists()) tk_->eval({"destroy", "."});
  }
  std::unique_ptr<MockupBrowser> make() {
    auto browser = std::make_unique<MockupBrowser>(
        *tk_, ".page", MockupBrowser::Services{catalogue_, [this] { return light_; }, &timers_});
    tk_->eval({"grid", browser->path(), "-sticky", "nsew"});
    tk_->eval({"grid", "columnconfigure", ".page", 0, "-weight", 1});
    tk_->eval({"grid", "rowconfigure", ".page", 0, "-weight", 1});
    return browser;
  }
  void settle() {
    for (int i = 0; i < 10; ++i) {
      tk_->update();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string eval(const ui::Words& w) { return tk_->eval(w); }
  // A catalogue copy with only the first `rows` entrances, not yet loaded.
  void write_entrances(size_t rows) {
    ojson doc = catalog::build_default_entry_catalog();
    ojson kept = ojson::array();
    for (size_t i = 0; i < rows; ++i) kept.push_back(doc["categories"][i]);
    doc["categories"] = kept;
    doc["version"] = ++version_;
    fs::create_directories(paths_.persistent_catalog_file.parent_path());
    std::ofstream(paths_.persistent_catalog_file) << doc.dump();
  }

  kestrune::testing::TempDir tmp_;
  catalog::CatalogPaths paths_;
  std::shared_ptr<catalog::EntryCatalog> catalogue_;
  std::unique_ptr<ui::Tk> tk_;
  ui::ManualTimers timers_;
  bool light_ = false;
  long long version_ = 100;
};

TEST_F(MockupBrowserTest, RendersItsOneLineAtOnceAndAgainAfterTheCatalogueReload) {
  auto browser = make();
  settle();
  const std::string line = browser->placeholder_item();
  ASSERT_FALSE(line.empty()) << "rendered at construction";
  EXPECT_EQ(eval({browser->canvas(), "itemcget", line, "-text"}), MOCKUP_BROWSER_PLACEHOLDER);
  EXPECT_EQ(widgets::split_words(eval({browser->canvas(), "find", "withtag", "all"})).size(), 2u)
      << "the tile frame's window and the line";

  write_entrances(2);
  ASSERT_NE(catalogue_->tables()->img2img_methods.size(), 2u);
  browser->render();
  EXPECT_EQ(catalogue_->tables()->img2img_methods.size(), 2u) << "render reloads a changed copy first";
  browser->render();
  EXPECT_EQ(widgets::split_words(eval({browser->canvas(), "find", "withtag", "all"})).size(), 2u)
      << "a second render replaces the line";
  EXPECT_EQ(eval({browser->canvas(), "itemcget", browser->placeholder_item(), "-text"}), MOCKUP_BROWSER_PLACEHOLDER);
  // The scrollbar hears of the new region only at the canvas's next redisplay.
  settle();
  EXPECT_EQ(eval({"winfo", "manager", browser->scroll()}), "") << "one line never overflows";
}

TEST_F(MockupBrowserTest, LayoutFitsTheTileFrameAndCentresTheLine) {
  auto browser = make();
  settle();
  const std::string window = widgets::split_words(eval({browser->canvas(), "find", "withtag", "all"})).at(0);
  const std::pair<int, int> cases[] = {{200, 1}, {700, 2}, {2300, 7}};
  for (auto [width, columns] : cases) {
    SCOPED_TRACE(width);
    browser->layout(width);
    EXPECT_EQ(browser->columns(), columns);
    EXPECT_EQ(eval({browser->canvas(), "itemcget", window, "-width"}), std::to_string(std::max(310, width)));
    EXPECT_EQ(eval({browser->canvas(), "coords", browser->placeholder_item()}),
              std::to_string(std::max(310, width) / 2) + ".0 40.0");
  }
  // A resize of the canvas lays it out by itself.
  eval({"wm", "geometry", ".", "1300x600"});
  settle();
  EXPECT_EQ(browser->columns(), browser_columns(widgets::winfo_int(*tk_, "width", browser->canvas())));
  EXPECT_EQ(browser->columns(), 4);
}

TEST_F(MockupBrowserTest, ColoursFollowTheLookAtRenderAndAtTheThemeCheck) {
  auto browser = make();
  EXPECT_EQ(eval({browser->canvas(), "cget", "-background"}), "#1b1b1b");
  EXPECT_EQ(eval({browser->canvas(), "itemcget", browser->placeholder_item(), "-fill"}), "#d6d6d6");
  light_ = true;
  ASSERT_EQ(timers_.pending().size(), 1u);
  EXPECT_EQ(timers_.pending()[0].delay, MockupBrowser::THEME_CHECK_PERIOD);
  timers_.run_pending();
  for (const std::string& w : {browser->path(), browser->canvas(), browser->cards()})
    EXPECT_EQ(eval({w, "cget", "-background"}), "#ececec") << w;
  EXPECT_EQ(eval({browser->canvas(), "itemcget", browser->placeholder_item(), "-fill"}), "#242424");
  EXPECT_EQ(timers_.pending().size(), 1u) << "the check goes on";
  light_ = false;
  browser->render();
  EXPECT_EQ(eval({browser->canvas(), "cget", "-background"}), "#1b1b1b");
}

TEST_F(MockupBrowserTest, AGoneBrowserLeavesNoTimerAndNoCommand) {
  auto browser = make();
  const std::string canvas = browser->canvas();
  const auto binding = widgets::split_words(eval({"bind", canvas, "<Configure>"}));
  ASSERT_EQ(binding.size(), 2u);
  ASSERT_EQ(eval({"info", "commands", binding[0]}), binding[0]);
  browser.reset();
  EXPECT_TRUE(timers_.pending().empty());
  EXPECT_EQ(eval({"info", "commands", binding[0]}), "") << "its resize command is gone";
  EXPECT_EQ(eval({"bind", canvas, "<Configure>"}), "") << "the canvas, still there, calls nothing that is gone";
}

}  // namespace
}  // namespace kestrune::mockups
