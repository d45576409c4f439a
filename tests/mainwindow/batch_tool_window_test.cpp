// The batch image tool page in the real main window under Xvfb: the sidebar
// page opens a task from its card, its start button refuses through the
// window's dialogs and runs a batch through the window's queue, and a change of the window's look repaints the task page
// that is up.
#include <gtest/gtest.h>
#include <vips/vips8>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imaging/image_bytes.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/product_image_app.h"
#include "mainwindow/window_pump.h"
#include "support/test_support.h"
#include "support/x11_windows.h"
#include "ui/dialogs.h"
#include "widgets/widget_support.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

class BatchToolWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    for (const char* var : {"APPDATA", "LOCALAPPDATA", "HOME"}) env_.set(var, home_.path().string());
    ProductImageApp::Options options;
    options.runtime_dir = runtime_.path();
    options.dialogs = dialogs_;
    options.open_file = [](const std::filesystem::path&) {};
    app_ = std::make_unique<ProductImageApp>(ProductImageApp::Hooks{}, options);
    app_->tk().eval({"wm", "geometry", ".", "1400x900+0+0"});
  }
  void TearDown() override { app_.reset(); }

  std::string eval(const ui::Words& words) { return app_->tk().eval(words); }
  std::vector<std::string> children(const std::string& widget) {
    return widgets::split_words(eval({"winfo", "children", widget}));
  }
  bool mapped(const std::string& widget) { return eval({"winfo", "ismapped", widget}) == "1"; }
  bool wait_mapped(const std::string& widget) {
    return testing::pump_until(app_->tk(), [&] { return mapped(widget); }, 30s);
  }

  testing::TempDir home_, runtime_;
  testing::EnvGuard env_;
  std::shared_ptr<ui::RecordingDialogs> dialogs_ = std::make_shared<ui::RecordingDialogs>();
  std::unique_ptr<ProductImageApp> app_;
};

TEST_F(BatchToolWindowTest, TheSidebarPageOpensATaskSpeaksThroughTheWindowAndFollowsItsLook) {
  app_->pages().workspace()->show_batch_image_tool();
  const std::string page = app_->pages().workspace()->batch_image_tool();
  ASSERT_TRUE(wait_mapped(page + ".home"));
  // The card "批量改尺寸": its button is the last thing packed on the card.
  const std::vector<std::string> cards = children(page + ".home.cards");
  ASSERT_EQ(cards.size(), 6u);
  const std::string enter = children(children(cards[2]).at(0)).back();
  ASSERT_TRUE(wait_mapped(enter));
  eval({"event", "generate", enter, "<Button-1>"});
  ASSERT_TRUE(wait_mapped(page + ".task"));
  EXPECT_EQ(eval({page + ".task.header.title", "cget", "-text"}), "批量改尺寸");

  const std::string start = children(page + ".task.body.left.actions").at(0);
  ASSERT_TRUE(wait_mapped(start));
  eval({"event", "generate", start, "<Button-1>"});
  ASSERT_EQ(dialogs_->calls.size(), 1u);
  EXPECT_EQ(dialogs_->calls[0].title, "提示");
  EXPECT_EQ(dialogs_->calls[0].message, "请选择有效的图片文件夹。");

  // A real batch through the window's queue: half the size of one picture.
  const std::filesystem::path source = home_.path() / "photos", output = home_.path() / "out";
  std::filesystem::create_directories(source);
  imaging::ensure_image_library();
  vips::VImage picture = vips::VImage::black(40, 20).bandjoin({vips::VImage::black(40, 20), vips::VImage::black(40, 20)});
  picture.pngsave((source / "a.png").c_str());
  auto variable = [&](const std::string& stem) {
    return widgets::split_words(eval({"info", "vars", "::kestrune::" + stem + "_*"})).at(0);
  };
  eval({"set", variable("batch_source"), source.string()});
  eval({"set", variable("batch_output"), output.string()});
  eval({"set", variable("batch_resize_mode"), "按百分比"});
  eval({"set", variable("batch_percent"), "50"});
  eval({"event", "generate", start, "<Button-1>"});
  const std::string status = variable("batch_status");
  ASSERT_TRUE(testing::pump_until(
      app_->tk(), [&] { return eval({"set", status}) == "任务结束：成功 1 张，未完成 0 张。"; }, 30s));
  EXPECT_EQ(vips::VImage::new_from_file((output / "a.png").c_str()).width(), 20);

  app_->apply_color_theme("light", false);
  EXPECT_EQ(eval({page + ".task", "cget", "-background"}), "#ececec");
  app_->apply_color_theme("dark", false);
  EXPECT_EQ(eval({page + ".task", "cget", "-background"}), "#1b1b1b");
  // Another page and back: the task is still up.
  app_->pages().workspace()->show_title_writer();
  app_->pages().workspace()->show_batch_image_tool();
  ASSERT_TRUE(wait_mapped(page + ".task"));
  EXPECT_FALSE(mapped(page + ".home"));
}

}  // namespace
}  // namespace kestrune
