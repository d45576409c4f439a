/*
 * Pins down how an opaque picture gets a see-through backdrop. The arithmetic is tested first
 * without pictures: grey distance to alpha, and side length to sample inset. The remaining tests
 * pass encoded bytes through ensure_transparent_png_bytes and decode the result to compare single
 * pixels. They cover the three outcomes: existing alpha is kept, an opaque backdrop is keyed out,
 * and undecodable bytes are returned as given.
 */
#include "imaging/transparent_png.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"

namespace kestrune {
namespace {

using vips::VImage;

TEST(TransparentKey, RampArithmetic) {
  struct Case {
    int v, alpha;
  };
  // The cases sit on both sides of the two ends of the ramp, 18 and 54, and at points between
  // where truncation shows: 27 gives 9 * 255 / 36 = 63.75, so 63, and 53 gives 247.9, so 247.
  const Case cases[] = {{0, 0},     {18, 0},    {19, 7},    {20, 14},   {27, 63},   {36, 127},
                        {45, 191},  {53, 247},  {54, 255},  {200, 255}, {255, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(transparent_key_alpha(c.v), c.alpha);
  }
  // The whole table against real division truncated.
  const auto table = transparent_key_table();
  for (int v = 0; v < 256; ++v) {
    const int expected = v <= 18 ? 0 : v >= 54 ? 255 : static_cast<int>((v - 18) * 255.0 / 36.0);
    EXPECT_EQ(table[static_cast<size_t>(v)], expected) << v;
  }
}

TEST(TransparentKey, SampleInsetIsOnePercentRoundedDown) {
  struct Case {
    int length, inset;
  };
  // 99 and 199 lie just below a step and must not round up; 4096 gives 40.96, so 40.
  const Case cases[] = {{1, 0}, {2, 0}, {99, 0}, {100, 1}, {199, 1}, {250, 2}, {4096, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(transparent_sample_inset(c.length), c.inset);
  }
}

VImage rgba_of(const std::string& png) {
  // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
  // returns a value.
  EXPECT_EQ(imaging::sniff_image_format(png), imaging::ImageFormat::png);
  EXPECT_EQ(testing::png_colour_type(png), 6) << "RGBA PNG";
  return testing::load(png);
}

TEST(EnsureTransparentPng, AlphaThatIsAlreadyThereIsKeptExactly) {
  // Nearly the whole picture is one opaque colour, which keying would clear. Pixel (0, 0) keeping
  // alpha 255 shows that existing transparency turns keying off.
  VImage picture = testing::solid(20, 10, {200, 10, 10, 255});
  picture = testing::with_pixel(picture, 3, 3, {1, 2, 3, 0});
  picture = testing::with_pixel(picture, 4, 3, {9, 9, 9, 128});
  const VImage out = rgba_of(ensure_transparent_png_bytes(testing::png_of(picture)));
  EXPECT_EQ(testing::pixel(out, 3, 3), (std::vector<int>{1, 2, 3, 0}));
  EXPECT_EQ(testing::pixel(out, 4, 3), (std::vector<int>{9, 9, 9, 128}));
  EXPECT_EQ(testing::pixel(out, 0, 0), (std::vector<int>{200, 10, 10, 255}));

  // A palette picture with a used transparent entry is treated the same way.
  std::string rows;
  // The explicit length is needed: the leading zero byte would otherwise end the string. Column 0
  // uses palette entry 0 and the rest entry 1.
  for (int y = 0; y < 4; ++y) rows += std::string("\x00\x01\x01\x01", 4);
  // The transparency data has one byte, so only entry 0 is clear; entry 1, blue, stays opaque.
  const std::string palette_png = testing::raw_png({.width = 4, .height = 4, .colour_type = 3, .rows = rows,
                                                     .palette = std::string("\x10\x20\x30\x00\x00\xFF", 6),
                                                     .transparency = std::string("\x00", 1)});
  const VImage from_palette = rgba_of(ensure_transparent_png_bytes(palette_png));
  EXPECT_EQ(testing::pixel(from_palette, 0, 0)[3], 0);
  EXPECT_EQ(testing::pixel(from_palette, 1, 0), (std::vector<int>{0, 0, 255, 255}));

  // Fully transparent stays fully transparent.
  const VImage clear = rgba_of(ensure_transparent_png_bytes(testing::png_of(testing::solid(5, 5, {7, 8, 9, 0}))));
  EXPECT_EQ(clear[3].max(), 0.0);
}

// On a white backdrop every patch gets the alpha of its grey distance; the
// colour channels stay as they were.
TEST(EnsureTransparentPng, AnOpaqueBackdropIsKeyedOutAlongTheRamp) {
  const std::vector<int> distances = {0, 10, 18, 19, 27, 36, 45, 53, 54, 100};
  VImage picture = testing::solid(200, 120, {255, 255, 255});
  for (size_t i = 0; i < distances.size(); ++i) {
    const double level = 255 - distances[i];
    // Patches are 12 wide at a step of 16, so the last spans x 164 to 175. All stay clear of the
    // sample points near the corners, which therefore see only white.
    picture.draw_rect({level, level, level}, 20 + static_cast<int>(i) * 16, 40, 12, 40,
                      VImage::option()->set("fill", true));
  }
  const VImage out = rgba_of(ensure_transparent_png_bytes(testing::png_of(picture)));
  for (size_t i = 0; i < distances.size(); ++i) {
    SCOPED_TRACE(distances[i]);
    // 26 is 6 pixels into the first patch, so the probe reads well inside it.
    const std::vector<int> got = testing::pixel(out, 26 + static_cast<int>(i) * 16, 60);
    EXPECT_EQ(got[3], transparent_key_alpha(distances[i]));
    EXPECT_EQ(got[0], 255 - distances[i]) << "colour unchanged";
  }
  EXPECT_EQ(testing::pixel(out, 0, 0), (std::vector<int>{255, 255, 255, 0}));
}

TEST(EnsureTransparentPng, OnlyTheFourInsetSamplesChooseTheBackdrop) {
  // Red everywhere except the four sample pixels, which are black: the backdrop
  // is black, so the red stays (luma distance 60) and only the samples go.
  struct Case {
    int size, near, far;
  };
  // At 250 the inset is 2, so the samples are at 2 and 250 - 1 - 2 = 247; at 99 it is 0 and they
  // are the corners themselves.
  const Case cases[] = {{99, 0, 98}, {250, 2, 247}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    VImage picture = testing::solid(c.size, c.size, {200, 0, 0});
    for (int x : {c.near, c.far})
      for (int y : {c.near, c.far}) picture = testing::with_pixel(picture, x, y, {0, 0, 0});
    const VImage out = rgba_of(ensure_transparent_png_bytes(testing::png_of(picture)));
    EXPECT_EQ(testing::pixel(out, c.near, c.far)[3], 0);
    EXPECT_EQ(testing::pixel(out, c.far, c.near)[3], 0);
    EXPECT_EQ(testing::pixel(out, c.size / 2, c.size / 2)[3], 255);
    // With an inset, the true corner is still red and must stay opaque, which proves that the
    // corner itself is not sampled.
    if (c.near > 0) {
      EXPECT_EQ(testing::pixel(out, 0, 0)[3], 255);
    }
  }
}

TEST(EnsureTransparentPng, OpaqueInputsOfOtherKinds) {
  // One pixel samples itself four times.
  const VImage dot = rgba_of(ensure_transparent_png_bytes(testing::png_of(testing::solid(1, 1, {40, 50, 60}))));
  EXPECT_EQ(testing::pixel(dot, 0, 0), (std::vector<int>{40, 50, 60, 0}));

  // An opaque JPEG on a flat backdrop comes back as an RGBA PNG with it keyed out.
  VImage product = testing::solid(120, 120, {240, 240, 240});
  // The rectangle's luma is about 42 against 240, far past the end of the ramp, so JPEG noise
  // cannot change either probe's result.
  product.draw_rect({20, 30, 160}, 40, 40, 40, 40, VImage::option()->set("fill", true));
  const VImage keyed = rgba_of(ensure_transparent_png_bytes(testing::jpeg_of(product, 95)));
  EXPECT_EQ(testing::pixel(keyed, 5, 5)[3], 0);
  EXPECT_EQ(testing::pixel(keyed, 60, 60)[3], 255);

  // A grey picture is opaque too.
  const VImage grey = rgba_of(ensure_transparent_png_bytes(testing::png_of(testing::solid(10, 10, {128}))));
  EXPECT_EQ(grey[3].max(), 0.0);
}

TEST(EnsureTransparentPng, BytesThatDoNotDecodeComeBackUnchanged) {
  const std::string jpeg = testing::jpeg_of(testing::photo(80, 60));
  for (const std::string& bytes : {std::string("plain text"), std::string(), jpeg.substr(0, jpeg.size() / 3)}) {
    // Comparing inside EXPECT_TRUE keeps binary bytes out of the failure message.
    EXPECT_TRUE(ensure_transparent_png_bytes(bytes) == bytes);
  }
}

}  // namespace
}  // namespace kestrune
