// The parallel PNG encoder, read back by libvips' own PNG reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "tools/fileops/png_parallel.h"

namespace kestrune::tools {
namespace {

using vips::VImage;

// The chunk types of a PNG in order.
std::vector<std::string> chunk_types(const std::string& png) {
  std::vector<std::string> types;
  // Chunks start after the 8-byte signature. Each has a 4-byte big-endian length, a 4-byte type,
  // the data and a 4-byte checksum, hence the step of 12 + length: a 13-byte IHDR at 8 leads to
  // the next chunk at 33.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(png[at])) << 24) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
                               static_cast<unsigned char>(png[at + 3]);
    const std::string type = png.substr(at + 4, 4);
    // Neighbouring chunks of one type are listed once, so the result doesn't depend on how many
    // IDAT chunks the encoder writes.
    if (types.empty() || types.back() != type) types.push_back(type);
    at += 12 + length;
  }
  return types;
}

TEST(ParallelPng, ReadsBackPixelForPixel) {
  imaging::ensure_image_library();
  struct Case {
    int width, height, bands;
  };
  for (const Case c : {Case{1, 1, 4}, Case{37, 1000, 3}, Case{1000, 37, 1}, Case{257, 300, 2}, Case{2000, 700, 4},
                       Case{64, 2049, 4}}) {
    SCOPED_TRACE(fmt::format("{}x{}x{}", c.width, c.height, c.bands));
    // Noise where the picture is transparent or not, smooth areas, and edges.
    VImage image = testing::noise(c.width, c.height, c.bands);
    if (c.bands >= 2) {
      // Alpha follows the column number modulo 256: at width 257 it climbs from 0 to 255 and
      // returns to 0 in the last column. It replaces the last noise band, so the band count stays
      // the same.
      VImage alpha = VImage::xyz(c.width, c.height)[0] % 256;
      image = image.extract_band(0, VImage::option()->set("n", c.bands - 1)).bandjoin(alpha.cast(VIPS_FORMAT_UCHAR));
    }
    image = image.cast(VIPS_FORMAT_UCHAR).copy_memory();
    const std::string png = encode_png_in_parallel(image);
    EXPECT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    const VImage back = testing::load(png);
    ASSERT_EQ(back.width(), c.width);
    ASSERT_EQ(back.height(), c.height);
    ASSERT_EQ(back.bands(), c.bands);
    // A largest difference of 0 covers every band, so colour values under fully transparent pixels
    // must survive too.
    EXPECT_EQ((back.cast(VIPS_FORMAT_INT) - image.cast(VIPS_FORMAT_INT)).abs().max(), 0.0);
  }
}

TEST(ParallelPng, OtherSampleFormatsGoToTheLibraryEncoder) {
  imaging::ensure_image_library();
  // Samples run from 0 to 39000 in steps of 1000, which fits 16 bits but not 8, so any reduction
  // in depth would show in the comparison.
  const VImage deep = (VImage::xyz(40, 30)[0] * 1000)
                          .cast(VIPS_FORMAT_USHORT)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
  const VImage back = testing::load(encode_png_in_parallel(deep));
  EXPECT_EQ(back.format(), VIPS_FORMAT_USHORT);
  EXPECT_EQ((back.cast(VIPS_FORMAT_INT) - deep.cast(VIPS_FORMAT_INT)).abs().max(), 0.0);
}

}  // namespace
}  // namespace kestrune::tools
