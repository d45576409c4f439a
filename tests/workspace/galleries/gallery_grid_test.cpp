// The works galleries under Xvfb: the home strip and the all-works page drawn
// by the shared thumbnail grid from the live preview and the output folder's
// index, thumbnails decoded on workers and cached, failure cards, paging,
// clicks reaching the host's viewer; and the thumbnails themselves.
#include "workspace/galleries/gallery_cards.h"
#include "workspace/galleries/gallery_grid.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "core/made_works.h"
#include "images/image_fixtures.h"
#include "workspace/workspace_fixture.h"
#include "support/skips.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in window with a live preview and a viewer that records.
class GalleryWindow : public testing::StandInWindow {
 public:
  std::vector<std::string> gallery_preview_paths() override { return preview; }
  long long gallery_preview_revision() override { return revision; }
  void open_gallery_viewer(const std::string& path) override { opened.push_back(path); }

  std::vector<std::string> preview;
  long long revision = 0;
  std::vector<std::string> opened;
};

class GalleryGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
    window_ = std::make_unique<GalleryWindow>();
    // The record of the pictures the program made, which the galleries list.
    env_.set("LOCALAPPDATA", (window_->tmp / "local").string());
    out_ = window_->tmp / "out";
    fs::create_directories(out_);
    window_->vars.set(workspace_names::OUTPUT_DIR_VAR, out_.string());
  }
  void TearDown() override { ui::set_callback_error_handler({}); }

  std::string eval(const ui::Words& w) { return window_->tk().eval(w); }
  std::vector<std::string> children(const std::string& w) { return widgets::split_words(eval({"winfo", "children", w})); }

  // A small distinct PNG result in the output folder, `age` seconds old.
  std::string picture(const std::string& name, int age = 0, int shade = 40) {
    const fs::path file = out_ / name;
    testing::write_file(file, testing::png_of(testing::solid(24, 16, {double(shade % 256), 90, 160})));
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(age));
    record_made_work(file);
    return file.string();
  }
  // Runs the workspace's timers and the workers' deliveries until `done`.
  // The cap only ends a test that would otherwise hang; a loaded machine
  // decodes slowly.
  bool pump(VisualWorkspace&, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      window_->manual_timers.run_pending();
      window_->drain();
      window_->tk().update();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string image_of(const std::string& label) { return eval({label, "cget", "-image"}); }
  std::string text_of(const std::string& label) { return eval({label, "cget", "-text"}); }
  std::string caption_of(const std::string& label) { return testing::card_caption(window_->tk(), label); }
  void click(const std::string& label) { testing::press(window_->tk(), label); }

  // Restored last, after the workspace and its scans are gone.
  testing::EnvGuard env_;
  std::unique_ptr<GalleryWindow> window_;
  fs::path out_;
};

