// The thumbnail grid under Xvfb while its tiles are made a batch per turn of
// the event loop: order, cells and failure tiles once every batch has run, a
// click on a tile of a later batch, and a clear or the grid's end while
// batches are still to come.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "images/image_fixtures.h"
#include "workspace/galleries/gallery_grid.h"
#include "workspace/workspace_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
namespace gallery = workspace::gallery;
using namespace std::chrono_literals;

constexpr size_t kTiles = 30;

class GalleryGridBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::display_available()) GTEST_SKIP() << "no display";
    window_ = std::make_unique<testing::StandInWindow>();
    eval({"ttk::frame", ".grid"});
    eval({"pack", ".grid", "-fill", "both", "-expand", 1});
    ui::set_callback_error_handler([this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        errors_.push_back(error.what());
      }
    });
    // Index 9 cannot be decoded, index 17 is gone before its key is read.
    for (size_t i = 0; i < kTiles; ++i) {
      const fs::path file = window_->tmp / fmt::format("p{:02}.png", i);
      paths_.push_back(file.string());
      if (i == 17) continue;
      std::ofstream(file, std::ios::binary)
          << (i == 9 ? std::string("no picture") : testing::png_of(testing::solid(12, 9, {double(i * 8), 60, 90})));
    }
  }
  void TearDown() override { ui::set_callback_error_handler({}); }

  std::string eval(const ui::Words& w) { return window_->tk().eval(w); }
  std::vector<std::string> children() { return widgets::split_words(eval({"winfo", "children", ".grid"})); }
  std::unique_ptr<workspace::GalleryGrid> grid(const gallery::GridView& view, workspace::GalleryTileStyle style) {
    return std::make_unique<workspace::GalleryGrid>(
        window_->tk(), ".grid", view, std::move(style),
        workspace::GalleryGridHooks{[this](std::function<void()> fn) { window_->queue_ui_call(std::move(fn)); },
                                    [this](const std::string& path) { opened_.push_back(path); },
                                    {}});
  }
  // Turns of the event loop and the workers' deliveries until `done`.
  bool pump(const std::function<bool()>& done) { return window_->drain_until(done); }
  std::map<std::string, std::string> grid_info(const std::string& w) {
    std::map<std::string, std::string> info;
    const auto items = widgets::split_words(eval({"grid", "info", w}));
    for (size_t i = 0; i + 1 < items.size(); i += 2) info[items[i]] = items[i + 1];
    return info;
  }

  std::unique_ptr<testing::StandInWindow> window_;
  std::vector<std::string> paths_;
  std::vector<std::string> opened_;
  std::vector<std::string> errors_;
};

// A view drawn again with the same files and one new file, as the task preview
// is for each new result, decodes only the new one.
TEST_F(GalleryGridBatchTest, ARedrawWithOneNewFileDecodesOnlyThatFile) {
  for (const gallery::GridView& view : {gallery::TASK_PREVIEW, gallery::HOME_STRIP, gallery::ALL_WORKS}) {
    SCOPED_TRACE(view.tile);
    auto g = grid(view, {});
    std::vector<std::string> shown(paths_.begin(), paths_.begin() + 8);
    g->clear();
    g->place(shown, 4);
    ASSERT_TRUE(pump([&] { return g->pending() == 0; }));
    const size_t first = g->decodes_started();
    EXPECT_EQ(first, shown.size());
    shown.erase(shown.begin());
    shown.push_back(paths_[8]);
    g->clear();
    g->place(shown, 4);
    ASSERT_TRUE(pump([&] { return g->pending() == 0; }));
    EXPECT_EQ(g->decodes_started(), first + 1);
    for (size_t i = 0; i < shown.size(); ++i) {
      const std::string photo = eval({g->label(i), "cget", "-image"});
      const size_t file = i + 1;
      EXPECT_EQ(eval({photo, "get", 5, 5}), fmt::format("{} 60 90", file * 8)) << i;
    }
    g->clear();
  }
}

