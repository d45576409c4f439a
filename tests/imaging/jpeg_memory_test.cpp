/*
 * Holds the in-memory JPEG decoder, encoder and header check to what libvips gives for the same
 * input. Reference pixels come from loading the same bytes with libvips and reference bytes from
 * its saver with fixed options, and both comparisons are exact, so one differing level or byte
 * fails a case. Pictures and bytes the in-memory code does not take must come back as an empty
 * optional, which leaves them to libvips. The last test runs a whole upload copy against the same
 * kind of reference. Each test calls ensure_image_library before it makes its first image.
 */
#include "imaging/jpeg_memory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "imaging/upload_copy.h"
#include "support/test_support.h"

namespace kestrune::imaging {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

// The bytes libvips' saver writes for what encode_jpeg_bytes asks of it.
std::string libvips_jpeg(const VImage& image, int quality, bool optimise) {
  // The result is compared byte for byte, so these options have to stay in step with what the
  // encoder writes: a change of subsampling, scan type or metadata on one side alone breaks the
  // equality.
  return testing::saved_as(image, ".jpg",
                           VImage::option()
                               ->set("Q", quality)
                               ->set("optimize_coding", optimise)
                               ->set("interlace", false)
                               ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                               ->set("strip", true));
}

// A JPEG without the EXIF block libvips' saver adds unless told to strip.
std::string stripped_jpeg(const VImage& image, vips::VOption* options) {
  return testing::saved_as(image, ".jpg", options->set("strip", true));
}

// What load_flattened_rgb answers for the orientation of a JPEG whose EXIF
// names none or does not turn: the picture stays as stored.
const std::function<bool()> kUpright = [] { return true; };

// Equal pictures have a mean squared error of zero and so an infinite PSNR; one sample off by one
// level already makes it finite. The sizes and bands are compared first, so psnr is not reached
// for pictures of different shape.
bool same_pixels(const VImage& a, const VImage& b) {
  return a.width() == b.width() && a.height() == b.height() && a.bands() == b.bands() &&
         std::isinf(testing::psnr(a, b));
}

TEST(JpegMemory, DecodesEveryRgbJpegToThePixelsOfLibvipsLoader) {
  ensure_image_library();
  const VImage photo = testing::textured(333, 211, 4);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"4:2:0 at quality 90", stripped_jpeg(photo, VImage::option()->set("Q", 90))},
      {"4:4:4", stripped_jpeg(photo, VImage::option()->set("Q", 95)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF))},
      {"progressive", stripped_jpeg(photo, VImage::option()->set("Q", 80)->set("interlace", true))},
      {"optimised tables", stripped_jpeg(photo, VImage::option()->set("optimize_coding", true))},
      {"one pixel", stripped_jpeg(testing::textured(1, 1, 2), VImage::option()->set("Q", 75))},
      {"odd sides", stripped_jpeg(testing::textured(17, 9, 3), VImage::option()->set("Q", 60))},
      {"noise", stripped_jpeg(testing::noise(257, 130, 3), VImage::option()->set("Q", 88))},
      {"EXIF that does not turn", testing::jpeg_with_metadata(photo)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh lease for each row, so the pixel count checked below belongs to this decode alone.
    PixelLease lease;
    const std::optional<VImage> decoded =
        decode_jpeg_in_memory(c.bytes, USER_IMAGE_LIMITS.max_pixels, lease, kUpright);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->interpretation(), VIPS_INTERPRETATION_sRGB);
    // A decode that succeeds leaves its whole area on the lease: 333 x 211 gives 70263 pixels. The
    // cast widens the width before the multiplication.
    EXPECT_EQ(lease.pixels(), static_cast<long long>(decoded->width()) * decoded->height());
    EXPECT_TRUE(same_pixels(*decoded, testing::load(c.bytes)));
  }
}

