// The JPEG of a video reference photo: the size and quality ladder toward the
// byte budget (watched through the encoder hook), the flattening on white,
// the turn by EXIF, and what the encoding carries.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "generation/video/reference_jpeg.h"
#include "images/image_fixtures.h"
#include "imaging/fit_box.h"
#include "imaging/image_bytes.h"
#include "support/test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Attempt {
  int width, height, quality;
  bool operator==(const Attempt&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints steps such as
// 2560x1920@88 instead of raw bytes.
void PrintTo(const Attempt& a, std::ostream* os) { *os << a.width << "x" << a.height << "@" << a.quality; }

// An encoder that writes down what it was given and answers with `size` bytes.
struct Recorder {
  // Steps in call order; the tests compare the whole sequence, so a repeated or skipped encoding
  // fails too.
  std::vector<Attempt> attempts;
  std::size_t size;
  // The returned function holds a pointer to this recorder, which must therefore stay alive and in
  // place until the encoding call returns.
  ReferenceJpegEncoder hook() {
    return [this](const vips::VImage& picture, int quality) {
      attempts.push_back({picture.width(), picture.height(), quality});
      // The answer is not a JPEG. Only its length matters, since the ladder compares that with the
      // budget.
      return std::string(size, 'j');
    };
  }
};

class ReferenceJpeg : public ::testing::Test {
 protected:
  TempDir dir;
  // Returns the path so that a test can write a file and pass it on in one expression.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path p = dir / name;
    testing::write_file(p, bytes);
    return p;
  }
};