TEST_F(GalleryGridBatchTest, EveryBatchPutsItsTilesInOrderAndInTheirOwnCells) {
  struct Case {
    const char* name;
    gallery::GridView view;
    workspace::GalleryTileStyle style;
    int columns;
  };
  const Case cases[] = {
      {"task preview", gallery::TASK_PREVIEW, {}, 4},
      {"home strip", gallery::HOME_STRIP, {.card = true, .pad_x = 2, .pad_y = 4, .sticky = "n", .failure_width = 16,
                                           .failure_pad_y = 25, .caption_pad_y = 6}, 7},
      {"all works", gallery::ALL_WORKS, {.card = true, .sticky = "n", .failure_pad_y = 50, .caption_pad_y = 5}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = grid(c.view, c.style);
    g->clear();
    g->place(paths_, c.columns);
    // Later tiles wait for later turns.
    ASSERT_LT(g->tiles_made(), kTiles);
    EXPECT_EQ(g->label(kTiles - 1), "");
    ASSERT_TRUE(pump([&] { return g->pending() == 0; }));
    EXPECT_EQ(g->tiles_made(), kTiles);

    const bool cards = c.style.card;
    // Every cell as its index says, an unreadable file's cell included; the
    // task preview has no tile there at all.
    const size_t failures = cards ? 0 : 2;
    EXPECT_EQ(children().size(), kTiles - failures);
    for (size_t i = 0; i < kTiles; ++i) {
      SCOPED_TRACE(i);
      const bool failed = i == 9 || i == 17;
      const std::string tile = g->tile(i);
      if (failed && !cards) {
        EXPECT_EQ(eval({"winfo", "exists", tile}), "0");
        continue;
      }
      const auto info = grid_info(tile);
      EXPECT_EQ(info.at("-row"), std::to_string(i / c.columns));
      EXPECT_EQ(info.at("-column"), std::to_string(i % c.columns));
      EXPECT_EQ(info.at("-sticky"), c.style.sticky);
      if (cards) {
        EXPECT_EQ(eval({tile + ".caption", "cget", "-text"}), fs::path(paths_[i]).filename().string());
      }
      const std::string label = g->label(i);
      if (failed) {
        EXPECT_EQ(eval({label, "cget", "-text"}), std::string(c.view.failure_text));
        EXPECT_EQ(eval({label, "cget", "-image"}), "");
      } else {
        // Its own thumbnail, not a neighbour's and not the blank it waited with.
        const std::string photo = eval({label, "cget", "-image"});
        ASSERT_NE(photo, "");
        EXPECT_EQ(eval({photo, "get", 5, 5}), fmt::format("{} 60 90", i * 8));
      }
    }
    EXPECT_EQ(g->photos_shown(), kTiles - 2);
    // What the workers decoded is kept where the view has a cache.
    EXPECT_EQ(g->cache_size(), c.view.cache_bound > 0 ? kTiles - 2 : 0u);
    g->clear();
  }
  EXPECT_EQ(errors_, std::vector<std::string>());
}

TEST_F(GalleryGridBatchTest, ATileOfALaterBatchOpensItsOwnFile) {
  auto g = grid(gallery::ALL_WORKS, {.card = true, .sticky = "n", .failure_pad_y = 50, .caption_pad_y = 5});
  g->clear();
  g->place(paths_, 5);
  ASSERT_EQ(g->label(kTiles - 2), "");
  ASSERT_TRUE(pump([&] { return g->pending() == 0; }));
  for (size_t i : {kTiles - 2, size_t(3), kTiles - 1}) {
    const std::string label = g->label(i);
    eval({"eval", eval({"bind", label, "<Button-1>"})});
  }
  EXPECT_EQ(opened_, (std::vector<std::string>{paths_[kTiles - 2], paths_[3], paths_[kTiles - 1]}));
}

TEST_F(GalleryGridBatchTest, AClearOrTheGridsEndDropsTheBatchesStillToCome) {
  auto g = grid(gallery::HOME_STRIP, {.card = true, .sticky = "n", .failure_width = 16, .caption_pad_y = 6});
  g->clear();
  g->place(paths_, 6);
  ASSERT_LT(g->tiles_made(), kTiles);
  g->clear();
  EXPECT_EQ(g->pending(), 0u);
  // The armed batch and the first tiles' thumbnails arrive to nothing.
  for (int i = 0; i < 20; ++i) {
    window_->tk().update();
    window_->drain();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(children(), std::vector<std::string>());
  EXPECT_EQ(g->tiles_made(), 0u);
  EXPECT_EQ(g->photos_shown(), 0u);

  // A new build right after a clear gets its own tiles only.
  const std::vector<std::string> fresh(paths_.begin() + 20, paths_.begin() + 23);
  g->place(paths_, 6);
  g->clear();
  g->place(fresh, 6);
  ASSERT_TRUE(pump([&] { return g->pending() == 0; }));
  const auto kids = children();
  ASSERT_EQ(kids.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(eval({g->tile(i) + ".caption", "cget", "-text"}), fs::path(fresh[i]).filename().string());
  EXPECT_EQ(g->photos_shown(), 3u);

  // The grid ends with batches still to come: nothing is made afterwards.
  g->clear();
  g->place(paths_, 6);
  const size_t made = children().size();
  ASSERT_LT(made, kTiles);
  g.reset();
  for (int i = 0; i < 20; ++i) {
    window_->tk().update();
    window_->drain();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(children().size(), made);
  EXPECT_EQ(errors_, std::vector<std::string>());
}

}  // namespace
}  // namespace kestrune
