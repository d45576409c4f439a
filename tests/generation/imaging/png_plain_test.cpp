// The decoder of common PNGs against libvips' own decoding of the same bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generation/imaging/image_bytes.h"
#include "generation/imaging/png_palette.h"
#include "generation/imaging/png_plain.h"
#include "images/image_fixtures.h"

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
