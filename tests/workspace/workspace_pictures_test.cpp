// The workspace's pictures under Xvfb: decoded off the Tk thread, cached by
// the file's identity, counted as missing when absent or damaged, shown as
// stored, and deleted with their last owner; the slogan and the home cards
// as their users.
#include "workspace/workspace_pictures.h"

#include <gtest/gtest.h>

#include <fstream>

#include "images/image_fixtures.h"
#include "ui/photo.h"
#include "workspace/workspace_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using workspace::PictureCache;
using workspace::PictureFit;
using workspace::SharedPhoto;

class WorkspacePicturesTest : public testing::WorkspaceFixture {
 protected:
  fs::path asset(const std::string& name) { return window_->paths.persistent_assets / name; }
  std::pair<int, int> photo_size(const std::string& photo) {
    return {std::stoi(eval({"image", "width", photo})), std::stoi(eval({"image", "height", photo}))};
  }
  // Asks for `file` and waits for the worker's answer.
  SharedPhoto fetch(PictureCache& cache, const fs::path& file, const PictureFit& fit) {
    bool answered = false;
    SharedPhoto got;
    auto lookup = cache.request(file, fit, [&](SharedPhoto p) {
      answered = true;
      got = std::move(p);
    });
    if (lookup.status == PictureCache::Status::ready) return lookup.photo;
    if (lookup.status == PictureCache::Status::missing) return nullptr;
    EXPECT_TRUE(window_->drain_until([&] { return answered; }));
    return got;
  }
};

TEST_F(WorkspacePicturesTest, MissingDamagedAndOddPictures) {
  PictureCache cache(window_->tk(), [this](std::function<void()> fn) { window_->queue_ui_call(std::move(fn)); });
  const PictureFit card{{376, 151}, false};
  // Missing, or a name the confined lookup refused: missing at once, no worker.
  EXPECT_EQ(cache.request(asset("none.png"), card, {}).status, PictureCache::Status::missing);
  EXPECT_EQ(cache.request(fs::path(), card, {}).status, PictureCache::Status::missing);
  EXPECT_EQ(cache.decodes_started(), 0u);

  testing::write_file(asset("damaged.png"), testing::png_of(testing::photo(40, 40)).substr(0, 60));
  testing::write_file(asset("text.png"), "not a picture at all");
  for (const char* name : {"damaged.png", "text.png"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fetch(cache, asset(name), card), nullptr);
    // Known as damaged until the file changes: no second decode.
    const size_t started = cache.decodes_started();
    EXPECT_EQ(cache.request(asset(name), card, {}).status, PictureCache::Status::missing);
    EXPECT_EQ(cache.decodes_started(), started);
  }

  struct Case {
    const char* name;
    std::string bytes;
    PictureFit fit;
    std::pair<int, int> size;
  };
  const Case cases[] = {
      {"wide.png", testing::png_of(testing::photo(760, 310)), card, {370, 151}},
      {"wide_light.png", testing::png_of(testing::photo(760, 310)), {{376, 151}, true}, {372, 151}},
      // Stored 760 x 310 with an orientation tag that would turn it: shown as stored.
      {"turned.jpg", testing::jpeg_with_orientation(testing::photo(760, 310), 6), card, {370, 151}},
      {"grey_alpha.webp", testing::webp_of(testing::noise(40, 20, 2)), card, {302, 151}},
      {"tiny.bmp", testing::bmp_of(testing::solid(3, 3, {10, 20, 30})), {{376, 151}, true}, {151, 151}},
      {"slogan.png", testing::png_of(testing::photo(200, 400)), {workspace::SLOGAN_BOX, false}, {85, 170}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(asset(c.name), c.bytes);
    SharedPhoto photo = fetch(cache, asset(c.name), c.fit);
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo_size(photo->name()), c.size);
  }
}

TEST_F(WorkspacePicturesTest, CachedByFileIdentityAndDeletedWithTheLastOwner) {
  PictureCache cache(window_->tk(), [this](std::function<void()> fn) { window_->queue_ui_call(std::move(fn)); });
  const PictureFit fit{{100, 100}, false};
  testing::write_file(asset("card.png"), testing::png_of(testing::photo(200, 100)));
  // Two requests before the worker answers share one decode.
  int answers = 0;
  cache.request(asset("card.png"), fit, [&](SharedPhoto) { ++answers; });
  cache.request(asset("card.png"), fit, [&](SharedPhoto) { ++answers; });
  EXPECT_EQ(cache.decodes_started(), 1u);
  ASSERT_TRUE(window_->drain_until([&] { return answers == 2; }));
  SharedPhoto first = cache.request(asset("card.png"), fit, {}).photo;
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.decodes_started(), 1u) << "ready from the cache";
  EXPECT_EQ(photo_size(first->name()), std::make_pair(100, 50));
  // Another box is another picture.
  EXPECT_EQ(cache.request(asset("card.png"), {{50, 50}, false}, {}).status, PictureCache::Status::pending);

  // A changed file shows at the next request.
  testing::write_file(asset("card.png"), testing::png_of(testing::photo(100, 200)));
  fs::last_write_time(asset("card.png"), fs::last_write_time(asset("card.png")) + std::chrono::seconds(5));
  SharedPhoto second = fetch(cache, asset("card.png"), fit);
  ASSERT_TRUE(second);
  EXPECT_EQ(photo_size(second->name()), std::make_pair(50, 100));
  const std::string old_name = first->name();
  EXPECT_NE(eval({"lsearch", "-exact", eval({"image", "names"}), old_name}), "-1") << "still owned here";
  first.reset();
  EXPECT_EQ(eval({"lsearch", "-exact", eval({"image", "names"}), old_name}), "-1") << "the last owner dropped it";
}

