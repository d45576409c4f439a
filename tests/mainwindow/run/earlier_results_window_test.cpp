// "继续取回旧结果" in the real main window under Xvfb answers in the window
// itself, also when there is nothing to fetch: the log pane may be out of
// sight on the page the seller works on.
#include <gtest/gtest.h>

#include "generation/image_client_test_support.h"
#include "mainwindow/layout/window_pages.h"
#include "mainwindow/provider_window_fixture.h"

namespace kestrune {
namespace {

namespace names = window_names;

class EarlierResultsWindowTest : public testing::ProviderWindowTest {
 protected:
  // The journals' folder, empty, of this test alone.
  testing::PrivateUserFolders folders_;
};

TEST_F(EarlierResultsWindowTest, NothingPendingIsSaidInTheWindow) {
  app_->pages().workspace()->show_editor();
  app_->tk().eval({*app_->widget(names::RECOVER_RESULTS_BTN), "invoke"});
  auto answer = [&]() -> const ui::RecordingDialogs::Call* {
    for (const auto& c : dialogs_->calls)
      if (c.title == "继续取回旧结果") return &c;
    return nullptr;
  };
  ASSERT_TRUE(pump_until([&] { return answer() != nullptr; })) << dialog_text();
  EXPECT_EQ(answer()->kind, "info");
  EXPECT_EQ(answer()->message, "没有待取回的旧结果记录。");
  EXPECT_EQ(fake_.post_count() + fake_.get_count(), 0u);
}

}  // namespace
}  // namespace kestrune
