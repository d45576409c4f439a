// The entrance and playbook pages' rules without a display: card pictures
// made from files of several shapes, the card grid arithmetic, the pictures
// a card names and the playbook list of an entrance.
#include "workspace/entrances/entrance_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "catalog/builtin_tables.h"
#include "core/error.h"
#include "images/image_fixtures.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using workspace::CardGridRules;
using workspace::ENTRANCE_GRID;
using workspace::FittedPixels;
using workspace::PictureFit;
using workspace::PLAYBOOK_GRID;
using workspace::Rgba;

// Rows are packed at four bytes a pixel, so pixel (x, y) starts at byte (y * width + x) * 4.
// Reading through unsigned char keeps a channel such as 245 from coming out negative where char is
// signed. Nothing checks the range: x and y must lie inside the picture.
std::vector<int> at(const FittedPixels& p, int x, int y) {
  const auto* px = reinterpret_cast<const unsigned char*>(p.rgba.data()) + (static_cast<size_t>(y) * p.width + x) * 4;
  return {px[0], px[1], px[2], px[3]};
}

// A picture pixel: the resampler may move a flat colour by a step or two at
// its edges, never towards the letterbox.
bool near(const std::vector<int>& got, const std::vector<int>& want) {
  // The length comes from want, so got needs at least as many channels. Alpha is held to the same
  // tolerance: 252 passes for 255, 251 does not.
  for (size_t i = 0; i < want.size(); ++i)
    if (std::abs(got[i] - want[i]) > 3) return false;
  return true;
}

TEST(CardPictureTest, FittedCentredOnTheLetterboxWithRoundedCorners) {
  testing::TempDir dir;
  const Rgba dark{43, 43, 43, 255};
  const Rgba light{245, 245, 245, 255};
  const std::vector<double> red{200, 30, 40};
  struct Case {
    const char* name;
    int width, height, side;
    Rgba letterbox;
    int fitted_w, fitted_h, left, top;  // where the picture lands in the box
  };
  // The longer side fills the box and the other follows the ratio; an odd remainder leaves the
  // smaller band left or above. For "tall", 50 * 100 / 200 gives 25 wide and (100 - 25) / 2 = 37.5
  // becomes 37. For "wide", 200 * 262 / 300 = 174.67 becomes 175 high, with the top at 43.
  const Case cases[] = {
      {"tall", 50, 200, 100, dark, 25, 100, 37, 0},
      {"thin wide", 8, 1, 100, dark, 100, 12, 0, 44},  // 12.5 rounds to the even 12
      {"wide", 300, 200, 262, light, 262, 175, 0, 43},
      {"one pixel", 1, 1, 100, dark, 100, 100, 0, 0},
      {"square", 640, 640, 262, light, 262, 262, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".png");
    testing::write_file(file, testing::png_of(testing::solid(c.width, c.height, red)));
    const FittedPixels out = workspace::fit_picture_file(file, PictureFit{{c.side, c.side}, false, c.letterbox});
    // The sizes are asserted, not just expected, because at() would read outside the buffer of a
    // smaller result.
    ASSERT_EQ(out.width, c.side);
    ASSERT_EQ(out.height, c.side);
    ASSERT_EQ(out.rgba.size(), static_cast<size_t>(c.side) * c.side * 4);
    const std::vector<int> band{c.letterbox.r, c.letterbox.g, c.letterbox.b, 255};
    const std::vector<int> red_pixel{200, 30, 40, 255};
    // Probes run along the middle row and column, clear of the rounded corners, where alpha is 0
    // whatever the picture holds.
    const int mid_x = c.side / 2, mid_y = c.side / 2;
    // The picture's first and last rows and columns, and the bands beside them.
    EXPECT_PRED2(near, at(out, c.left, mid_y), red_pixel);
    EXPECT_PRED2(near, at(out, c.left + c.fitted_w - 1, mid_y), red_pixel);
    EXPECT_PRED2(near, at(out, mid_x, c.top), red_pixel);
    EXPECT_PRED2(near, at(out, mid_x, c.top + c.fitted_h - 1), red_pixel);
    // Without a side band, left - 1 would fall outside the row. "tall" reads columns 36 and 62,
    // either side of its 25 picture columns. Bands must match exactly, since no resampled colour
    // may spill into them.
    if (c.left > 0) {
      EXPECT_EQ(at(out, c.left - 1, mid_y), band);
      EXPECT_EQ(at(out, c.left + c.fitted_w, mid_y), band);
    }
    // "thin wide" reads rows 43 and 56 here, just outside picture rows 44 to 55.
    if (c.top > 0) {
      EXPECT_EQ(at(out, mid_x, c.top - 1), band);
      EXPECT_EQ(at(out, mid_x, c.top + c.fitted_h), band);
    }
    // The four corners are cut away, the edges' middles stay.
    for (auto [x, y] : {std::pair{0, 0}, {c.side - 1, 0}, {0, c.side - 1}, {c.side - 1, c.side - 1}})
      EXPECT_EQ(at(out, x, y)[3], 0) << x << "," << y;
    // These points must be opaque whether they fall on the picture or on a band, so the letterbox
    // counts as part of the card.
    for (auto [x, y] : {std::pair{0, mid_y}, {c.side - 1, mid_y}, {mid_x, 0}, {mid_x, c.side - 1}})
      EXPECT_EQ(at(out, x, y)[3], 255) << x << "," << y;
  }
}