TEST_F(WorkspacePicturesTest, AWorkerThatFinishesAfterTheCacheDeliversNothing) {
  testing::write_file(asset("late.png"), testing::png_of(testing::photo(300, 300)));
  bool answered = false;
  {
    PictureCache cache(window_->tk(), [this](std::function<void()> fn) { window_->queue_ui_call(std::move(fn)); });
    cache.request(asset("late.png"), {{100, 100}, false}, [&](SharedPhoto) { answered = true; });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  window_->drain();
  EXPECT_FALSE(answered);
}

TEST_F(WorkspacePicturesTest, SloganOnlyWhenItsPictureDecodes) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    std::optional<std::pair<int, int>> size;
  };
  const Case cases[] = {{"missing", std::nullopt, std::nullopt},
                        {"damaged", std::string("\x89PNG\r\n\x1a\n broken"), std::nullopt},
                        {"square", testing::png_of(testing::photo(300, 300)), std::make_pair(148, 148)},
                        {"small", testing::png_of(testing::photo(74, 85)), std::make_pair(148, 170)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_ = std::make_unique<testing::StandInWindow>();
    if (c.bytes) testing::write_file(asset("sidebar_slogan.png"), *c.bytes);
    VisualWorkspace ws(*window_, 0);
    if (!c.size) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      window_->drain();
      EXPECT_FALSE(ws.sidebar_slogan());
      continue;
    }
    ASSERT_TRUE(window_->drain_until([&] { return ws.sidebar_slogan().has_value(); }));
    const std::string image = eval({*ws.sidebar_slogan(), "cget", "-image"});
    EXPECT_EQ(photo_size(image), *c.size);
    EXPECT_EQ(eval({"pack", "info", *ws.sidebar_slogan()}).find("-side bottom") != std::string::npos, true);
  }
}

TEST_F(WorkspacePicturesTest, CardsPaintAtOnceAndTakeTheirPictureWhenItArrives) {
  // The built-in table names "entry_cards/<id>.png" for its cards.
  testing::write_file(asset("entry_cards/remix.png"), testing::png_of(testing::photo(760, 310)));
  VisualWorkspace ws(*window_, 0);
  ws.finish();
  settle();
  const auto cards = ws.cards();
  ASSERT_TRUE(window_->drain_until([&] { return !ws.card_photo(1).empty(); }));
  EXPECT_EQ(photo_size(ws.card_photo(1)), std::make_pair(370, 151));
  EXPECT_EQ(eval({cards[1], "coords", eval({cards[1], "find", "all"})}), "190.0 77.0");
  // A card without a picture (none installed, or one that does not decode)
  // shows its entry's title and subtitle.
  testing::write_file(asset("entry_cards/print.png"), "damaged");
  ws.paint_card(4);
  ASSERT_TRUE(window_->drain_until([&] { return eval({cards[4], "find", "all"}) != ""; }));
  for (size_t card : {2u, 4u}) {
    const auto items = widgets::split_words(eval({cards[card], "find", "all"}));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(eval({cards[card], "itemcget", items[0], "-text"}),
              window_->catalogue->tables()->methods[card].title);
    EXPECT_EQ(eval({cards[card], "itemcget", items[1], "-text"}),
              window_->catalogue->tables()->methods[card].subtitle);
    EXPECT_EQ(ws.card_photo(card), "");
  }

  // Warm: a repaint draws at once, without a decode.
  const size_t started = ws.pictures().decodes_started();
  ws.paint_card(1);
  EXPECT_FALSE(ws.card_photo(1).empty());
  EXPECT_EQ(ws.pictures().decodes_started(), started);

  // The light look trims the border: a new decode, and the old delivery of a
  // repainted card is dropped.
  window_->theme = "light";
  ws.paint_card(1);
  EXPECT_EQ(ws.card_photo(1), "") << "blank until the worker delivers";
  ws.paint_card(1);
  ASSERT_TRUE(window_->drain_until([&] { return !ws.card_photo(1).empty(); }));
  EXPECT_EQ(photo_size(ws.card_photo(1)), std::make_pair(372, 151));
  EXPECT_EQ(eval({"llength", eval({cards[1], "find", "all"})}), "1") << "one picture, not one per paint";
}

}  // namespace
}  // namespace kestrune