TEST_F(GalleryGridTest, HomeStripShowsNewestFirstRebuildsOnlyOnChangeAndClicksOpenOwnFile) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  const std::string works = ws.works();
  std::vector<std::string> files = {picture("a.png"), picture("b.png", 0, 80), (out_ / "clip.mp4").string(), picture("d.png", 0, 120)};
  testing::write_file(files[2], "not a picture");
  window_->preview = files;
  window_->revision = 4;
  ws.render_gallery();
  ASSERT_TRUE(pump(ws, [&] { return ws.gallery_thumbnails_pending() == 0; }));
  const std::vector<std::string> cards = children(works);
  ASSERT_EQ(cards.size(), 4u);
  // Newest first: display index 0 is the preview's last file.
  const std::vector<std::string> captions = {"d.png", "clip.mp4", "b.png", "a.png"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string label = ws.home_thumbnail(i);
    EXPECT_EQ(caption_of(label), captions[i]);
    if (i == 1) {
      // The unreadable file: a failure card, not clickable.
      EXPECT_EQ(text_of(label), "视频 / 文件");
      EXPECT_EQ(image_of(label), "");
      EXPECT_EQ(eval({"bind", label, "<Button-1>"}), "");
    } else {
      EXPECT_NE(image_of(label), "");
      EXPECT_EQ(eval({"image", "width", image_of(label)}), "180");
    }
  }
  EXPECT_EQ(ws.home_photo_cache_size(), 3u);

  // The third card opens its own file, the first card its own.
  click(ws.home_thumbnail(2));
  click(ws.home_thumbnail(0));
  EXPECT_EQ(window_->opened, (std::vector<std::string>{files[1], files[3]}));

  // Nothing changed: no widget destroyed or made.
  ws.render_gallery();
  ws.render_gallery();
  EXPECT_EQ(children(works), cards);
  for (const auto& card : cards) EXPECT_EQ(eval({"winfo", "exists", card}), "1");

  // A new revision rebuilds; the cached thumbnails come back at once.
  window_->revision = 5;
  ws.render_gallery();
  EXPECT_NE(children(works), cards);
  // The cards come a batch per turn of the event loop (fewer than four in a
  // turn on a loaded machine); no decoded thumbnail is taken in meanwhile.
  for (int i = 0; i < 500 && ws.home_thumbnail(3) == ""; ++i) {
    window_->tk().update();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(ws.home_thumbnail(3), "");
  // Only the unreadable file, which has no cached photo, is tried again.
  EXPECT_EQ(ws.gallery_thumbnails_pending(), 1u);
  EXPECT_NE(image_of(ws.home_thumbnail(0)), "");
}

TEST_F(GalleryGridTest, HomeStripFallsBackToTheOutputFolderOnceScanned) {
  for (int i = 0; i < 3; ++i) picture("f" + std::to_string(i) + ".png", 100 - i);
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  // Before the first scan is taken in: the placeholder alone.
  auto kids = children(ws.works());
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(text_of(kids[0]), "暂无作品，完成生成后会自动显示在这里。");

  // The scan's result redraws the strip: the folder arrives newest first and
  // the strip shows it reversed, the oldest of them first.
  ASSERT_TRUE(pump(ws, [&] { return ws.home_thumbnail(2) != "" && ws.gallery_thumbnails_pending() == 0; }));
  EXPECT_EQ(caption_of(ws.home_thumbnail(0)), "f0.png");
  EXPECT_EQ(caption_of(ws.home_thumbnail(2)), "f2.png");
  EXPECT_EQ(children(ws.works()).size(), 3u);

  // The first live result replaces the fallback.
  window_->preview = {picture("live.png")};
  window_->revision = 1;
  ws.render_gallery();
  EXPECT_EQ(children(ws.works()).size(), 1u);
  EXPECT_EQ(caption_of(ws.home_thumbnail(0)), "live.png");
}

TEST_F(GalleryGridTest, HomeStripCacheIsPrunedToTheShownKeysAboveItsBound) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  // Three sets of 36: 108 thumbnails made, more than the bound of 90.
  for (int set = 0; set < 3; ++set) {
    std::vector<std::string> shown;
    for (int i = 0; i < 36; ++i) shown.push_back(picture(fmt::format("s{}_{}.png", set, i), 0, set * 36 + i));
    window_->preview = shown;
    window_->revision = set + 1;
    ws.render_gallery();
    ASSERT_TRUE(pump(ws, [&] { return ws.gallery_thumbnails_pending() == 0; }));
    EXPECT_EQ(ws.home_photo_cache_size(), set < 2 ? 36u * (set + 1) : 36u) << set;
  }
  // What is shown still shows.
  EXPECT_NE(image_of(ws.home_thumbnail(35)), "");
}