TEST(JpegMemory, LeavesToLibvipsWhatItsLoaderTreatsOtherwise) {
  ensure_image_library();
  const VImage photo = testing::textured(120, 90, 5);
  // The truncated rows and the pixel limit row all start from this one JPEG, so each is refused
  // for its cut or its limit and not for its format.
  const std::string plain = stripped_jpeg(photo, VImage::option()->set("Q", 90));
  const long long any = USER_IMAGE_LIMITS.max_pixels;
  const struct {
    const char* what;
    std::string bytes;
    // The limit row allows 120 * 90 - 1 = 10799 pixels for a picture of 10800, the smallest excess
    // there is.
    long long max_pixels;
    // Both what the callback answers and, in the last check of the loop, whether it is expected to
    // be called at all.
    bool upright;
  } cases[] = {
      {"grey", stripped_jpeg(photo.colourspace(VIPS_INTERPRETATION_B_W), VImage::option()), any, true},
      {"CMYK", testing::cmyk_jpeg(testing::solid(50, 40, {0, 0, 0, 0})), any, true},
      {"EXIF that turns", testing::jpeg_with_orientation(photo, 6), any, false},
      {"cut short", plain.substr(0, plain.size() / 2), any, true},
      {"header only", plain.substr(0, 40), any, true},
      {"more pixels than allowed", plain, 120 * 90 - 1, true},
      {"PNG", testing::png_of(photo), any, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PixelLease lease;
    // Counts the calls of the callback: the row with a turning EXIF must ask exactly once, and the
    // others must be refused without asking.
    int asked = 0;
    const std::function<bool()> upright = [&] {
      ++asked;
      return c.upright;
    };
    EXPECT_FALSE(decode_jpeg_in_memory(c.bytes, c.max_pixels, lease, upright).has_value());
    // A refused decode must leave no pixels on the lease, including when the data breaks off
    // halfway through the picture.
    EXPECT_EQ(lease.pixels(), 0);
    // Only a JPEG with an EXIF block needs libvips' reading of it.
    EXPECT_EQ(asked, c.upright ? 0 : 1);
  }
}

TEST(JpegMemory, EncodesThePicturesInMemoryToTheBytesOfLibvipsSaver) {
  ensure_image_library();
  // The optimised tables are counted by the program, not by libjpeg: pictures
  // whose blocks hold nothing but zeros (flat), hardly any zero (noise), long
  // runs of zeros and sides that leave partial blocks, all coded alike.
  const struct {
    const char* what;
    VImage picture;
  } cases[] = {
      {"one pixel", testing::textured(1, 1, 1)},
      {"7x5", testing::textured(7, 5, 7)},
      {"333x211", testing::textured(333, 211, 333)},
      {"640x480", testing::textured(640, 480, 640)},
      {"flat", testing::solid(48, 32, {200, 120, 40})},
      {"noise", testing::noise(257, 131, 3)},
      {"a thin strip of noise", testing::noise(1023, 3, 3)},
      {"16x16 halves", testing::solid(16, 8, {0, 0, 0}).join(testing::solid(16, 8, {255, 255, 255}),
                                                             VIPS_DIRECTION_VERTICAL)},
  };
  for (const auto& c : cases) {
    // The encoder takes computed 8-bit sRGB only. The cast settles the sample format, the copy
    // relabels the interpretation without converting any sample, and copy_memory comes last so
    // that the finished picture lies in memory.
    const VImage picture = c.picture.cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation",
                                                                                         VIPS_INTERPRETATION_sRGB))
                               .copy_memory();
    const int width = picture.width(), height = picture.height();
    for (int quality : {35, 58, 88, 95, 100}) {
      // Both table modes run at each quality, since optimised tables depend on the symbols counted
      // in the picture while the others are fixed.
      for (bool optimise : {true, false}) {
        SCOPED_TRACE(fmt::format("{} ({}x{}) quality {}{}", c.what, width, height, quality, optimise ? " optimised" : ""));
        const std::optional<EncodedBytes> bytes = encode_jpeg_from_memory(picture, quality, optimise);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(bytes->view(), libvips_jpeg(picture, quality, optimise));
      }
    }
  }
}