TEST(ReferenceJpegFit, ShrinkToFitKeepsTheCloserRatioAndNeverEnlarges) {
  struct Case {
    int w, h, box;
    PixelSize want;
  };
  // The scaled side goes to the whole number that keeps the ratio closer: 2600x10 in 2560 gives a
  // height of 9.85, so 10, and 3000x1000 gives 853.3, so 853. A side never falls to zero: 10000x1
  // would give 0.26 and stays at 1.
  const Case cases[] = {
      {4000, 3000, 2560, {2560, 1920}}, {2000, 3000, 2048, {1365, 2048}}, {1000, 800, 2048, {1000, 800}},
      {2600, 10, 2560, {2560, 10}},     {10000, 1, 2560, {2560, 1}},      {3000, 1000, 2560, {2560, 853}},
      {2560, 2560, 2560, {2560, 2560}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(imaging::shrink_to_fit(c.w, c.h, c.box, c.box), c.want) << c.w << "x" << c.h << " in " << c.box;
}

TEST_F(ReferenceJpeg, ALargePhotoThatNeverFitsWalksTheQualitiesThenTheShrinks) {
  const fs::path photo = write("noise.jpg", testing::jpeg_of(testing::noise(4000, 3000, 3), 80));
  // Each answer is one byte over the budget of 1000, so no step can end the ladder early.
  Recorder recorder{{}, 1001};
  const std::string out = sd7_jpeg_bytes(photo, 2560, 88, 1000, recorder.hook());
  // Quality falls by 6 down to 70 at full size, then the sides shrink at that quality. Each shrink
  // takes 0.82 of the previous size and floors it: 2560 x 1920 gives 2099.2 x 1574.4, so 2099 x
  // 1574, and that gives 1721 x 1290. Scaling from the first size each time would drift from these
  // numbers.
  const std::vector<Attempt> want = {{2560, 1920, 88}, {2560, 1920, 82}, {2560, 1920, 76}, {2560, 1920, 70},
                                     {2099, 1574, 70}, {1721, 1290, 70}, {1411, 1057, 70}, {1157, 866, 70}};
  EXPECT_EQ(recorder.attempts, want);
  EXPECT_EQ(out.size(), 1001u) << "the last encoding comes back whatever its size";
}

TEST_F(ReferenceJpeg, TheLadderStopsAtTheFirstFitAndNeverShrinksASmallPhoto) {
  const fs::path photo = write("small.png", testing::png_of(testing::photo(1200, 900)));
  struct Case {
    int quality;
    std::size_t answer;
    std::vector<int> qualities;
  };
  // The budget is 1000, so an answer of 10 fits and 2000 never does. Quality keeps dropping while
  // it is above 70: from 90 the fourth step reaches 72, so one more goes to 66.
  const Case cases[] = {
      {88, 10, {88}},                        // fits at once: one encoding
      {88, 2000, {88, 82, 76, 70}},          // 1280 px or less: no shrink, the quality-70 bytes come back
      {90, 2000, {90, 84, 78, 72, 66}},      // a higher start ends below 70
  };
  for (const Case& c : cases) {
    // A new recorder for each row keeps the attempts of one start quality out of the next.
    Recorder recorder{{}, c.answer};
    sd7_jpeg_bytes(photo, 2560, c.quality, 1000, recorder.hook());
    std::vector<int> qualities;
    for (const Attempt& a : recorder.attempts) {
      EXPECT_EQ(a.width, 1200);
      EXPECT_EQ(a.height, 900);
      qualities.push_back(a.quality);
    }
    EXPECT_EQ(qualities, c.qualities) << "start " << c.quality;
  }
}

TEST_F(ReferenceJpeg, TransparencyIsBlendedOnWhiteByItsAlpha) {
  // Left half: red at half alpha; right half: black, fully transparent.
  vips::VImage rgba = testing::solid(64, 32, {255, 0, 0, 128});
  // The canvas stays 64 x 32; the clear square covers it from x = 32 to the right edge.
  rgba = rgba.insert(testing::solid(32, 32, {0, 0, 0, 0}), 32, 0);
  const vips::VImage out = testing::load(sd7_jpeg_bytes(write("half.png", testing::png_of(rgba))));
  // Stops the test here on a wrong band count, because the lines below index three samples.
  ASSERT_EQ(out.bands(), 3);
  const std::vector<int> blended = testing::pixel(out, 8, 16);
  // Half-alpha red on white keeps red at 255, while green and blue become 255 x 127 / 255 = 127.
  // The tolerance of 6 leaves room for JPEG loss, and both sampled points lie well away from the
  // seam at x = 32.
  EXPECT_NEAR(blended[0], 255, 6);
  EXPECT_NEAR(blended[1], 127, 6);
  EXPECT_NEAR(blended[2], 127, 6);
  // The stored colour here is black, so merely dropping the alpha channel would give values near 0
  // instead of white.
  for (int v : testing::pixel(out, 56, 16)) EXPECT_GE(v, 249);
}

TEST_F(ReferenceJpeg, APaletteFlattensOnlyWhenItHasATransparentIndex) {
  testing::RawPng png{.width = 16, .height = 16, .bit_depth = 8, .colour_type = 3};
  // Every pixel uses palette index 0, so the first palette entry alone decides the colour.
  png.rows = std::string(16 * 16, '\0');
  // The length is given because the bytes contain zeros; without it the string would end at the
  // first one.
  png.palette = std::string("\x00\x00\xff\x00\xff\x00", 6);  // blue, green
  const vips::VImage plain = testing::load(sd7_jpeg_bytes(write("plain.png", testing::raw_png(png))));
  // The entry applies to index 0; in PNG, palette indexes beyond the end of this list stay opaque.
  png.transparency = std::string("\x00", 1);  // blue fully transparent
  const vips::VImage keyed = testing::load(sd7_jpeg_bytes(write("keyed.png", testing::raw_png(png))));
  const std::vector<int> blue = testing::pixel(plain, 8, 8);
  EXPECT_LE(blue[0], 10);
  EXPECT_GE(blue[2], 245);
  for (int v : testing::pixel(keyed, 8, 8)) EXPECT_GE(v, 249);
}

TEST_F(ReferenceJpeg, GreyComesOutInThreeBandsAndATurnSwapsTheSides) {
  const std::string grey = sd7_jpeg_bytes(write("grey.png", testing::png_of(testing::solid(40, 30, {90}))));
  EXPECT_EQ(testing::jpeg_components(grey), 3);

  // Orientation 6 asks for a quarter turn, so 300 x 200 must come out as 200 x 300 with the turn
  // already applied to the pixels.
  const fs::path turned = write("turned.jpg", testing::jpeg_with_orientation(testing::photo(300, 200), 6));
  const vips::VImage upright = testing::load(sd7_jpeg_bytes(turned));
  EXPECT_EQ(upright.width(), 200);
  EXPECT_EQ(upright.height(), 300);
}

TEST_F(ReferenceJpeg, TheEncodingIsProgressiveAndCarriesNoMetadata) {
  const std::string out = sd7_jpeg_bytes(write("camera.jpg", testing::jpeg_with_metadata(testing::photo(320, 240))));
  EXPECT_FALSE(testing::jpeg_is_baseline(out));
  EXPECT_TRUE(testing::metadata_fields(testing::load(out)).empty());
}

TEST_F(ReferenceJpeg, APictureDeclaringTooManyPixelsIsRefusedBeforeDecoding) {
  // The header claims 3.6 billion pixels, so the refusal has to rest on the declared size.
  const fs::path bomb = write("bomb.png", testing::png_claiming(60000, 60000));
  EXPECT_THROW(sd7_jpeg_bytes(bomb), imaging::ImageTooLarge);
  EXPECT_THROW(sd7_jpeg_bytes(dir / "missing.jpg"), Error);
  // The text starts with the bytes of a JPEG, so a matching start alone must not pass for a
  // picture. The missing file above is a different failure.
  EXPECT_THROW(sd7_jpeg_bytes(write("broken.jpg", "\xFF\xD8\xFF not a picture")), imaging::ImageUnidentified);
}

}  // namespace
}  // namespace kestrune