TEST_F(GalleryGridTest, ThumbnailsOfAnOlderSnapshotAreDropped) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  std::vector<std::string> first, second;
  for (int i = 0; i < 6; ++i) first.push_back(picture(fmt::format("old{}.png", i), 0, i * 10));
  for (int i = 0; i < 3; ++i) second.push_back(picture(fmt::format("new{}.png", i), 0, 100 + i));
  window_->preview = first;
  window_->revision = 1;
  ws.render_gallery();
  // Replaced before any thumbnail of the first build reached the Tk thread.
  window_->preview = second;
  window_->revision = 2;
  ws.render_gallery();
  ASSERT_TRUE(pump(ws, [&] { return ws.gallery_thumbnails_pending() == 0; }));
  std::this_thread::sleep_for(100ms);
  window_->drain();
  EXPECT_EQ(ws.home_photo_cache_size(), 3u);
  EXPECT_EQ(children(ws.works()).size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(image_of(ws.home_thumbnail(i)), "") << i;
}

TEST_F(GalleryGridTest, AllWorksPagesEightyAtATimeWithItsButton) {
  for (int i = 0; i < 170; ++i) picture(fmt::format("w{:03}.png", i), 1000 - i, i);
  testing::write_file(out_ / "broken.png", testing::png_of(testing::photo(40, 40)).substr(0, 60));
  record_made_work(out_ / "broken.png");
  fs::last_write_time(out_ / "broken.png", fs::file_time_type::clock::now() + 10s);  // the newest
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  ws.show_all_works();
  // The page is mapped before the scan's result comes in.
  for (int i = 0; i < 5; ++i) window_->tk().update();
  ASSERT_EQ(eval({"winfo", "ismapped", ws.all_works()}), "1");
  ASSERT_TRUE(pump(ws, [&] { return ws.all_output_paths().size() == 171; }));
  ASSERT_TRUE(pump(ws, [&] { return ws.all_works_thumbnail(0) != "" && ws.gallery_thumbnails_pending() == 0; }));
  const std::string inner = ws.all_works_inner();
  const std::string more = inner + ".more";

  struct Step {
    size_t cards;
    std::string button;  // "" when there is none
  };
  const Step steps[] = {{80, "加载更多作品（剩余 91 张）"}, {160, "加载更多作品（剩余 11 张）"}, {171, ""}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.cards);
    ASSERT_TRUE(pump(ws, [&] { return ws.gallery_thumbnails_pending() == 0; }));
    EXPECT_EQ(ws.all_works_thumbnail(step.cards - 1) != "", true);
    EXPECT_EQ(ws.all_works_thumbnail(step.cards), "");
    const auto kids = children(inner);
    EXPECT_EQ(kids.size(), step.cards + (step.button.empty() ? 0 : 1));
    // The newest is the unreadable file: its failure card, first.
    EXPECT_EQ(text_of(ws.all_works_thumbnail(0)), "文件");
    EXPECT_EQ(caption_of(ws.all_works_thumbnail(1)), "w169.png");
    EXPECT_NE(image_of(ws.all_works_thumbnail(step.cards - 1)), "");
    if (step.button.empty()) {
      EXPECT_EQ(eval({"winfo", "exists", more}), "0");
      break;
    }
    EXPECT_EQ(text_of(more), step.button);
    const int columns = std::stoi(widgets::split_words(eval({"grid", "size", inner}))[0]);
    std::map<std::string, std::string> info;
    auto items = widgets::split_words(eval({"grid", "info", more}));
    for (size_t i = 0; i + 1 < items.size(); i += 2) info[items[i]] = items[i + 1];
    EXPECT_EQ(info["-row"], std::to_string((step.cards + columns - 1) / columns));
    EXPECT_EQ(info["-columnspan"], std::to_string(columns));
    eval({more, "invoke"});
  }
  EXPECT_EQ(ws.all_works_limit(), 240);
  EXPECT_LE(ws.all_works_photo_cache_size(), 240u);
  // Opening the page again starts with the first 80.
  ws.show_all_works();
  EXPECT_EQ(ws.all_works_limit(), 80);
  // The cards come a batch per turn of the event loop; no decoded thumbnail
  // is taken in meanwhile.
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       ws.all_works_thumbnail(79) == "" && std::chrono::steady_clock::now() < deadline;) {
    window_->tk().update();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(ws.all_works_thumbnail(79), "");
  EXPECT_EQ(ws.all_works_thumbnail(80), "");
  EXPECT_EQ(ws.gallery_thumbnails_pending(), 1u);  // the unreadable one; the rest from the cache
  click(ws.all_works_thumbnail(5));
  EXPECT_EQ(window_->opened, (std::vector<std::string>{(out_ / "w165.png").string()}));
}

