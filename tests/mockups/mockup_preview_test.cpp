// The hover preview under Xvfb: it moves the display's one pointer, so the
// suite runs alone. A resting pointer arms the 400 ms timer; the preview comes
// beside the pointer, kept inside the screen, and goes when the pointer leaves.
#include "mockups/browser_fixture.h"
#include "support/skips.h"

namespace kestrune::mockups {
namespace {

class MockupPreviewPointerTest : public BrowserFixture {
 protected:
  // The preview is placed against the screen's edges: a display of its own
  // gives every run the same 1600 x 1000 screen, whatever the shared one's size.
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::use_private_display(env_), "no Xvfb");
    BrowserFixture::SetUp();
  }
  // A group of eight templates whose pictures have all arrived.
  MockupBrowser& open_group() {
    std::vector<ojson> items;
    for (int i = 0; i < 8; ++i)
      items.push_back(template_entry("mat_" + std::to_string(i), "餐垫", "餐垫" + std::to_string(i),
                                     testing::jpeg_of(testing::solid(300, 150, {20, 120, 220}))));
    service_.set_catalog(items);
    tk_->eval({"wm", "geometry", ".", "1300x800+300+150"});
    MockupBrowser& b = make();
    refresh_now();
    b.enter_group("餐垫");
    EXPECT_TRUE(pump([&] {
      for (size_t i = 0; i < b.tiles().size(); ++i)
        if (b.tile_photo(i).empty() || tk_->eval({"winfo", "ismapped", b.tiles()[i]}) != "1") return false;
      return true;
    }));
    return b;
  }
  // Where the preview stands is read once Tk has mapped it.
  void wait_until_drawn(const std::string& window) {
    ASSERT_TRUE(pump([&] { return tk_->eval({"winfo", "ismapped", window}) == "1"; }));
    tk_->eval({"update", "idletasks"});
  }
  std::optional<ui::TimerId> preview_timer() {
    for (const auto& p : timers_.pending())
      if (p.delay == MockupBrowser::PREVIEW_DELAY) return p.id;
    return std::nullopt;
  }
  void rest_on(const std::string& tile, int x, int y) {
    tk_->eval({"event", "generate", tile, "<Motion>", "-warp", 1, "-x", x, "-y", y});
    pump([] { return false; }, 5);
    tk_->eval({"event", "generate", tile, "<Enter>", "-x", x, "-y", y});
  }
};

TEST_F(MockupPreviewPointerTest, ShownBesideThePointerAfterTheDelayAndHiddenOnLeave) {
  MockupBrowser& b = open_group();
  const std::string tile = b.tiles()[0];
  rest_on(tile, 100, 100);
  const auto timer = preview_timer();
  ASSERT_TRUE(timer);
  EXPECT_TRUE(b.preview_window().empty());
  ASSERT_TRUE(timers_.run(*timer));
  ASSERT_TRUE(pump([&] { return !b.preview_window().empty(); }));
  wait_until_drawn(b.preview_window());

  const std::string popup = b.preview_window();
  const std::string xy = tk_->eval({"winfo", "pointerxy", "."});
  const int px = std::stoi(xy.substr(0, xy.find(' '))), py = std::stoi(xy.substr(xy.find(' ') + 1));
  const ScreenPoint at = preview_position(px, py, 520, 260, 1600, 1000);
  EXPECT_EQ(tk_->eval({"wm", "geometry", popup}).substr(tk_->eval({"wm", "geometry", popup}).find('+')),
            "+" + std::to_string(at.x) + "+" + std::to_string(at.y));
  EXPECT_EQ(tk_->eval({"wm", "overrideredirect", popup}), "1");
  // The picture: the cached artwork contained in 520 x 460.
  const std::string label = popup + ".picture";
  const std::string image = tk_->eval({label, "cget", "-image"});
  EXPECT_EQ(tk_->eval({"image", "width", image}), "520");
  EXPECT_EQ(tk_->eval({"image", "height", image}), "260");

  tk_->eval({"event", "generate", tile, "<Leave>"});
  EXPECT_TRUE(b.preview_window().empty());
  EXPECT_EQ(tk_->eval({"winfo", "exists", popup}), "0");
  b.hide_preview();  // twice in a row does nothing
}

TEST_F(MockupPreviewPointerTest, KeptInsideTheScreensRightEdge) {
  MockupBrowser& b = open_group();
  ASSERT_GE(b.columns(), 4);
  rest_on(b.tiles()[3], 250, 100);
  ASSERT_TRUE(timers_.run(*preview_timer()));
  ASSERT_TRUE(pump([&] { return !b.preview_window().empty(); }));
  wait_until_drawn(b.preview_window());
  const std::string geometry = tk_->eval({"wm", "geometry", b.preview_window()});
  EXPECT_EQ(geometry.substr(geometry.find('+'), 6), "+1070+");  // 1600 - 520 - 10
  // The pointer moving into the preview and out of it closes it.
  tk_->eval({"event", "generate", b.preview_window(), "<Leave>"});
  EXPECT_TRUE(b.preview_window().empty());
}

TEST_F(MockupPreviewPointerTest, ShortRestsAndProductTilesStartNoLoad) {
  MockupBrowser& b = open_group();
  rest_on(b.tiles()[0], 100, 100);
  const auto first = preview_timer();
  ASSERT_TRUE(first);
  // Onto another tile: the first timer goes, a new one comes.
  rest_on(b.tiles()[1], 100, 100);
  const auto second = preview_timer();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_NE(std::find(timers_.cancelled().begin(), timers_.cancelled().end(), *first), timers_.cancelled().end());
  tk_->eval({"event", "generate", b.tiles()[1], "<Leave>"});
  EXPECT_FALSE(preview_timer());

  b.back();
  ASSERT_TRUE(pump([&] { return tk_->eval({"winfo", "ismapped", b.tiles()[0]}) == "1"; }));
  rest_on(b.tiles()[0], 50, 50);
  EXPECT_FALSE(preview_timer());
}

}  // namespace
}  // namespace kestrune::mockups
