// The collector entry of the main window under Xvfb: the workspace's collector
// page cleared, shown, and given its one line; and the workspace's view of
// the main window (header flags, title keys, catalogue, timers).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mainwindow/layout/placeholder_texts.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

class PageCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(kestrune::testing::display_available(), "no display");
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = std::make_shared<ui::RecordingDialogs>();
    options.open_file = [](const std::filesystem::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
  }
  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }

  testing::TempDir runtime_;
  std::unique_ptr<ProductImageApp> app_;
};

TEST_F(PageCollectorTest, OpeningTheCollectorClearsItsPageAndShowsOneLine) {
  const std::string page = app_->pages().workspace()->collector();
  eval({"frame", page + ".old_form"});
  app_->set_header_home_active(true);
  for (int i = 0; i < 2; ++i) {
    app_->open_page_image_collector();
    EXPECT_EQ(app_->pages().workspace()->current_page(), page);
    const auto children = widgets::split_words(eval({"winfo", "children", page}));
    ASSERT_EQ(children.size(), 1u) << "the earlier content is gone";
    EXPECT_EQ(eval({children[0], "cget", "-text"}), placeholder_texts::PAGE_COLLECTOR);
    EXPECT_FALSE(app_->header_flags().home_active);
  }
  // The sidebar's collector entry leads here too, and marks 其他.
  app_->pages().workspace()->show_home();
  app_->pages().workspace()->nav_action(4);
  EXPECT_EQ(app_->pages().workspace()->current_page(), page);
  EXPECT_TRUE(app_->header_flags().other_active);
}

TEST_F(PageCollectorTest, TheWorkspaceTimersOfTheWindowCanBeCancelled) {
  int ran = 0;
  auto& timers = app_->timers();
  const ui::TimerId kept = timers.after(1ms, [&] { ++ran; });
  const ui::TimerId cancelled = timers.after(1ms, [&] { ran += 10; });
  timers.cancel(cancelled);
  timers.cancel(cancelled);  // twice: no harm
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (ran == 0 && std::chrono::steady_clock::now() < end) {
    app_->tk().update();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(ran, 1);
  EXPECT_NE(kept, cancelled);
  EXPECT_NE(app_->pages().workspace()->jobs().refresh_job, 0u) << "the first refresh is armed";
}

}  // namespace
}  // namespace kestrune