TEST_F(GalleryGridTest, DestroyCancelsTheIndexPoll) {
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  ws.all_output_paths();  // starts a scan and arms its take-in
  std::vector<ui::TimerId> polls;
  for (const auto& p : window_->manual_timers.pending())
    if (p.delay == 100ms) polls.push_back(p.id);
  ASSERT_EQ(polls.size(), 1u);
  ws.destroy(".");
  for (const auto& p : window_->manual_timers.pending()) EXPECT_NE(p.delay, 100ms);
  std::this_thread::sleep_for(50ms);
  window_->manual_timers.run_pending();
  window_->drain();
  for (const auto& p : window_->manual_timers.pending()) EXPECT_NE(p.delay, 100ms);
}

// ---- the thumbnails themselves ----
std::vector<int> rgba_at(const workspace::FittedPixels& px, int x, int y) {
  const auto* p = reinterpret_cast<const unsigned char*>(px.rgba.data()) + (static_cast<size_t>(y) * px.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(GalleryThumbnailTest, FillsTheSquareAsStoredWithoutAlpha) {
  testing::TempDir tmp;
  // Stored 300 x 100, left half black, right half white, tagged to be turned.
  vips::VImage halves = testing::solid(300, 100, {255, 255, 255}).insert(testing::solid(150, 100, {0, 0, 0}), 0, 0);
  // Fully transparent red: its colour stays, nothing is blended onto white.
  vips::VImage clear_red = testing::solid(50, 30, {255, 0, 0, 0});
  struct Case {
    const char* name;
    std::string bytes;
    int side;
  };
  const Case cases[] = {{"turned.jpg", testing::jpeg_with_orientation(halves, 6), 90},
                        {"clear.png", testing::png_of(clear_red), 40},
                        {"small.png", testing::png_of(testing::photo(10, 20)), 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(tmp / c.name, c.bytes);
    const workspace::FittedPixels px = workspace::thumbnail_file(tmp / c.name, c.side);
    EXPECT_EQ(px.width, c.side);
    EXPECT_EQ(px.height, c.side);
    ASSERT_EQ(px.rgba.size(), static_cast<size_t>(c.side) * c.side * 4);
    for (int y = 0; y < c.side; y += 7)
      for (int x = 0; x < c.side; x += 7) EXPECT_EQ(rgba_at(px, x, y)[3], 255);
    if (std::string(c.name) == "turned.jpg") {
      // The centre square of the stored picture: its left half black, its
      // right half white, top and bottom alike.
      EXPECT_LT(rgba_at(px, 2, c.side / 2)[0], 60);
      EXPECT_GT(rgba_at(px, c.side - 3, c.side / 2)[0], 200);
      EXPECT_NEAR(rgba_at(px, 2, 2)[0], rgba_at(px, 2, c.side - 3)[0], 30);
    }
    if (std::string(c.name) == "clear.png") {
      EXPECT_EQ(rgba_at(px, c.side / 2, c.side / 2), (std::vector<int>{255, 0, 0, 255}));
    }
  }
  testing::write_file(tmp / "text.png", "no picture");
  EXPECT_THROW(workspace::thumbnail_file(tmp / "text.png", 50), Error);
  EXPECT_THROW(workspace::thumbnail_file(tmp / "none.png", 50), Error);
}

}  // namespace
}  // namespace kestrune
