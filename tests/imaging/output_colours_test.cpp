#include "imaging/output_colours.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "images/fine_detail.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "imaging/result_image.h"
#include "support/test_support.h"

namespace kestrune::imaging {
namespace {

using vips::VImage;

// Every reader the outputs go through (the upload copy's flattened decode,
// a result or title photo decoded for a size, a result saved as PNG, JPEG or
// WebP, the circle task's whole decode) gives CMYK and 16-bit pictures as
// 8-bit sRGB, the red block red and opaque.
TEST(OutputColours, EveryReaderGivesCmykAndDeepPicturesAsSrgb) {
  ensure_image_library();
  testing::TempDir dir;
  const struct {
    const char* name;
    std::function<VImage(const testing::ColourSource&)> read;
  } readers[] = {
      {"upload copy decode",
       [&dir](const testing::ColourSource& s) {
         const auto file = dir / (std::string("source") + s.suffix);
         testing::write_file(file, s.bytes);
         return load_flattened_rgb(file).image;
       }},
      {"decode for a size",
       [](const testing::ColourSource& s) {
         return decode_image_resized(s.bytes, [](int w, int h) { return TargetSize{w, h}; }).image;
       }},
      {"whole decode", [](const testing::ColourSource& s) { return decode_image_bytes(s.bytes).image; }},
      {"result as PNG",
       [](const testing::ColourSource& s) { return testing::load(resize_generated_image_bytes(s.bytes, "", "png")); }},
      {"result as JPG",
       [](const testing::ColourSource& s) { return testing::load(resize_generated_image_bytes(s.bytes, "", "jpg")); }},
      {"result as WEBP, resized",
       [](const testing::ColourSource& s) {
         return testing::load(resize_generated_image_bytes(s.bytes, "64x48", "webp"));
       }},
  };
  for (const testing::ColourSource& source : testing::red_block_sources()) {
    for (const auto& reader : readers) {
      SCOPED_TRACE(std::string(source.name) + " through " + reader.name);
      const VImage image = reader.read(source);
      EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
      EXPECT_EQ(image.interpretation(), VIPS_INTERPRETATION_sRGB);
      EXPECT_TRUE(testing::reads_red(image)) << image.bands() << " bands";
    }
  }
}

// A profile names itself sRGB or not in its description, version 2 or 4.
TEST(OutputColours, TellsAnSrgbProfileByItsName) {
  ensure_image_library();
  auto profile_of = [](const char* name) {
    const VImage tagged = VImage::black(2, 2, VImage::option()->set("bands", 3))
                              .cast(VIPS_FORMAT_UCHAR)
                              .icc_transform(name, VImage::option()->set("input_profile", "srgb"));
    std::size_t length = 0;
    const void* data = tagged.get_blob(VIPS_META_ICC_NAME, &length);
    return std::string(static_cast<const char*>(data), length);
  };
  EXPECT_TRUE(icc_profile_is_srgb(profile_of("srgb")));
  EXPECT_FALSE(icc_profile_is_srgb(profile_of("p3")));
  EXPECT_FALSE(icc_profile_is_srgb(profile_of("cmyk")));
  EXPECT_FALSE(icc_profile_is_srgb(""));
  EXPECT_FALSE(icc_profile_is_srgb(std::string(200, '\xff')));
}

}  // namespace
}  // namespace kestrune::imaging
