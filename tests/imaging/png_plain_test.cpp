// The decoder of common PNGs against libvips' own decoding of the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "imaging/png_palette.h"
#include "imaging/png_plain.h"

namespace kestrune::imaging {
namespace {

using vips::VImage;

std::string png_with(const VImage& image, vips::VOption* options) { return testing::saved_as(image, ".png", options); }

// libvips' pixels of the same bytes, a colour key left out as the libvips
// path leaves it out.
VImage libvips_pixels(const std::string& png, int bands) {
  VImage image = testing::load(png);
  if (image.bands() > bands) image = image.extract_band(0, VImage::option()->set("n", bands));
  return image;
}

// Every filter type (on its own, and chosen row by row), every layout with 8
// bits, widths that end mid-pixel of a 16-byte register, a colour key: the
// pixels are libvips' own.
TEST(PlainPng, DecodesThePixelsLibvipsDecodes) {
  const struct {
    const char* name;
    VImage image;
  } pictures[] = {
      {"grey", testing::noise(37, 23, 1, true)},
      {"grey and alpha", testing::noise(37, 23, 2, true)},
      {"rgb", testing::photo(41, 29)},
      {"rgba", testing::noise(33, 19, 4)},
      {"one pixel", testing::solid(1, 1, {10, 200, 30})},
  };
  const VipsForeignPngFilter filters[] = {VIPS_FOREIGN_PNG_FILTER_NONE, VIPS_FOREIGN_PNG_FILTER_SUB,
                                          VIPS_FOREIGN_PNG_FILTER_UP,   VIPS_FOREIGN_PNG_FILTER_AVG,
                                          VIPS_FOREIGN_PNG_FILTER_PAETH, VIPS_FOREIGN_PNG_FILTER_ALL};
  for (const auto& picture : pictures) {
    std::vector<std::string> encodings;
    for (const VipsForeignPngFilter filter : filters)
      encodings.push_back(png_with(picture.image, VImage::option()->set("filter", filter)));
    encodings.push_back(encode_png(picture.image));  // the program's own row filters
    for (std::size_t i = 0; i < encodings.size(); ++i) {
      SCOPED_TRACE(std::string(picture.name) + ", encoding " + std::to_string(i));
      const std::optional<DecodedPicture> decoded = decode_plain_png(encodings[i]);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->format, ImageFormat::png);
      const VImage expected = libvips_pixels(encodings[i], picture.image.bands());
      ASSERT_EQ(decoded->image.bands(), expected.bands());
      ASSERT_EQ(decoded->image.width(), expected.width());
      ASSERT_EQ(decoded->image.height(), expected.height());
      EXPECT_EQ((decoded->image - expected).abs().max(), 0.0);
    }
  }
  testing::RawPng keyed{5, 3, 8, 2, std::string(45, '\x50'), {}, std::string("\x00\x50\x00\x50\x00\x50", 6)};
  const std::string keyed_png = testing::raw_png(keyed);
  const std::optional<DecodedPicture> decoded = decode_plain_png(keyed_png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->image.bands(), 3) << "a colour key is left out";
  EXPECT_EQ((decoded->image - libvips_pixels(keyed_png, 3)).abs().max(), 0.0);
}

// A JPEG output's decoding onto white gives flatten_on_white's bytes for
// alpha (none, every value between, full) in RGBA; other layouts come as
// the plain decoding gives them.
TEST(PlainPng, OnWhiteGivesTheFlattenedPixels) {
  const VImage alpha = testing::noise(67, 9, 1, true);
  // Every alpha value from 0 to 255, one a pixel.
  VImage every = VImage::black(256, 1).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  every = (every + VImage::xyz(256, 1)[0]).cast(VIPS_FORMAT_UCHAR);
  const VImage rgba = testing::noise(67, 9, 3).bandjoin(alpha).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const VImage ramp = testing::solid(256, 1, {200, 30, 90}).bandjoin(every).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const struct {
    const char* name;
    VImage image;
    int bands;  // after the decoding
  } pictures[] = {
      {"rgba", rgba, 3},
      {"every alpha", ramp, 3},
      {"rgb", testing::photo(41, 29), 3},
      {"grey and alpha", testing::noise(37, 23, 2, true), 2},
  };
  for (const auto& picture : pictures) {
    SCOPED_TRACE(picture.name);
    const std::string png = encode_png(picture.image);
    const std::optional<DecodedPicture> flat = decode_plain_png_on_white(png);
    const std::optional<DecodedPicture> plain = decode_plain_png(png);
    ASSERT_TRUE(flat && plain);
    ASSERT_EQ(flat->image.bands(), picture.bands);
    const VImage expected = picture.bands == 2 ? plain->image : flatten_on_white(plain->image);
    ASSERT_EQ(expected.bands(), flat->image.bands());
    EXPECT_EQ(flat->image.interpretation(), expected.interpretation());
    EXPECT_EQ((flat->image.cast(VIPS_FORMAT_INT) - expected.cast(VIPS_FORMAT_INT)).abs().max(), 0.0);
  }
}

// What this decoder leaves to libvips: other layouts, an orientation to apply,
// and data that does not hold together (which libvips then reports).
TEST(PlainPng, LeavesToLibvipsWhatItDoesNotDecode) {
  const VImage photo = testing::photo(40, 30);
  const std::string png = png_with(photo, VImage::option());
  std::string damaged = png;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  std::string with_exif = png.substr(0, 33);  // the signature and IHDR
  append_png_chunk(with_exif, "eXIf", std::string("MM\0*\0\0\0\x08\0\0", 10));
  with_exif += png.substr(33);
  testing::RawPng palette{4, 2, 8, 3, std::string(8, '\0'), std::string("\xff\x00\x00", 3), {}};
  const struct {
    const char* name;
    std::string bytes;
  } others[] = {
      {"jpeg", testing::jpeg_of(photo)},
      {"palette", testing::raw_png(palette)},
      {"16-bit", png_with(photo.cast(VIPS_FORMAT_USHORT).copy(VImage::option()->set("interpretation",
                                                                                      VIPS_INTERPRETATION_RGB16)),
                          VImage::option())},
      {"interlaced", png_with(photo, VImage::option()->set("interlace", true))},
      {"cut short", png.substr(0, png.size() / 2)},
      {"without its end", png.substr(0, png.size() - 12)},
      {"a damaged byte", damaged},
      {"eXIf", with_exif},
  };
  for (const auto& other : others) EXPECT_FALSE(decode_plain_png(other.bytes)) << other.name;
  EXPECT_TRUE(decode_plain_png(png));
  EXPECT_NO_THROW(testing::load(with_exif)) << "the chunk itself is well formed";
}

}  // namespace
}  // namespace kestrune::imaging
