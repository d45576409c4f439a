// The pixel steps of the table-runner design, checked on pictures whose
// expected pixels follow from how they were made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "tools/runner/runner_pixels.h"

namespace kestrune::tools::table_runner {
namespace {

using testing::pixel;
using testing::solid;
using vips::VImage;

// A picture whose every pixel tells where it came from: red the column, green
// the row (both modulo 256), blue a fixed 200, opaque.
VImage coordinates(int width, int height) {
  // xyz gives each pixel its own column and row as two bands. The remainder makes them fit a byte,
  // so column 367 has red 111 and row 50 has green 50.
  const VImage xy = VImage::xyz(width, height);
  const VImage r = (xy[0] % 256).cast(VIPS_FORMAT_UCHAR);
  const VImage g = (xy[1] % 256).cast(VIPS_FORMAT_UCHAR);
  const VImage b = VImage::black(width, height).new_from_image(200).cast(VIPS_FORMAT_UCHAR);
  // The bands stem from a coordinate image, so the result is labelled sRGB by hand. The pixel
  // values do not change.
  return r.bandjoin(g).bandjoin(b).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Lays the print on a nearly black grey field, with its upper left corner at the given place.
VImage framed(const VImage& print, int width, int height, int left, int top) {
  return solid(width, height, {10, 10, 10}).insert(print, left, top);
}

TEST(RunnerNormalise, CropsTheCentreToOneToThreeWithoutResampling) {
  // left and top say where the crop must begin in the source. For 1000 x 800 the width is 800 / 3
  // = 266, and (1000 - 266) / 2 = 367 columns go on the left. For 7 x 2 the division gives 0,
  // which is raised to one column.
  struct Case {
    const char* name;
    int width, height;
    int left, top, out_width, out_height;
  } cases[] = {
      {"wider than tall keeps the centre strip", 1000, 800, 367, 0, 266, 800},
      {"taller than 1:3 keeps the centre rows", 300, 1000, 0, 50, 300, 900},
      {"exactly 1:3 is untouched", 336, 1008, 0, 0, 336, 1008},
      {"under three rows keeps one column", 7, 2, 3, 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VImage source = coordinates(c.width, c.height);
    const VImage out = normalise_runner_half(source);
    ASSERT_EQ(out.width(), c.out_width);
    ASSERT_EQ(out.height(), c.out_height);
    ASSERT_EQ(out.bands(), 4);
    // Opposite corners fix both the offset and the size, and exact equality leaves no room for
    // resampling. The source has three bands, so the opaque alpha is added to the expected value.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {c.out_width - 1, c.out_height - 1}}) {
      std::vector<int> want = pixel(source, c.left + x, c.top + y);
      want.push_back(255);
      EXPECT_EQ(pixel(out, x, y), want) << x << "," << y;
    }
  }
}

TEST(RunnerNormalise, DarkFrameGoesOnlyWhenTheCornersAndContentAllowIt) {
  const VImage print = solid(100, 300, {230, 220, 200});
  {
    SCOPED_TRACE("a frame on every side goes down to a one-pixel margin");
    const VImage out = normalise_runner_half(framed(print, 140, 340, 20, 20));
    // Box 102 x 302, then the centre 100 columns of it.
    EXPECT_EQ(out.width(), 100);
    EXPECT_EQ(out.height(), 302);
    // The box starts one pixel outside the print, and narrowing it from 102 to 100 columns takes
    // the margin off left and right. Column 0 is therefore already print, and only the row above
    // it is still frame.
    EXPECT_EQ(pixel(out, 0, 0), (std::vector<int>{10, 10, 10, 255}));  // the margin row
    EXPECT_EQ(pixel(out, 0, 1), (std::vector<int>{230, 220, 200, 255}));
  }
  {
    SCOPED_TRACE("a dark print's coloured content bounds the box");
    // The print is nearly as dark as the frame, so its colour has to give it away. The sizes must
    // come out as for the light print.
    const VImage dark_print = solid(100, 300, {40, 10, 10});  // spread 30: coloured
    const VImage out = normalise_runner_half(framed(dark_print, 140, 340, 20, 20));
    EXPECT_EQ(out.width(), 100);
    EXPECT_EQ(out.height(), 302);
  }
  {
    SCOPED_TRACE("a square print in a tall field: the candidate is refused");
    // A box around the square would be about 202 x 202, far from the wanted shape, so the whole
    // picture is kept. The ratio crop alone then gives 220 x 660.
    const VImage out = normalise_runner_half(framed(solid(200, 200, {230, 220, 200}), 220, 700, 10, 250));
    EXPECT_EQ(out.width(), 220);
    EXPECT_EQ(out.height(), 660);
    EXPECT_EQ(pixel(out, 0, 0), (std::vector<int>{10, 10, 10, 255}));
  }
  {
    SCOPED_TRACE("three dark corners: no frame removal");
    // The picture is exactly 1:3, so an unchanged size proves that nothing was cut. Only the last
    // pixel, at 139, 419, is light, and that one corner is enough to keep the frame.
    const VImage image = framed(print, 140, 420, 20, 20).insert(solid(1, 1, {250, 250, 250}), 139, 419);
    const VImage out = normalise_runner_half(image);
    EXPECT_EQ(out.width(), 140);
    EXPECT_EQ(out.height(), 420);
  }
  {
    SCOPED_TRACE("dark and grey everywhere: only the ratio crop");
    // Without any content to bound a box the full picture goes on to the ratio crop, and 100 / 3
    // gives 33 columns.
    const VImage out = normalise_runner_half(solid(90, 100, {20, 30, 25}));
    EXPECT_EQ(out.width(), 33);
    EXPECT_EQ(out.height(), 100);
  }
}

TEST(RunnerNormalise, ScalesToTheTargetAndReadsTheOrientationFirst) {
  const VImage big = normalise_runner_half(solid(500, 1500, {90, 140, 200}), HalfSize{336, 1008});
  EXPECT_EQ(big.width(), 336);
  EXPECT_EQ(big.height(), 1008);
  EXPECT_EQ(pixel(big, 170, 500), (std::vector<int>{90, 140, 200, 255}));

  // Stored landscape, shown portrait: a portrait of exactly 1:3 comes out.
  VImage stored = coordinates(900, 300).copy();
  // Orientation 6 asks for a quarter turn when shown. Cropping before the turn would have cut the
  // stored 900 x 300 to a 100-column strip, so the full 300 x 900 shows that the turn comes first.
  stored.set(VIPS_META_ORIENTATION, 6);
  const VImage upright = normalise_runner_half(stored);
  EXPECT_EQ(upright.width(), 300);
  EXPECT_EQ(upright.height(), 900);

  // Grey input comes back RGBA.
  const VImage grey = normalise_runner_half(solid(10, 30, {128}));
  // The single grey value is repeated in three colour bands, and an opaque alpha is added.
  EXPECT_EQ(grey.bands(), 4);
  EXPECT_EQ(pixel(grey, 5, 5), (std::vector<int>{128, 128, 128, 255}));
}

TEST(RunnerJoin, TopIsTheHalfTurnedAndTheSeamLiesAtTheMiddle) {
  VImage half = coordinates(40, 120);
  // A transparent corner stays transparent in both halves.
  half = imaging::to_rgba8(half).insert(solid(4, 4, {0, 0, 0, 0}), 0, 0);
  // A blend of zero and a negative one must both give the plain join, with no seam repair.
  for (double blend : {0.0, -3.0}) {
    const VImage design = runner_join(half, blend);
    ASSERT_EQ(design.width(), 40);
    ASSERT_EQ(design.height(), 240);
    // The top is the half turned by 180 degrees: the design's pixel 13, 57 is the half's 26, 62.
    // The bottom is the half as it stands, moved down by 120 rows.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {39, 0}, {13, 57}, {0, 119}, {39, 119}}) {
      EXPECT_EQ(pixel(design, x, y), pixel(half, 39 - x, 119 - y)) << x << "," << y;
      EXPECT_EQ(pixel(design, x, 120 + y), pixel(half, x, y)) << x << "," << y;
    }
    EXPECT_EQ(pixel(design, 39, 119)[3], 0);  // the half's corner, turned to the seam
  }
}

TEST(RunnerSeamRepair, PlanFollowsTheHalfHeight) {
  // The band is a percentage of the half height, rounded: 6 percent of 1008 is 60.48, so 60, and
  // of 2016 it is 120.96, so 121. It never falls below 12 rows here, and the 40 percent case stops
  // at 151, which is 15 percent. The strip is twice the band. For 40 rows the search ends at 15
  // instead of 20, so that a strip of 24 rows starting there still lies inside the half.
  struct Case {
    int h;
    double blend;
    SeamRepairPlan want;
  } cases[] = {
      {1008, 6, {60, 120, 30, 504, 12, 20}},   {2016, 6, {121, 242, 60, 1008, 24, 40}},
      {3840, 6, {230, 460, 115, 1920, 46, 76}}, {1008, 1, {12, 24, 6, 504, 2, 4}},
      {40, 6, {12, 24, 6, 15, 2, 4}},           {1008, 40, {151, 302, 75, 504, 30, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.h << " at " << c.blend);
    const SeamRepairPlan p = seam_repair_plan(c.h, c.blend);
    EXPECT_EQ(p.band, c.want.band);
    EXPECT_EQ(p.repair_h, c.want.repair_h);
    EXPECT_EQ(p.search_start, c.want.search_start);
    EXPECT_EQ(p.search_end, c.want.search_end);
    EXPECT_EQ(p.step, c.want.step);
    EXPECT_EQ(p.edge, c.want.edge);
  }
  // The feather: 0 at both ends, full from `edge` rows in, smoothstep between.
  EXPECT_EQ(seam_mask_value(0, 120, 20), 0);
  EXPECT_EQ(seam_mask_value(119, 120, 20), 0);
  EXPECT_EQ(seam_mask_value(10, 120, 20), 128);  // t = 0.5: 127.5 to the even neighbour
  EXPECT_EQ(seam_mask_value(20, 120, 20), 255);
  EXPECT_EQ(seam_mask_value(5, 120, 20), 40);  // t = 0.25: 39.84

  // Text that is no number, or is empty, falls back to 6, and blanks around a number are ignored.
  // A negative number is passed on as it is, and runner_join treats it as no repair.
  EXPECT_EQ(runner_blend_percent("abc"), 6);
  EXPECT_EQ(runner_blend_percent(""), 6);
  EXPECT_EQ(runner_blend_percent(" 3.5 "), 3.5);
  EXPECT_EQ(runner_blend_percent("-2"), -2);
}

TEST(RunnerSeamRepair, LaysTheQuietestStripAcrossTheSeamOnly) {
  // Noise everywhere but a flat grey band where a whole strip fits.
  const int w = 64, h = 1008;
  // The flat band covers rows 300 to 469. Searching from row 30 in steps of 12 reaches row 306,
  // from where a strip of 120 rows ends at 425, still inside the band.
  const VImage half = imaging::to_rgba8(testing::noise(w, h, 3).insert(solid(w, 170, {120, 120, 120}), 0, 300));
  const VImage plain = runner_join(half, 0);
  const VImage repaired = runner_join(half, 6);
  const SeamRepairPlan plan = seam_repair_plan(h, 6);
  ASSERT_EQ(repaired.width(), w);
  ASSERT_EQ(repaired.height(), 2 * h);
  // With a band of 60 the strip covers rows 948 to 1067. Rows 947 and 1068 lie just outside it,
  // and its own first and last rows have a mask of 0, so all of them must match the plain join.
  for (int y : {0, h - plan.band - 1, h - plan.band, h + plan.band - 1, h + plan.band, 2 * h - 1})
    for (int x : {0, 31, 63}) EXPECT_EQ(pixel(repaired, x, y), pixel(plain, x, y)) << x << "," << y;
  // Full mask at the seam: the flat strip itself.
  for (int x : {0, 31, 63}) {
    // The two rows at the seam are rows 59 and 60 of the strip, well past its feathered edge, so
    // nothing of the noise may show through.
    EXPECT_EQ(pixel(repaired, x, h - 1), (std::vector<int>{120, 120, 120, 255}));
    EXPECT_EQ(pixel(repaired, x, h), (std::vector<int>{120, 120, 120, 255}));
  }
}

TEST(RunnerText, FitBoxTurnAndCentredComposite) {
  // A square ink box grows until the narrow side of the design stops it at 276.
  EXPECT_EQ(runner_text_fit(336, 2016, 1, 1, true).width, 276);
  EXPECT_EQ(runner_text_fit(336, 2016, 1, 1, true).height, 276);
  // Two lines: 0.2 of the height bounds a tall ink box.
  const HalfSize two = runner_text_fit(336, 2016, 100, 1000, false);
  // The ratio is kept: 1000 rows shrink to 403, so 100 columns become 40.
  EXPECT_EQ(two.height, 403);
  EXPECT_EQ(two.width, 40);

  const VImage design = solid(336, 2016, {20, 40, 60, 255});
  {
    SCOPED_TRACE("a single inked pixel is enlarged to 276 x 276 at the centre");
    const VImage layer = solid(1008, 336, {0, 0, 0, 0}).insert(solid(1, 1, {250, 200, 10, 255}), 600, 100);
    const VImage out = composite_runner_text(design, layer, true);
    ASSERT_EQ(out.width(), 336);
    ASSERT_EQ(out.height(), 2016);
    // Centring 276 in 336 x 2016 starts the block at column 30 and row 870, and ends it at column
    // 305 and row 1145. The last three checks lie one pixel outside on the left, the right and the
    // top.
    EXPECT_EQ(pixel(out, 30, 870), (std::vector<int>{250, 200, 10, 255}));
    EXPECT_EQ(pixel(out, 305, 1145), (std::vector<int>{250, 200, 10, 255}));
    EXPECT_EQ(pixel(out, 29, 1000), (std::vector<int>{20, 40, 60, 255}));
    EXPECT_EQ(pixel(out, 306, 1000), (std::vector<int>{20, 40, 60, 255}));
    EXPECT_EQ(pixel(out, 168, 869), (std::vector<int>{20, 40, 60, 255}));
  }
  {
    SCOPED_TRACE("lettering read left to right runs from the bottom of the design up");
    // The word's start red, its end blue, on a 3:1 canvas.
    const VImage word = solid(600, 100, {255, 0, 0, 255}).insert(solid(300, 100, {0, 0, 255, 255}), 300, 0);
    const VImage layer = solid(1008, 336, {0, 0, 0, 0}).insert(word, 200, 100);
    const VImage out = composite_runner_text(design, layer, true);
    // Ink 600 x 100 turned to 100 x 600, fitted to 128 x 766 at (104, 625).
    EXPECT_EQ(pixel(out, 168, 1300), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(out, 168, 700), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(pixel(out, 103, 1000), (std::vector<int>{20, 40, 60, 255}));
    EXPECT_EQ(pixel(out, 104 + 127, 1300)[0], 255);
  }
  {
    SCOPED_TRACE("half-transparent ink blends over the design");
    const VImage layer = solid(1008, 336, {0, 0, 0, 0}).insert(solid(10, 10, {220, 220, 220, 128}), 500, 150);
    const VImage out = composite_runner_text(design, layer, true);
    const std::vector<int> mid = pixel(out, 168, 1008);
    // 220 * 128 + 20 * 127 is 30700, and divided by 255 that gives 120. The tolerance leaves room
    // for rounding in scaling and blending.
    EXPECT_NEAR(mid[0], (220 * 128 + 20 * 127) / 255, 2);
    EXPECT_EQ(mid[3], 255);
  }
}

TEST(RunnerText, LayerWithoutTransparencyOrWithoutInkIsRefused) {
  const VImage design = solid(336, 2016, {20, 40, 60, 255});
  // An alpha band that is opaque everywhere is treated like no alpha band at all. A fully
  // transparent layer passes that check but has no ink to measure, so it has a message of its own.
  struct Case {
    const char* name;
    VImage layer;
    const char* message;
  } cases[] = {
      {"opaque everywhere", solid(1008, 336, {250, 250, 250, 255}), "文字接口未返回真正透明的PNG图层，请重试"},
      {"no alpha band", solid(1008, 336, {250, 250, 250}), "文字接口未返回真正透明的PNG图层，请重试"},
      {"transparent everywhere", solid(1008, 336, {250, 250, 250, 0}), "文字图层为空，请重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      composite_runner_text(design, c.layer, true);
      ADD_FAILURE() << "composited";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrune::tools::table_runner
