// The thumbnail grid under Xvfb while its tiles are made a batch per turn of
// the event loop: order, cells and failure tiles once every batch has run, a
// click on a tile of a later batch, what a card shows and where it takes the
// click and shows the hand, and a clear or the grid's end while batches are
// still to come.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "images/image_fixtures.h"
#include "workspace/galleries/gallery_cards.h"
#include "workspace/galleries/gallery_grid.h"
#include "workspace/workspace_fixture.h"
#include "support/skips.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
namespace gallery = workspace::gallery;
using namespace std::chrono_literals;

constexpr size_t kTiles = 30;

class GalleryGridBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_NEED_DISPLAY(testing::display_available(), "no display");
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
        EXPECT_EQ(testing::card_caption(window_->tk(), g->label(i)), fs::path(paths_[i]).filename().string());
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
    testing::press(window_->tk(), g->label(i));
  }
  EXPECT_EQ(opened_, (std::vector<std::string>{paths_[kTiles - 2], paths_[3], paths_[kTiles - 1]}));
}

// A card is one window drawing its caption below its picture. The user sees
// what the card of a picture label with a caption label packed under it
// showed, and only the picture takes the click and shows the hand, over the
// area the picture's own label covered.
TEST_F(GalleryGridBatchTest, ACardTakesTheClickAndShowsTheHandOnItsPictureAlone) {
  const fs::path long_name = window_->tmp / "一个很长很长的文件名字用来看换行的情况_商品0001_1.png";
  std::ofstream(long_name, std::ios::binary) << testing::png_of(testing::solid(30, 20, {200, 40, 40}));
  const std::vector<std::string> files = {paths_[0], long_name.string()};
  struct Case {
    const char* name;
    const char* theme;  // its label border differs
    gallery::GridView view;
    workspace::GalleryTileStyle style;
  };
  const workspace::GalleryTileStyle home{.card = true, .pad_x = 2, .pad_y = 4, .sticky = "n", .failure_width = 16,
                                         .failure_pad_y = 25, .caption_pad_y = 6};
  const workspace::GalleryTileStyle all_works{.card = true, .sticky = "n", .failure_pad_y = 50, .caption_pad_y = 5};
  const Case cases[] = {
      {"home strip", "default", gallery::HOME_STRIP, home},
      {"all works", "default", gallery::ALL_WORKS, all_works},
      {"home strip, the window's theme", "clam", gallery::HOME_STRIP, home},
      {"all works, the window's theme", "clam", gallery::ALL_WORKS, all_works},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    eval({"ttk::style", "theme", "use", c.theme});
    auto g = grid(c.view, c.style);
    g->clear();
    g->place(files, 2);
    ASSERT_TRUE(pump([&] { return g->pending() == 0; }));
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string card = g->label(i);
      ASSERT_EQ(card, g->tile(i));
      const std::string photo = eval({card, "cget", "-image"});
      // The card as a picture label with the caption label packed under it.
      const std::string shape = ".shape";
      eval({"ttk::frame", shape, "-style", "PS.Workspace.TFrame"});
      eval({"ttk::label", shape + ".image", "-image", photo, "-style", "PS.Workspace.TLabel"});
      eval({"pack", shape + ".image", "-side", "top"});
      eval({"ttk::label", shape + ".caption", "-text", fs::path(files[i]).filename().string(), "-wraplength",
            c.view.tile, "-style", "PS.Workspace.TLabel"});
      eval({"pack", shape + ".caption", "-pady", c.style.caption_pad_y});
      eval({"place", shape, "-x", 0, "-y", 0});
      window_->tk().update();
      EXPECT_EQ(widgets::winfo_int(window_->tk(), "reqwidth", card), widgets::winfo_int(window_->tk(), "reqwidth", shape));
      EXPECT_EQ(widgets::winfo_int(window_->tk(), "reqheight", card),
                widgets::winfo_int(window_->tk(), "reqheight", shape));
      EXPECT_GT(widgets::winfo_int(window_->tk(), "reqheight", shape + ".caption"), i == 1 ? 40 : 10);
      const int left = widgets::winfo_int(window_->tk(), "x", shape + ".image");
      const int width = widgets::winfo_int(window_->tk(), "width", shape + ".image");
      const int height = widgets::winfo_int(window_->tk(), "height", shape + ".image");
      const int bottom = widgets::winfo_int(window_->tk(), "height", card) - 1;
      eval({"destroy", shape});

      struct Spot {
        const char* where;
        int x, y;
        bool picture;
      };
      const Spot spots[] = {
          {"picture's top left", left, 0, true},
          {"picture's middle", left + width / 2, height / 2, true},
          {"picture's bottom right", left + width - 1, height - 1, true},
          {"caption's first row", left + width / 2, height, false},
          {"caption's last row", left + width / 2, bottom, false},
          {"caption's left end", left, bottom, false},
          {"back on the picture", left + 3, height - 2, true},
      };
      for (const Spot& spot : spots) {
        SCOPED_TRACE(spot.where);
        eval({"event", "generate", card, "<Motion>", "-x", spot.x, "-y", spot.y});
        EXPECT_EQ(eval({card, "cget", "-cursor"}), spot.picture ? "hand2" : "");
        opened_.clear();
        testing::press(window_->tk(), card, spot.x, spot.y);
        EXPECT_EQ(opened_, spot.picture ? std::vector<std::string>{files[i]} : std::vector<std::string>());
      }
    }
    g->clear();
  }
  EXPECT_EQ(errors_, std::vector<std::string>());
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
    EXPECT_EQ(testing::card_caption(window_->tk(), g->label(i)), fs::path(fresh[i]).filename().string());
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