TEST(CardPictureTest, TransparencyIsFlattenedOntoTheLetterbox) {
  // The explicit length 8 is needed because the literal holds zero bytes, and a string built
  // without it would end at the first one. The pixels are red with alpha 0 and blue with alpha
  // 128.
  workspace::FittedPixels clear{2, 1, std::string("\xff\x00\x00\x00\x00\x00\xff\x80", 8)};
  // Centring 2 x 1 pixels unscaled in a 20 x 20 box gives left 9 and top 9 (9.5 rounded down),
  // hence the reads at (9, 9) and (10, 9). With alpha 128 / 255, blue becomes 255 * 0.502 + 30 *
  // 0.498, about 143.
  const FittedPixels out = workspace::make_card_picture(clear, {20, 20}, Rgba{10, 20, 30, 255});
  EXPECT_EQ(at(out, 9, 9), (std::vector<int>{10, 20, 30, 255})) << "fully transparent: the letterbox";
  // Half-covered blue over the letterbox, opaque.
  EXPECT_EQ(at(out, 10, 9), (std::vector<int>{5, 10, 143, 255}));
  // The corner is cut even though the letterbox itself is opaque, so flattening must not fill it
  // in again.
  EXPECT_EQ(at(out, 0, 0)[3], 0);
}

// The expected values fit a test of squared distance against 81, with the boundary included. (3,
// 3) gives 36 + 36 = 72 and stays, (2, 2) gives 98 and goes; (0, 9) gives exactly 81 and stays,
// (0, 8) gives 82 and goes.
TEST(CardPictureTest, RoundedMaskIsHardEdgedAndSymmetric) {
  struct Case {
    int x, y;
    bool opaque;
  };
  // A 100 px box with radius 9: the corner circle's centre is (9, 9).
  const Case cases[] = {{0, 0, false}, {2, 2, false}, {3, 3, true},  {0, 9, true},  {9, 0, true},
                        {0, 8, false}, {8, 0, false}, {1, 4, false}, {1, 5, true},  {50, 0, true},
                        {-1, 50, false}, {100, 50, false}};
  for (const auto& c : cases) {
    // The leading :: picks GoogleTest's namespace; plain testing here means kestrune::testing, the
    // project's own helpers.
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(workspace::card_mask_opaque(c.x, c.y, 100, 100), c.opaque);
    // Points outside the box have no mirror inside it: -1 would map to 100, which is outside too.
    if (c.x < 0 || c.x > 99) continue;
    // The same under every mirror.
    EXPECT_EQ(workspace::card_mask_opaque(99 - c.x, c.y, 100, 100), c.opaque);
    EXPECT_EQ(workspace::card_mask_opaque(c.x, 99 - c.y, 100, 100), c.opaque);
    EXPECT_EQ(workspace::card_mask_opaque(99 - c.x, 99 - c.y, 100, 100), c.opaque);
  }
}

