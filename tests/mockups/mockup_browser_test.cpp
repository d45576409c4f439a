// The template browser under Xvfb against the loopback template service: the
// header, the tiles of each level and their pictures in both looks, the
// catalogue refresh, back, the theme watch and tear-down with work in flight.
#include "mockups/browser_fixture.h"
#include "mockups/template_opening.h"
#include "platform/wait_until.h"
#include "widgets/widget_support.h"

namespace kestrune::mockups {
namespace {

using std::chrono::milliseconds;

class MockupBrowserTest : public BrowserFixture {};

TEST_F(MockupBrowserTest, HeaderStatusAndFirstTiles) {
  MockupBrowser& b = make();
  // Left to right: back, title, free room, refresh, custom import, local import.
  const auto& buttons = b.buttons();
  ASSERT_EQ(buttons.size(), 4u);
  auto x = [&](const std::string& w) { return widgets::winfo_int(*tk_, "rootx", w); };
  EXPECT_LT(x(buttons[0]), x(b.heading()));
  EXPECT_LT(x(b.heading()), x(buttons[3]));
  EXPECT_LT(x(buttons[3]), x(buttons[2]));
  EXPECT_LT(x(buttons[2]), x(buttons[1]));
  EXPECT_EQ(tk_->eval({buttons[0], "cget", "-text"}), "← 返回上级");
  EXPECT_EQ(tk_->eval({buttons[1], "cget", "-text"}), "导入本地模板包");
  EXPECT_EQ(tk_->eval({buttons[2], "cget", "-text"}), "导入定制模版包");
  EXPECT_EQ(tk_->eval({buttons[3], "cget", "-text"}), "刷新模板");
  EXPECT_EQ(tk_->eval({b.heading(), "cget", "-text"}), "免费批量套图");
  EXPECT_EQ(b.status(), "请选择产品");
  // Before any fetch: the configured products, then the custom templates.
  EXPECT_EQ(titles(), (std::vector<std::string>{"圆桌布", "我的定制模板"}));
  EXPECT_TRUE(has_timer(MockupBrowser::FIRST_REFRESH_DELAY));
  EXPECT_TRUE(has_timer(MockupBrowser::THEME_CHECK_PERIOD));
  EXPECT_EQ(tk_->eval({b.canvas(), "cget", "-background"}), "#1b1b1b");
}

TEST_F(MockupBrowserTest, RefreshRenderAndLayoutAtRealWidths) {
  std::vector<ojson> items;
  for (int i = 0; i < 9; ++i)
    items.push_back(template_entry("mat_" + std::to_string(i), "餐垫", "餐垫" + std::to_string(i),
                                   testing::jpeg_of(testing::solid(300, 150, {200, 10, 10}))));
  ojson bad = items[0];
  bad.erase("group");
  bad["id"] = "broken";
  items.push_back(bad);
  service_.set_catalog(items);
  MockupBrowser& b = make();
  ASSERT_TRUE(run_timer(MockupBrowser::FIRST_REFRESH_DELAY));
  ASSERT_TRUE(pump([&] { return !b.loading(); }));
  EXPECT_EQ(titles(), (std::vector<std::string>{"圆桌布", "餐垫", "我的定制模板"}));
  EXPECT_EQ(b.status(), "请选择产品（部分模版信息不完整，已跳过。）");

  ASSERT_TRUE(pump([&] { return tk_->eval({"winfo", "ismapped", b.tiles()[1]}) == "1"; }));
  tk_->eval({"event", "generate", b.tiles()[tile_titled("餐垫")], "<Button-1>"});
  pump([] { return false; }, 5);
  ASSERT_EQ(b.group(), "餐垫");
  EXPECT_EQ(b.status(), "请选择模版；定制模板可右键设置封面。");
  EXPECT_EQ(tk_->eval({b.heading(), "cget", "-text"}), "餐垫");
  ASSERT_EQ(b.tiles().size(), 9u);
  EXPECT_EQ(widgets::winfo_int(*tk_, "reqwidth", b.tiles()[0]), 290);

  // The canvas's own width decides the columns; tiles fill rows left to right.
  const int width = widgets::winfo_int(*tk_, "width", b.canvas());
  EXPECT_EQ(b.columns(), browser_columns(width, true));
  b.layout(1300);
  EXPECT_EQ(b.columns(), 4);
  EXPECT_EQ(tk_->eval({"grid", "info", b.tiles()[5]}).find("-column 1 -row 1") != std::string::npos, true);
  b.layout(700);
  EXPECT_EQ(b.columns(), 2);
  EXPECT_EQ(tk_->eval({"grid", "columnconfigure", b.cards(), 3, "-weight"}), "0");

  // Pictures arrive in the background and are framed on the face colour.
  ASSERT_TRUE(pump([&] { return !b.tile_photo(0).empty(); }));
  const std::string photo = b.tile_photo(0);
  EXPECT_EQ(photo_pixel(photo, 131, 131), "200 10 10");
  EXPECT_EQ(photo_pixel(photo, 131, 20), "41 41 41");  // dark face "#292929" above the picture
  EXPECT_EQ(tk_->eval({photo, "transparency", "get", 0, 0}), "1");
  // Hovered: the dark hover face.
  tk_->eval({"event", "generate", b.tiles()[0], "<Enter>"});
  EXPECT_EQ(photo_pixel(b.tile_photo(0), 131, 20), "53 53 53");
  tk_->eval({"event", "generate", b.tiles()[0], "<Leave>"});
  EXPECT_EQ(b.tile_photo(0), photo);  // the framed photo is kept per look and hover

  // The light look on the next pass of the theme watch.
  theme_ = "light";
  workspace_bg_ = "#ececec";
  b.watch_theme();
  EXPECT_EQ(photo_pixel(b.tile_photo(0), 131, 20), "245 245 245");
  EXPECT_EQ(tk_->eval({b.canvas(), "cget", "-background"}), "#ececec");
  EXPECT_EQ(tk_->eval({b.tiles()[0], "cget", "-background"}), "#ececec");
  tk_->eval({"event", "generate", b.tiles()[0], "<Enter>"});
  EXPECT_EQ(photo_pixel(b.tile_photo(0), 131, 20), "255 255 255");

  // A template click checks its package; none is installed: the download page.
  tk_->eval({"event", "generate", b.tiles()[0], "<Button-1>"});
  EXPECT_EQ(b.status(), STATUS_CHECKING);
  ASSERT_TRUE(pump([&] { return !b.opening(); }));
  EXPECT_EQ(tk_->eval({b.page_label(), "cget", "-background"}), "#ececec");
}

TEST_F(MockupBrowserTest, FailedRefreshKeepsTheCatalogue) {
  service_.set_catalog(ojson::array({template_entry("mat_1", "餐垫", "餐垫一", testing::jpeg_of(testing::solid(10, 10, {1, 1, 1})))}));
  MockupBrowser& b = make();
  refresh_now();
  service_.set_catalog_reply(500, "{}");
  b.refresh();
  EXPECT_EQ(b.status(), "正在刷新模版……");
  ASSERT_TRUE(pump([&] { return !b.loading(); }));
  EXPECT_EQ(b.status(), "暂时无法获取模版信息，请稍后刷新。");
  EXPECT_EQ(titles(), (std::vector<std::string>{"圆桌布", "餐垫", "我的定制模板"}));
}

TEST_F(MockupBrowserTest, CompletionAfterBackShowsTheProducts) {
  service_.set_catalog(ojson::array({template_entry("mat_1", "餐垫", "餐垫一", testing::jpeg_of(testing::solid(10, 10, {1, 1, 1})))}));
  MockupBrowser& b = make();
  refresh_now();
  b.enter_group("餐垫");
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  gate_ = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
  };
  b.refresh();
  b.refresh();  // a second request while one runs is dropped
  b.back();
  EXPECT_EQ(b.group(), std::nullopt);
  EXPECT_EQ(b.status(), "请选择产品");
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(pump([&] { return !b.loading(); }));
  EXPECT_EQ(service_.catalog_requests(), 2);
  EXPECT_EQ(b.status(), "请选择产品");
  EXPECT_EQ(titles(), (std::vector<std::string>{"圆桌布", "餐垫", "我的定制模板"}));
  gate_ = nullptr;
}

TEST_F(MockupBrowserTest, BackLeadsFromAGroupToTheProductsToTheHomePage) {
  MockupBrowser& b = make();
  b.enter_group(CUSTOM_GROUP);
  EXPECT_TRUE(b.tiles().empty());
  EXPECT_EQ(b.status(), "暂无模版");
  tk_->eval({b.buttons()[0], "invoke"});
  EXPECT_EQ(b.group(), std::nullopt);
  EXPECT_EQ(b.status(), "请选择产品");
  EXPECT_EQ(home_shown_, 0);
  tk_->eval({b.buttons()[0], "invoke"});
  EXPECT_EQ(home_shown_, 1);
}

TEST_F(MockupBrowserTest, CustomTemplatesNeedTheComputersIdentifier) {
  // With an identifier, a custom template listed in its folder gets a tile;
  // without one, the custom templates are left out without a word.
  const fs::path folder = local_root(cache_root(), *machine_);
  kestrune::testing::write_file(folder / "c1.xwtemplate", "x");
  kestrune::testing::write_file(folder / "catalog.json",
                                ojson::array({{{"id", "c1"}, {"title", "我的一"}, {"group", CUSTOM_GROUP},
                                               {"sha256", std::string(64, 'b')}, {"personal", true},
                                               {"local_path", (folder / "c1.xwtemplate").string()}, {"preview", ""}}})
                                    .dump());
  MockupBrowser& b = make();
  b.enter_group(CUSTOM_GROUP);
  EXPECT_EQ(titles(), (std::vector<std::string>{"我的一"}));
  ASSERT_TRUE(pump([&] { return tk_->eval({"winfo", "ismapped", b.tiles()[0]}) == "1"; }));
  machine_.reset();
  b.render();
  EXPECT_TRUE(b.tiles().empty());
}

TEST_F(MockupBrowserTest, ThemeWatchGoesOnAfterAFailedWrite) {
  MockupBrowser& b = make();
  kestrune::testing::write_file(tmp_ / "blocker", "a file where a folder should be");
  b.set_theme_file(tmp_ / "blocker" / "theme.txt");
  ASSERT_TRUE(run_timer(MockupBrowser::THEME_CHECK_PERIOD));  // first pass: a change, the write fails
  EXPECT_TRUE(has_timer(MockupBrowser::THEME_CHECK_PERIOD));
  b.set_theme_file(tmp_ / "theme.txt");
  theme_ = "light";
  workspace_bg_ = "#ececec";
  ASSERT_TRUE(run_timer(MockupBrowser::THEME_CHECK_PERIOD));
  EXPECT_EQ(kestrune::testing::read_file(tmp_ / "theme.txt"), "light");
  EXPECT_EQ(tk_->eval({b.canvas(), "cget", "-background"}), "#ececec");
  EXPECT_TRUE(has_timer(MockupBrowser::THEME_CHECK_PERIOD));
}

TEST_F(MockupBrowserTest, WorkspaceBackgroundFallsBackToThePalette) {
  workspace_bg_ = "";
  MockupBrowser& b = make();
  EXPECT_EQ(b.workspace_bg(), "#101010");
}

TEST_F(MockupBrowserTest, DestroyedWithPicturesInFlight) {
  std::vector<ojson> items;
  for (int i = 0; i < 4; ++i) {
    items.push_back(template_entry("slow_" + std::to_string(i), "餐垫", "慢" + std::to_string(i),
                                   testing::jpeg_of(testing::solid(300, 150, {1, 2, 3}))));
    service_.set_fault("slow_" + std::to_string(i) + ".jpg", testing::PackageFault::stall);
  }
  service_.set_stall(std::chrono::seconds(2));
  service_.set_catalog(items);
  MockupBrowser& b = make();
  refresh_now();
  b.enter_group("餐垫");
  ASSERT_TRUE(kestrune::testing::wait_until([&] { return service_.package_requests() >= 1; }));
  tk_->eval({"destroy", b.path()});
  browser_.reset();
  // Whatever the workers still post finds the page gone.
  for (int i = 0; i < 20; ++i) {
    tk_->update();
    queue_.drain(1000, std::chrono::steady_clock::time_point::max(), [](std::exception_ptr e) { std::rethrow_exception(e); });
  }
  SUCCEED();
}

}  // namespace
}  // namespace kestrune::mockups
