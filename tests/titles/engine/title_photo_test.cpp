/*
 * Checks compress_image_for_model and model_image_size, which turn a picture file into a JPEG
 * within a side cap and a byte limit. The tests build picture bytes with the shared helpers, write
 * them into a temporary directory through file(), compress that path and decode the result to look
 * at its size, pixels, metadata or length. The limit argument steers what is exercised: NO_LIMIT
 * leaves only the size rules at work, while the default or a tight limit brings in the search
 * through lower qualities and smaller sides. The last test covers inputs that end in an exception.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "support/test_support.h"
#include "titles/engine/title_writer.h"

namespace kestrune::titles {
namespace {

using testing::TempDir;
using vips::VImage;

// Any first encoding fits: the size rules alone decide.
constexpr std::size_t NO_LIMIT = std::size_t{1} << 30;

class ModelPhotoTest : public ::testing::Test {
 protected:
  TempDir dir;

  // Writes the bytes under the given name and returns the path. A second call with the same name
  // reuses the same path, which the loops below rely on: each case is compressed before the next
  // one is written.
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir.path() / name;
    testing::write_file(path, bytes);
    return path;
  }
};

// Left half one colour, right half another.
VImage halves(int width, int height, const std::vector<double>& left, const std::vector<double>& right) {
  // The right part takes width - width / 2, so an odd width still adds up: 301 gives 150 and 151.
  return testing::solid(width / 2, height, left).join(testing::solid(width - width / 2, height, right),
                                                      VIPS_DIRECTION_HORIZONTAL);
}

TEST_F(ModelPhotoTest, SizesFollowTheCapAndNeverGrow) {
  struct Case {
    std::string name;
    std::string bytes;
    int width, height;
  };
  // Sizes are cut to whole pixels, not rounded. For 2156x1000 the scale 1600/2156 is computed
  // first, and 2156 times it lands just below 1600, giving 1599; 1000 times it is 742.1, giving
  // 742. For 10000x3 the scale is 0.16 and 3 becomes 0.48, which is held at one row. The 2400x1600
  // picture with orientation 6 stands upright as 1600x2400, so its width becomes 1600 * 1600/2400
  // = 1066.
  const std::vector<Case> cases = {
      {"2000x1500 capped to 1600x1200", testing::jpeg_of(testing::photo(2000, 1500)), 1600, 1200},
      {"2156 wide: scale first, products cut", testing::png_of(testing::solid(2156, 1000, {90, 120, 30})), 1599, 742},
      {"10000x3 keeps one row", testing::png_of(testing::solid(10000, 3, {10, 20, 30})), 1600, 1},
      {"500x300 untouched", testing::jpeg_of(testing::photo(500, 300)), 500, 300},
      {"1600 exactly untouched", testing::jpeg_of(testing::photo(1600, 900)), 1600, 900},
      {"orientation 6: the cap applies upright",
       testing::jpeg_with_orientation(testing::photo(2400, 1600), 6), 1066, 1600},
      {"TIFF by its content, not its name", testing::tiff_of(testing::photo(1800, 1200)), 1600, 1066},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is photo.jpg even for the PNG and TIFF bytes, so the format has to be found from
    // the content.
    const auto [jpeg, mime] = compress_image_for_model(file("photo.jpg", c.bytes), NO_LIMIT);
    EXPECT_EQ(mime, "image/jpeg");
    const VImage out = testing::load(jpeg);
    EXPECT_EQ(out.width(), c.width);
    EXPECT_EQ(out.height(), c.height);
    EXPECT_EQ(out.bands(), 3);
  }
}

TEST_F(ModelPhotoTest, PixelsComeUprightOpaqueAndFirstFrame) {
  const VImage red_blue = halves(300, 200, {230, 20, 20}, {20, 20, 230});
  struct Case {
    std::string name;
    std::string bytes;
    int width, height;
    // (x, y, expected colour) read back with a tolerance for JPEG.
    std::vector<std::pair<std::pair<int, int>, std::vector<int>>> probes;
  };
  // Fully transparent black except for an opaque square covering x 150 to 249 and y 100 to 199.
  // Point (5, 5) lies outside it and must show white instead of the hidden black; (200, 150) is in
  // its middle.
  VImage cut_out = testing::solid(400, 300, {0, 0, 0, 0});
  cut_out = cut_out.insert(testing::solid(100, 100, {10, 10, 10, 255}), 150, 100);
  // Alpha 128 of 255 lets 127/255 of the white ground through, and black adds nothing, hence the
  // expected grey of 127.
  VImage half_seen = testing::solid(200, 100, {0, 0, 0, 128});
  const std::vector<Case> cases = {
      // Orientation 6 turns the picture a quarter clockwise: the left half ends on top.
      {"orientation 6", testing::jpeg_with_orientation(red_blue, 6), 200, 300,
       {{{100, 20}, {230, 20, 20}}, {{100, 280}, {20, 20, 230}}}},
      {"orientation 8", testing::jpeg_with_orientation(red_blue, 8), 200, 300,
       {{{100, 20}, {20, 20, 230}}, {{100, 280}, {230, 20, 20}}}},
      {"PNG cut-out on white", testing::png_of(cut_out), 400, 300,
       {{{5, 5}, {255, 255, 255}}, {{200, 150}, {10, 10, 10}}}},
      {"half transparent black on white", testing::png_of(half_seen), 200, 100, {{{100, 50}, {127, 127, 127}}}},
      {"two-frame GIF: the first", testing::animated_gif({testing::solid(120, 80, {230, 20, 20}),
                                                          testing::solid(120, 80, {20, 20, 230})}),
       120, 80, {{{60, 40}, {230, 20, 20}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [jpeg, mime] = compress_image_for_model(file("photo.bin", c.bytes));
    const VImage out = testing::load(jpeg);
    // The size is asserted before the probes, because their coordinates only make sense, and stay
    // inside the picture, at the expected size.
    ASSERT_EQ(out.width(), c.width);
    ASSERT_EQ(out.height(), c.height);
    for (const auto& [at, colour] : c.probes) {
      const std::vector<int> seen = testing::pixel(out, at.first, at.second);
      ASSERT_GE(seen.size(), 3u);
      // Only the first three bands are compared. The probes sit well away from colour edges, where
      // JPEG would smear one half into the other beyond the tolerance of 12.
      for (int band = 0; band < 3; ++band) EXPECT_NEAR(seen[band], colour[band], 12) << "band " << band;
    }
  }
}

TEST_F(ModelPhotoTest, OutputIsAProgressiveJpegWithoutMetadata) {
  const auto [jpeg, mime] =
      compress_image_for_model(file("camera.jpg", testing::jpeg_with_metadata(testing::photo(2400, 1600))));
  EXPECT_FALSE(testing::jpeg_is_baseline(jpeg)) << "progressive scans";
  EXPECT_EQ(testing::jpeg_components(jpeg), 3);
  EXPECT_TRUE(testing::metadata_fields(testing::load(jpeg)).empty()) << "no EXIF, GPS, XMP, IPTC or profile";
  // Searches the raw bytes as well, so a leftover block that the decoder does not report as a
  // field would still be noticed.
  EXPECT_EQ(jpeg.find("Exif"), std::string::npos);
}

TEST_F(ModelPhotoTest, TheFirstEncodingWithinTheLimitWins) {
  // Over the cap, as a camera's photo is; a quarter of a 4000x3000 one's
  // pixels holds the same ratio and the same capped size.
  const fs::path photo = file("photo.jpg", testing::jpeg_of(testing::textured(2000, 1500, 7)));
  // The top quality at the capped size, as any limit above it takes it.
  const std::string top = compress_image_for_model(photo, NO_LIMIT).first;
  // The first result's own length serves as the limit, so the comparison is tested at its exact
  // edge without a hard-coded byte count that would depend on the encoder.
  EXPECT_EQ(compress_image_for_model(photo, top.size()).first, top) << "exactly the limit is accepted";
  const std::string lower = compress_image_for_model(photo, top.size() - 1).first;
  EXPECT_LT(lower.size(), top.size()) << "one byte more is not";
  const VImage lower_picture = testing::load(lower);
  // Width 1600 shows the order of the search: quality drops before the side does. If the side
  // shrank first, this would be a smaller step of the ladder.
  EXPECT_EQ(lower_picture.width(), 1600) << "a lower quality at the same side comes first";

  // The default limit: a busy photo still comes out within it, at a size of the ladder.
  const std::string fitted = compress_image_for_model(photo).first;
  EXPECT_LE(fitted.size(), MODEL_IMAGE_MAX_BYTES);
  const VImage picture = testing::load(fitted);
  bool on_ladder = false;
  // The source is 2000x1500, so the capped picture is 1600x1200 and each step is worked out from
  // that. Which step wins depends on the encoder, so any of them is accepted.
  for (const int side : MODEL_IMAGE_SIDES) {
    const auto [w, h] = model_image_size(1600, 1200, side);
    on_ladder = on_ladder || (picture.width() == w && picture.height() == h);
  }
  EXPECT_TRUE(on_ladder) << picture.width() << "x" << picture.height();
}

TEST_F(ModelPhotoTest, SmallerSidesComeFromTheCappedPicture) {
  // Stated sizes of the ladder for a 4000x3000 (or any 4:3) photo.
  const std::vector<std::pair<int, int>> expected = {{1600, 1200}, {1400, 1050}, {1200, 900}, {1000, 750},
                                                      {800, 600},   {640, 480},   {512, 384}};
  // The expected list is indexed by the ladder's position, so it must hold a size for each side in
  // the same order; a change to MODEL_IMAGE_SIDES needs the same change here. Example: 4000x3000
  // is capped to 1600x1200, and side 1400 then scales by 0.875 to 1400x1050.
  for (std::size_t i = 0; i < MODEL_IMAGE_SIDES.size(); ++i) {
    const auto capped = model_image_size(4000, 3000, MODEL_IMAGE_MAX_SIDE);
    EXPECT_EQ(model_image_size(capped.first, capped.second, MODEL_IMAGE_SIDES[i]), expected[i]);
  }
  // Noise that only a small side holds within a tight limit.
  const fs::path noisy = file("noise.png", testing::png_of(testing::noise(2000, 1500, 3)));
  const std::string jpeg = compress_image_for_model(noisy, 60000).first;
  EXPECT_LE(jpeg.size(), 60000u);
  const VImage out = testing::load(jpeg);
  // Being narrower than 1600 proves that lowering the quality alone was not enough and the search
  // moved on to a smaller side.
  EXPECT_LT(out.width(), 1600);
  EXPECT_NE(std::find(expected.begin(), expected.end(), std::make_pair(out.width(), out.height())), expected.end())
      << out.width() << "x" << out.height();
}

TEST_F(ModelPhotoTest, FailuresSendNothingAndSayWhy) {
  const std::string whole = testing::jpeg_of(testing::photo(800, 600));
  struct Case {
    std::string name;
    fs::path path;
    std::size_t limit;
    std::string message;  // empty: the image layer's own failure
  };
  const std::vector<Case> cases = {
      // Every step of the ladder is tried on it; at 640x480 the steps above
      // keep its size, as a picture never grows.
      {"noise that never fits", file("noise.png", testing::png_of(testing::noise(640, 480, 3, true))), 2000,
       "图片压缩到 100K 以内后清晰度仍不符合要求。"},
      {"truncated JPEG", file("cut.jpg", whole.substr(0, whole.size() / 2)), MODEL_IMAGE_MAX_BYTES, ""},
      {"not a picture", file("notes.jpg", "just some text, not a photo"), MODEL_IMAGE_MAX_BYTES, ""},
      {"missing file", dir.path() / "gone.jpg", MODEL_IMAGE_MAX_BYTES, "无法打开图片文件。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      compress_image_for_model(c.path, c.limit);
      // ADD_FAILURE records the failure without throwing under the default settings, so the
      // handlers below do not see it.
      ADD_FAILURE() << "no failure";
    } catch (const imaging::ImageUnidentified& e) {
      // Landing here is right only for the cases with an empty message; a case that states its
      // sentence must arrive as an Error with exactly that text.
      EXPECT_TRUE(c.message.empty()) << e.what();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrune::titles
