// The template browser's rules without a display: columns, the tile lists of
// a catalogue, colours, the framing of pictures into tiles and the preview,
// the preview's place on the screen, the bounded picture cache, and the
// capped picture fetch against the loopback template service.
#include "mockups/browser_rules.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "fakes/template_service_fake.h"
#include "images/image_fixtures.h"

namespace kestrune::mockups {
namespace {

using vips::VImage;

// The cases fit one column per 310 units of width, or per 302 at group level, held between 1 and
// 7. So 619 gives 1 and 620 gives 2, while 5000 would give 16 and is capped at 7; width 0 still
// gives one column.
TEST(BrowserColumnsTest, StepsOfEachLevelFromOneToSeven) {
  const std::tuple<int, bool, int> cases[] = {
      {0, false, 1},   {309, false, 1}, {619, false, 1}, {620, false, 2}, {2170, false, 7}, {5000, false, 7},
      {603, true, 1},  {604, true, 2},  {2114, true, 7}, {100, true, 1},
  };
  for (auto [width, group_level, columns] : cases)
    EXPECT_EQ(browser_columns(width, group_level), columns) << width << " " << group_level;
}

std::vector<std::string> titles(const std::vector<ojson>& entries) {
  std::vector<std::string> out;
  for (const ojson& e : entries) out.push_back(record_text(e, "title"));
  return out;
}

// Builds a complete record, so a test can spoil a single field and know that this field caused the
// outcome.
ojson published(const std::string& id, const std::string& group, const std::string& title) {
  return ojson{{"id", id}, {"version", 1}, {"sha256", std::string(64, 'a')}, {"title", title}, {"group", group}};
}

TEST(TileEntriesTest, ProductsAndTemplatesOfACatalogue) {
  // Nothing configured, nothing fetched: the default product and the custom-templates tile.
  bool skipped = true;
  // No group is given, which asks for the product level. The flag starts out true so that the
  // false below proves the call wrote it.
  std::vector<ojson> products = tile_entries({}, {}, {}, {}, std::nullopt, &skipped);
  EXPECT_EQ(titles(products), (std::vector<std::string>{"圆桌布", "我的定制模板"}));
  EXPECT_FALSE(skipped);
  EXPECT_FALSE(is_template_record(products[1]));
  EXPECT_EQ(products[1]["preview"], "");

  // The first entrance points at runner_2 and retires runner_1; the second points at runner_9,
  // which is not among the items.
  const std::vector<catalog::MockupEntrance> entrances{
      {"e1", "桌旗", "桌旗入口", "", "", "runner_2", {"runner_1"}},
      {"e2", "桌旗", "未发布入口", "", "", "runner_9", {}},
  };
  const std::vector<ojson> items{published("runner_1", "桌旗", "旧桌旗"), published("runner_2", "桌旗", "新桌旗"),
                                 published("mat_1", "餐垫", "餐垫一"), published("runner_3", "桌旗", "桌旗三")};
  const std::vector<ojson> custom{ojson{{"id", "c1"}, {"title", "我的一"}, {"group", CUSTOM_GROUP}, {"personal", true},
                                        {"preview", ""}}};
  const std::vector<catalog::MockupProduct> configured{{"桌旗", "mockup/runner.jpg"}};

  products = tile_entries(items, configured, entrances, custom, std::nullopt, &skipped);
  // The configured product comes first, then groups found only in the items, then the custom tile.
  // The default product appears only when nothing is configured.
  EXPECT_EQ(titles(products), (std::vector<std::string>{"桌旗", "餐垫", "我的定制模板"}));
  EXPECT_FALSE(skipped);

  // Entrances first (pending when unpublished), then unclaimed entries (a
  // retired id never shows), then custom templates of the group.
  const std::vector<ojson> runners = tile_entries(items, configured, entrances, custom, std::string("桌旗"));
  // Here runner_2 shows under its entrance's title instead of its own, runner_1 is hidden as
  // retired, and runner_3, claimed by no entrance, keeps its own title.
  EXPECT_EQ(titles(runners), (std::vector<std::string>{"桌旗入口", "未发布入口", "桌旗三"}));
  EXPECT_EQ(runners[0]["pending"], false);
  EXPECT_EQ(runners[1]["pending"], true);
  EXPECT_EQ(titles(tile_entries(items, configured, entrances, custom, std::string(CUSTOM_GROUP))),
            (std::vector<std::string>{"我的一"}));
  // The custom group may be empty when opened, although its tile is offered at product level
  // regardless.
  EXPECT_TRUE(tile_entries(items, configured, entrances, {}, std::string(CUSTOM_GROUP)).empty());
}

TEST(TileEntriesTest, AnEntryWithoutGroupOrTitleIsSkippedAlone) {
  std::vector<ojson> items{published("a", "餐垫", "餐垫一"), published("b", "餐垫", "餐垫二"),
                           published("c", "餐垫", "餐垫三")};
  // One record loses its group and another gets a number as title, covering both a missing field
  // and one of the wrong type.
  items[1].erase("group");
  items[2]["title"] = 5;
  bool skipped = false;
  const std::vector<ojson> products = tile_entries(items, {}, {}, {}, std::nullopt, &skipped);
  EXPECT_TRUE(skipped);
  // The product still appears because the first record is intact; the flag is how the caller
  // learns that others were left out.
  EXPECT_EQ(titles(products), (std::vector<std::string>{"圆桌布", "餐垫", "我的定制模板"}));
  EXPECT_EQ(titles(tile_entries(items, {}, {}, {}, std::string("餐垫"))), (std::vector<std::string>{"餐垫一"}));
}

TEST(TileColoursTest, LightProductFaceStaysUnderThePointer) {
  EXPECT_STREQ(tile_colours(false, true, false).face, "#f3f3f3");
  // Only the third argument differs from the line above: the face keeps its colour and the ring
  // alone changes, as the next two checks show.
  EXPECT_STREQ(tile_colours(false, true, true).face, "#f3f3f3");
  EXPECT_STREQ(tile_colours(false, true, false).ring, "#cbd2d9");
  EXPECT_STREQ(tile_colours(false, true, true).ring, "#9eb3c5");
  EXPECT_STREQ(tile_colours(false, false, true).face, "#353535");
  EXPECT_STREQ(tile_colours(true, false, false).face, "#292929");
  EXPECT_STREQ(tile_colours(true, true, true).face, "#ffffff");
}

// RGBA of one pixel of a framed picture.
std::array<int, 4> pixel(const imaging::RgbaPicture& p, int x, int y) {
  // Rows are packed with four bytes per pixel: in a picture 262 wide, pixel (131, 65) starts at
  // (65 * 262 + 131) * 4 = 68644. Reading as unsigned char keeps values above 127, such as 200,
  // from turning negative.
  const auto* at = reinterpret_cast<const unsigned char*>(p.rgba.data()) + (static_cast<size_t>(y) * p.width + x) * 4;
  return {at[0], at[1], at[2], at[3]};
}

TEST(FramePictureTest, ContainedCentredOnTheFaceWithRoundedCorners) {
  // 2000 x 1000 in a template box: 262 x 131 with bands of 65 above and 66 below.
  const auto wide = frame_picture(testing::solid(2000, 1000, {200, 0, 0}), TEMPLATE_BOX, "#292929");
  ASSERT_EQ(wide.width, 262);
  ASSERT_EQ(wide.height, 262);
  EXPECT_EQ(pixel(wide, 131, 64), (std::array<int, 4>{0x29, 0x29, 0x29, 255}));
  // The picture covers rows 65 to 195, which is 131 rows; checking both sides of each border
  // catches a shift of a single row.
  EXPECT_EQ(pixel(wide, 131, 65), (std::array<int, 4>{200, 0, 0, 255}));
  EXPECT_EQ(pixel(wide, 131, 195), (std::array<int, 4>{200, 0, 0, 255}));
  EXPECT_EQ(pixel(wide, 131, 196), (std::array<int, 4>{0x29, 0x29, 0x29, 255}));
  // Outside the radius-9 corners: transparent; at the edge's middle: opaque.
  EXPECT_EQ(pixel(wide, 0, 0)[3], 0);
  EXPECT_EQ(pixel(wide, 261, 261)[3], 0);
  EXPECT_EQ(pixel(wide, 131, 0)[3], 255);
  EXPECT_EQ(pixel(wide, 0, 131)[3], 255);

  // A small picture is enlarged to fill the box; transparency shows the face.
  const auto small = frame_picture(testing::solid(50, 50, {0, 0, 200}), PRODUCT_BOX, "#f3f3f3");
  ASSERT_EQ(small.width, 100);
  EXPECT_EQ(pixel(small, 50, 50), (std::array<int, 4>{0, 0, 200, 255}));
  // Enlarging resamples the pixels, so a value near the edge may be off by a little; the centre is
  // compared exactly.
  EXPECT_NEAR(pixel(small, 50, 1)[2], 200, 2);  // the picture reaches the box's edge
  EXPECT_EQ(pixel(small, 50, 1)[3], 255);
  const auto clear = frame_picture(testing::solid(40, 40, {0, 0, 0, 0}), PRODUCT_BOX, "#f3f3f3");
  // A fully transparent source takes on the face colour and comes out opaque, so only the rounded
  // corners stay see-through.
  EXPECT_EQ(pixel(clear, 50, 50), (std::array<int, 4>{0xf3, 0xf3, 0xf3, 255}));
}

// The smaller of the two ratios to a 520 x 460 box sets the scale. For 100 x 50 they are 5.2 and
// 9.2, giving 520 x 260; for 2000 x 2000 they are 0.26 and 0.23, giving 460 x 460.
TEST(PreviewPictureTest, ContainedInTheBoxUpOrDown) {
  const std::tuple<int, int, int, int> cases[] = {
      {100, 50, 520, 260}, {2000, 2000, 460, 460}, {1040, 920, 520, 460}};
  for (auto [w, h, ew, eh] : cases) {
    const auto p = preview_picture(testing::solid(w, h, {10, 20, 30}));
    EXPECT_EQ(p.width, ew) << w << "x" << h;
    EXPECT_EQ(p.height, eh) << w << "x" << h;
  }
}

// The corner goes 18 right of and 10 below the pointer, so (200, 100) gives (218, 110). Where that
// would leave the screen, it is pulled back to 10 from the edge: at x 1500 the right side would be
// 1518 + 520 = 2038, so x becomes 1920 - 520 - 10 = 1390. A preview nearly as large as the screen
// would get 1920 - 1915 - 10 = -5, which is raised to 0.
TEST(PreviewPositionTest, BesideThePointerInsideTheScreen) {
  EXPECT_EQ(preview_position(1500, 300, 520, 460, 1920, 1080), (ScreenPoint{1390, 310}));
  EXPECT_EQ(preview_position(200, 100, 520, 460, 1920, 1080), (ScreenPoint{218, 110}));
  EXPECT_EQ(preview_position(1900, 1070, 520, 460, 1920, 1080), (ScreenPoint{1390, 610}));
  EXPECT_EQ(preview_position(300, 300, 1915, 1075, 1920, 1080), (ScreenPoint{0, 0}));
}

TEST(ArtCacheTest, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  ArtCache cache(2);
  auto picture = [] { return std::make_shared<const VImage>(testing::solid(4, 4, {1, 2, 3})); };
  cache.put("a", picture());
  cache.put("b", picture());
  EXPECT_TRUE(cache.find("a"));  // "b" is now the oldest
  // A third entry exceeds the capacity of two, so the least recently used one goes. Had find not
  // counted as a use, "a" would have been dropped instead of "b".
  cache.put("c", picture());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.find("a"));
  EXPECT_FALSE(cache.find("b"));
  EXPECT_TRUE(cache.find("c"));
  // The cache keeps no more than the preview needs.
  const auto held = cached_picture_of_bytes(testing::png_of(testing::solid(2000, 1000, {9, 9, 9})));
  // The longer side is reduced to CACHED_SIDE and the other follows in proportion, so a 2:1
  // picture ends at half that height.
  EXPECT_EQ(held->width(), CACHED_SIDE);
  EXPECT_EQ(held->height(), CACHED_SIDE / 2);
}

// Tile pictures from the service or a package are held to a cover's bound
// before a pixel is decoded; one at the bound shrinks as it loads.
TEST(CachedPictureTest, HeldToACoversBound) {
  // The declared size comes to 178,033,152 pixels and is refused with an exception, not shrunk to
  // fit.
  EXPECT_THROW(cached_picture_of_bytes(testing::gif_declaring(10537, 16896, {{.width = 10537, .height = 16896}})),
               Error);
  const auto held = cached_picture_of_bytes(testing::jpeg_of(testing::solid(4096, 2048, {9, 9, 9})));
  EXPECT_EQ(held->width(), CACHED_SIDE);
  EXPECT_EQ(held->height(), CACHED_SIDE / 2);
}

// The base counts as a folder even without a trailing slash, so "p/1.jpg" lands under /api. A
// leading slash replaces the whole path, a full address ignores the base, and ".." at the root
// stays at the root.
TEST(PreviewAddressTest, ResolvedAgainstTheServiceBase) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://t.example/api", "p/1.jpg", "https://t.example/api/p/1.jpg"},
      {"https://t.example/api", "/p/1.jpg", "https://t.example/p/1.jpg"},
      {"https://t.example/api", "https://cdn.example/x.png", "https://cdn.example/x.png"},
      {"https://t.example", "../x.png", "https://t.example/x.png"},
  };
  for (auto [base, ref, expected] : cases) EXPECT_EQ(preview_address(base, ref), expected) << ref;
}

