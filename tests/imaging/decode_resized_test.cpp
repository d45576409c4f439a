// Decoding straight to a smaller size: the size rule sees the upright picture,
// every format gives its first frame at exactly the size asked, a decoder that
// reduces while decoding gives the same picture as a full decode, and only the
// result holds the pixel budget.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"

namespace kestrune::imaging {
namespace {

using vips::VImage;

// A rule that halves each side, recording the size it was shown.
struct HalfRule {
  // Both point at the caller's variables, so the recorded size gets out of a const call whichever
  // copy of the rule is run. They must stay valid until the decode returns.
  int* seen_width;
  int* seen_height;
  TargetSize operator()(int width, int height) const {
    *seen_width = width;
    *seen_height = height;
    // Whole-number division: a side of 240 gives 120, and a side of 1 would give 0.
    return {width / 2, height / 2};
  }
};

TEST(DecodeImageResized, EveryFormatGivesItsFirstFrameUprightAtTheSizeAsked) {
  // The sides differ, so a swapped width and height cannot pass unnoticed, and both are even, so
  // halving them is exact.
  const VImage rgb = testing::photo(240, 120);
  struct Case {
    const char* name;
    std::string bytes;
    // What the size rule must be shown, after the EXIF turn. Tag 6 turns the stored 240x120 into
    // 120x240, so the result is 60x120; tag 2 only mirrors and leaves the sides alone.
    int upright_width, upright_height, bands;
  } cases[] = {
      {"jpeg", testing::jpeg_of(rgb), 240, 120, 3},
      {"jpeg turned a quarter", testing::jpeg_with_orientation(rgb, 6), 120, 240, 3},
      {"jpeg mirrored", testing::jpeg_with_orientation(rgb, 2), 240, 120, 3},
      {"png", testing::png_of(rgb), 240, 120, 3},
      {"png with alpha", testing::png_of(testing::solid(240, 120, {9, 8, 7, 100})), 240, 120, 4},
      {"webp", testing::webp_of(rgb), 240, 120, 3},
      {"tiff", testing::tiff_of(rgb), 240, 120, 3},
      {"bmp", testing::bmp_of(rgb), 240, 120, 3},
      {"gif, first of two frames",
       testing::animated_gif({testing::solid(240, 120, {255, 0, 0}), testing::solid(240, 120, {0, 0, 255})}), 240, 120,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int seen_width = 0, seen_height = 0;
    const DecodedPicture picture = decode_image_resized(c.bytes, HalfRule{&seen_width, &seen_height});
    EXPECT_EQ(seen_width, c.upright_width);
    EXPECT_EQ(seen_height, c.upright_height);
    EXPECT_EQ(picture.image.width(), c.upright_width / 2);
    EXPECT_EQ(picture.image.height(), c.upright_height / 2);
    EXPECT_EQ(picture.image.bands(), c.bands);
    EXPECT_EQ(picture.image.format(), VIPS_FORMAT_UCHAR);
  }
  // The first frame of the animation: red.
  int w = 0, h = 0;
  // Both frames share size and band count, so the loop above cannot tell which one came back; only
  // a colour can. Halved, the picture is 20x10, which keeps (5, 5) inside it.
  const DecodedPicture gif = decode_image_resized(
      testing::animated_gif({testing::solid(40, 20, {255, 0, 0}), testing::solid(40, 20, {0, 0, 255})}),
      HalfRule{&w, &h});
  EXPECT_EQ(testing::pixel(gif.image, 5, 5), (std::vector<int>{255, 0, 0}));
}

TEST(DecodeImageResized, ReducingWhileDecodingGivesThePictureAFullDecodeWould) {
  // The fixed seed gives the same detail on every run, so the difference measured below does not
  // wander.
  const VImage large = testing::textured(3000, 2000, 7);
  struct Case {
    const char* name;
    std::string bytes;
    // Given in upright terms: tag 8 makes the stored 3000x2000 upright at 2000x3000, hence 97x145.
    // The JPEG targets shrink by about 20.7, 2.1 and 1.5.
    TargetSize target;
  } cases[] = {
      {"jpeg by eight", testing::jpeg_of(large, 95), {145, 97}},
      {"jpeg by two", testing::jpeg_of(large, 95), {1400, 933}},
      {"jpeg by none", testing::jpeg_of(large, 95), {2000, 1333}},
      {"jpeg turned", testing::jpeg_with_orientation(large, 8), {97, 145}},
      {"webp", testing::webp_of(large), {300, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule ignores the size it is shown, so the target alone decides the result.
    const DecodedPicture reduced = decode_image_resized(c.bytes, [&](int, int) { return c.target; });
    // Stops the case here on a wrong size, since a pixel comparison would then mean nothing.
    ASSERT_EQ(reduced.image.width(), c.target.width);
    ASSERT_EQ(reduced.image.height(), c.target.height);
    const DecodedPicture full = decode_image_bytes(c.bytes);
    const VImage reference = resize_exact(to_srgb8(full.image), c.target.width, c.target.height);
    // The mean over all pixels and bands, in 8-bit levels. Taking abs() first keeps errors of
    // opposite sign from cancelling: +5 and -5 average to 5, not 0.
    const double difference = (reduced.image.cast(VIPS_FORMAT_FLOAT) - reference.cast(VIPS_FORMAT_FLOAT)).abs().avg();
    EXPECT_LT(difference, 3.0);
  }
}

// The decoders' own reductions (JPEG's scaled transform, WebP's rescaler)
// fold fine detail into moiré: a resized decode is the full decode resized by
// the kernel, at every factor.
TEST(DecodeImageResized, ResizesTheFullDecode) {
  const VImage large = testing::textured(3000, 2000, 9);
  const struct {
    const char* name;
    std::string bytes;
    // Ratios are not all whole: 3000 to 700 is about 4.29, so a reduction by a whole factor alone
    // would not reach the size.
    TargetSize target;
  } cases[] = {
      {"jpeg by ten", testing::jpeg_of(large, 95), {300, 200}},
      {"jpeg by four", testing::jpeg_of(large, 95), {700, 466}},
      {"jpeg by two", testing::jpeg_of(large, 95), {1400, 933}},
      {"jpeg turned", testing::jpeg_with_orientation(large, 6), {200, 300}},
      {"webp", testing::webp_of(large), {700, 466}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedPicture reduced = decode_image_resized(c.bytes, [&](int, int) { return c.target; });
    ASSERT_EQ(reduced.image.width(), c.target.width);
    ASSERT_EQ(reduced.image.height(), c.target.height);
    const VImage reference = resize_exact(to_srgb8(decode_image_bytes(c.bytes).image), c.target.width, c.target.height);
    // Infinity means equal pixels. A single sample off by one level makes the ratio finite and
    // fails the case, unlike the average of 3.0 allowed above.
    EXPECT_EQ(testing::psnr(reduced.image, reference), INFINITY);
  }
}

TEST(DecodeImageResized, OnlyTheResultHoldsTheBudgetAndBadInputIsRefused) {
  // The budget is shared by the whole process, so the checks compare against this starting value
  // instead of zero.
  const long long before = image_pixel_budget().in_use();
  {
    const DecodedPicture picture = decode_image_resized(testing::jpeg_of(testing::photo(1000, 800)),
                                                        [](int, int) { return TargetSize{100, 80}; });
    // 100 x 80 = 8000 pixels for the result; the 800000 of the 1000x800 source must be given back
    // by the time the call returns.
    EXPECT_EQ(image_pixel_budget().in_use(), before + 8000);
  }
  // The picture went out of scope at the brace above, and its share must go with it.
  EXPECT_EQ(image_pixel_budget().in_use(), before);

  {
    // Sides under one pixel count as one.
    const DecodedPicture sliver = decode_image_resized(testing::png_of(testing::solid(50, 5, {1, 2, 3})),
                                                       [](int, int) { return TargetSize{0, -3}; });
    EXPECT_EQ(sliver.image.width(), 1);
    EXPECT_EQ(sliver.image.height(), 1);
  }

  auto any = [](int, int) { return TargetSize{10, 10}; };
  EXPECT_THROW(decode_image_resized("not a picture", any), ImageUnidentified);
  // A PNG's signature and IHDR chunk take 33 bytes, so this 60-byte prefix still identifies itself
  // and declares its size. The refusal has to come from the data that is cut off.
  EXPECT_THROW(decode_image_resized(testing::png_of(testing::solid(40, 40, {1, 2, 3})).substr(0, 60), any),
               ImageUnidentified);
  // The header claims 400 million pixels over one row of data. ImageTooLarge, not
  // ImageUnidentified, shows that the declared size is judged before the missing rows are noticed.
  EXPECT_THROW(decode_image_resized(testing::png_claiming(20000, 20000), any), ImageTooLarge);
  // A lease left behind by any of the throwing calls would show up here.
  EXPECT_EQ(image_pixel_budget().in_use(), before);
}

}  // namespace
}  // namespace kestrune::imaging