TEST(JpegMemory, EncodesNothingButThreeBand8BitRgbInMemory) {
  ensure_image_library();
  // Each row changes this three-band 8-bit picture in one respect. All but the flipped one end in
  // copy_memory, so they are refused for their bands, format or colour space and not for being
  // uncomputed.
  const VImage photo = testing::textured(64, 48, 1);
  const struct {
    const char* what;
    VImage picture;
  } cases[] = {
      {"not yet computed", photo.flip(VIPS_DIRECTION_HORIZONTAL)},
      {"grey", photo.colourspace(VIPS_INTERPRETATION_B_W).copy_memory()},
      {"with alpha", photo.bandjoin_const({255.0}).copy_memory()},
      {"16-bit", photo.cast(VIPS_FORMAT_USHORT).copy_memory()},
      {"another colour space", photo.colourspace(VIPS_INTERPRETATION_LAB).cast(VIPS_FORMAT_UCHAR).copy_memory()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(encode_jpeg_from_memory(c.picture, 80, true).has_value());
  }
  // Through encode_jpeg_bytes every one of them is still written by libvips.
  EXPECT_EQ(encode_jpeg_bytes(cases[0].picture, 80).view(), libvips_jpeg(cases[0].picture, 80, true));
}

TEST(JpegMemory, HeaderCheckTellsTheSizeOrLeavesTheJudgementToLibvips) {
  ensure_image_library();
  const std::string jpeg = testing::jpeg_of(testing::textured(40, 30, 6), 80);
  EXPECT_EQ(jpeg_header_is(jpeg, 40, 30), std::optional<bool>(true));
  // Swapped sides are a definite no, so width and height are not interchangeable.
  EXPECT_EQ(jpeg_header_is(jpeg, 30, 40), std::optional<bool>(false));
  // The PNG has the very size asked for, yet the answer is false and not empty: data of another
  // format is settled without libvips.
  EXPECT_EQ(jpeg_header_is(testing::png_of(testing::textured(40, 30, 6)), 40, 30), std::optional<bool>(false));
  // Thirty bytes end before the size can be read, so there is no answer; encoded_picture_matches
  // then has to turn that into a plain false.
  EXPECT_FALSE(jpeg_header_is(jpeg.substr(0, 30), 40, 30).has_value());
  EXPECT_FALSE(encoded_picture_matches(jpeg.substr(0, 30), ImageFormat::jpeg, 40, 30));
}

// The upload copy of a small JPEG, which now never meets libvips' codecs,
// holds the bytes that libvips' loader and saver made of it.
TEST(JpegMemory, AnUploadCopyOfASmallJpegKeepsTheBytesOfTheLibvipsCodecs) {
  ensure_image_library();
  testing::TempDir dir;
  const VImage photo = testing::textured(512, 384, 9);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"stripped", stripped_jpeg(photo, VImage::option()->set("Q", 92))},
      {"with the saver's EXIF", testing::jpeg_of(photo, 92)},
      {"turned by its EXIF", testing::jpeg_with_orientation(photo, 6)},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The increment happens here, before index is passed on below, so the first row is photo1.jpg
    // with index 1.
    const fs::path source = dir.path() / fmt::format("photo{}.jpg", ++index);
    testing::write_file(source, c.bytes);
    UploadCopyStats stats;
    const fs::path copy = compress_image_to_jpg_within(source, dir.path(), index, 200 * 1024, &stats);
    ASSERT_NE(copy, source);
    // The first quality of the ladder must already fit the 204800 bytes allowed; the expected
    // bytes below are made at that quality alone.
    EXPECT_EQ(stats.quality, UPLOAD_QUALITY_LADDER.front());
    // The reference is turned upright before saving. Orientation 6 is a quarter turn, which swaps
    // the sides, so a copy that ignored it would differ.
    EXPECT_EQ(testing::read_file(copy),
              libvips_jpeg(testing::load(c.bytes).autorot().copy_memory(), UPLOAD_QUALITY_LADDER.front(), true));
  }
}

}  // namespace
}  // namespace kestrune::imaging