// Serves a small real JPEG from the loopback fake, padded to whatever length a test needs.
class FetchPictureTest : public ::testing::Test {
 protected:
  testing::TemplateServiceFake service_;
  std::string jpeg_ = testing::jpeg_of(testing::solid(64, 64, {1, 200, 3}));
  // The size must be at least the JPEG's own length, because the unsigned subtraction would
  // otherwise wrap to a huge count. The zero bytes follow the end of the image, so it still
  // decodes.
  std::string padded(size_t size) { return jpeg_ + std::string(size - jpeg_.size(), '\0'); }
  std::string serve(const std::string& name, std::string bytes) {
    // The fake returns a catalogue record whose url is relative; it is made absolute here because
    // fetch_picture is given a full address.
    return service_.url("/" + service_.serve_package(name, std::move(bytes), "p", 1)["url"].get<std::string>());
  }
};

TEST_F(FetchPictureTest, BodiesUpToFiveMebibytes) {
  const std::string exact = serve("exact.jpg", padded(MAX_PICTURE_BYTES));
  // The limit is inclusive: a body of exactly MAX_PICTURE_BYTES arrives whole, and a single byte
  // more throws instead of being cut short.
  EXPECT_EQ(fetch_picture(exact).size(), MAX_PICTURE_BYTES);
  EXPECT_EQ(cached_picture_of_bytes(fetch_picture(exact))->width(), 64);
  const std::string over = serve("over.jpg", padded(MAX_PICTURE_BYTES + 1));
  EXPECT_THROW(fetch_picture(over), Error);
}

TEST_F(FetchPictureTest, FailuresOfTheServer) {
  for (testing::PackageFault fault : {testing::PackageFault::status_404, testing::PackageFault::longer_length,
                                      testing::PackageFault::reset_mid_body, testing::PackageFault::endless}) {
    // A separate name for each fault keeps the faults apart, since the fake assigns them by file
    // name.
    const std::string name = "f" + std::to_string(static_cast<int>(fault)) + ".jpg";
    // The body served is well within the size limit, so its own length gives no reason to refuse
    // it.
    const std::string url = serve(name, padded(200000));
    service_.set_fault(name, fault);
    EXPECT_THROW(fetch_picture(url), Error) << static_cast<int>(fault);
  }
  // Plain http is for exactly loopback only.
  EXPECT_THROW(fetch_picture("http://example.com/p.jpg"), Error);
}

}  // namespace
}  // namespace kestrune::mockups