TEST(CardPictureTest, NotAPictureThrows) {
  testing::TempDir dir;
  testing::write_file(dir / "text.png", "not a picture at all");
  // The .png name does not help: the content decides, and a failed decode must surface as the
  // project's Error.
  EXPECT_THROW(workspace::fit_picture_file(dir / "text.png", {{100, 100}, false, Rgba{43, 43, 43, 255}}), Error);
}

TEST(CardGridTest, ColumnsByWidth) {
  struct Case {
    const char* page;
    const CardGridRules* rules;
    int width;
    int columns;
  };
  // The widths sit on both sides of the steps. In these rows n columns need 310 * n + 8 pixels on
  // the entrance page and 302 * n + 8 on the playbook page, so 628 gives two and 627 one. The
  // count stays within 1 to 7, even for zero, negative or very large widths.
  const Case cases[] = {
      {"entrance", &ENTRANCE_GRID, 0, 1},      {"entrance", &ENTRANCE_GRID, 627, 1},
      {"entrance", &ENTRANCE_GRID, 628, 2},    {"entrance", &ENTRANCE_GRID, 938, 3},
      {"entrance", &ENTRANCE_GRID, 1248, 4},   {"entrance", &ENTRANCE_GRID, 1557, 4},
      {"entrance", &ENTRANCE_GRID, 1558, 5},   {"entrance", &ENTRANCE_GRID, 1868, 6},
      {"entrance", &ENTRANCE_GRID, 2178, 7},   {"entrance", &ENTRANCE_GRID, 9000, 7},
      {"playbook", &PLAYBOOK_GRID, 200, 1},    {"playbook", &PLAYBOOK_GRID, 611, 1},
      {"playbook", &PLAYBOOK_GRID, 612, 2},    {"playbook", &PLAYBOOK_GRID, 914, 3},
      {"playbook", &PLAYBOOK_GRID, 1216, 4},   {"playbook", &PLAYBOOK_GRID, 1518, 5},
      {"playbook", &PLAYBOOK_GRID, 2121, 6},   {"playbook", &PLAYBOOK_GRID, 2122, 7},
      {"playbook", &PLAYBOOK_GRID, 5000, 7},   {"playbook", &PLAYBOOK_GRID, -20, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workspace::grid_columns(*c.rules, c.width), c.columns) << c.page << " " << c.width;
}

// Without an event the last argument is used, raised to the page's minimum. Tk reports a width of
// 1 for a window not yet laid out, which would otherwise reach the column arithmetic.
TEST(CardGridTest, WidthWithoutAnEventIsAtLeastTheMinimum) {
  EXPECT_EQ(workspace::layout_width(ENTRANCE_GRID, std::nullopt, 1), 320);
  EXPECT_EQ(workspace::layout_width(PLAYBOOK_GRID, std::nullopt, 1), 330);
  EXPECT_EQ(workspace::layout_width(PLAYBOOK_GRID, std::nullopt, 900), 900);
  EXPECT_EQ(workspace::layout_width(PLAYBOOK_GRID, 200, 900), 200) << "an event's width as given";
  EXPECT_EQ(workspace::grid_columns(ENTRANCE_GRID, workspace::layout_width(ENTRANCE_GRID, std::nullopt, 1)), 1);
}

TEST(CardGridTest, ContentHeightAndScrollbar) {
  struct Case {
    const CardGridRules* rules;
    int cards, columns, height;
  };
  // Height is the number of rows, rounded up, times 132 for entrances or 338 for playbooks. 16
  // cards in 5 columns still take 4 rows, 528, and 8 playbooks in 7 columns take 2 rows, 676. No
  // cards means height 0.
  const Case cases[] = {
      {&ENTRANCE_GRID, 16, 4, 528}, {&ENTRANCE_GRID, 16, 5, 528}, {&ENTRANCE_GRID, 16, 3, 792},
      {&ENTRANCE_GRID, 16, 1, 2112}, {&ENTRANCE_GRID, 0, 4, 0},   {&PLAYBOOK_GRID, 1, 7, 338},
      {&PLAYBOOK_GRID, 8, 7, 676},  {&PLAYBOOK_GRID, 7, 7, 338},  {&PLAYBOOK_GRID, 0, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workspace::grid_content_height(*c.rules, c.cards, c.columns), c.height) << c.cards << "/" << c.columns;

  // An overflow of up to 3 pixels is tolerated: 528 against 525 shows no bar, 528 against 524
  // does.
  EXPECT_FALSE(workspace::grid_scrollbar_shown(528, 525));
  EXPECT_TRUE(workspace::grid_scrollbar_shown(528, 524));
  EXPECT_FALSE(workspace::grid_scrollbar_shown(338, 335));
  EXPECT_TRUE(workspace::grid_scrollbar_shown(338, 334));
  EXPECT_FALSE(workspace::grid_scrollbar_shown(0, 1));
}

// Three entrances cover the cases: one with its own custom title and playbooks, one with playbooks
// only, and one with neither. The third field of each row is the id that the lookups below use.
catalog::CatalogTables entrance_tables() {
  catalog::CatalogTables t;
  t.img2img_methods = {{"换背景", "a", "bg"}, {"模特图", "b", "model"}, {"空入口", "c", "empty"}};
  t.custom_img2img_titles = {{"换背景", "自己描述背景"}};
  t.img2img_playbooks = {{"换背景", {"纯色", "场景"}}, {"模特图", {"室内"}}};
  return t;
}

// The custom entry comes first, followed by the playbooks in table order. Without a custom title
// it is "自定义" plus the entrance's title, so even an entrance without playbooks has one entry.
TEST(EntrancePagesTest, PlaybookListOfAnEntrance) {
  const auto t = entrance_tables();
  EXPECT_EQ(workspace::playbook_list(t, "换背景"), (std::vector<std::string>{"自己描述背景", "纯色", "场景"}));
  EXPECT_EQ(workspace::playbook_list(t, "模特图"), (std::vector<std::string>{"自定义模特图", "室内"}));
  EXPECT_EQ(workspace::playbook_list(t, "空入口"), (std::vector<std::string>{"自定义空入口"}));
}

TEST(EntrancePagesTest, RowFoundByIdAfterAReload) {
  const auto t = entrance_tables();
  EXPECT_EQ(workspace::entrance_row_after_reload(t, "model"), 1u);
  EXPECT_EQ(workspace::entrance_row_after_reload(t, "gone"), 0u) << "a removed entrance falls back to the first";
  // An empty table also gives 0, so the result is not proof that a row exists; check for rows
  // before indexing with it.
  EXPECT_EQ(workspace::entrance_row_after_reload(catalog::CatalogTables{}, "bg"), 0u);
}

TEST(EntrancePagesTest, PictureACardNames) {
  auto t = entrance_tables();
  // The next line dereferences begin(), which is invalid on an empty container, so the test must
  // stop here.
  ASSERT_FALSE(catalog::playbook_art_overrides().empty());
  const auto& [art_name, art_path] = *catalog::playbook_art_overrides().begin();
  t.catalog_category_images = {{"bg", "cards/bg.webp"}, {"model", ""}};
  t.catalog_playbook_images = {{{"bg", "纯色"}, "pb/solid.png"}, {{"bg", "场景"}, ""}, {{"bg", art_name}, "pb/art.png"}};
  EXPECT_EQ(workspace::entrance_picture(t, "bg"), "cards/bg.webp");
  EXPECT_EQ(workspace::entrance_picture(t, "model"), "img2img_thumbs/model.png") << "empty counts as absent";
  EXPECT_EQ(workspace::entrance_picture(t, "empty"), "img2img_thumbs/empty.png");
  EXPECT_EQ(workspace::playbook_picture(t, "bg", "纯色"), "pb/solid.png");
  // An empty playbook picture falls back to the built-in thumbnail named by the entrance id, not
  // to the entrance's catalogue picture "cards/bg.webp".
  EXPECT_EQ(workspace::playbook_picture(t, "bg", "场景"), "img2img_thumbs/bg.png");
  EXPECT_EQ(workspace::playbook_picture(t, "bg", art_name), "pb/art.png") << "the catalogue before the built-in art";
  // Built-in art is found by playbook name alone: "model" has no catalogue row for this name, yet
  // gets the art.
  EXPECT_EQ(workspace::playbook_picture(t, "model", art_name), art_path);
}

}  // namespace
}  // namespace kestrune
