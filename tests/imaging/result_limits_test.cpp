// A provider's result is decoded only within what a request can ask for, and
// damaged data in it is no picture; the user's own photos keep the wide limit
// and the lenient decoding they always had.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

#include <string>
#include <vector>

#include "core/error.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "imaging/image_bytes_format.h"
#include "imaging/result_image.h"
#include "imaging/transparent_png.h"
#include "records/generation_outcome.h"

namespace kestrune {
namespace {

using testing::GifFrame;
using vips::VImage;

// 5760 x 5760 is exactly four 4K budgets.
constexpr int SIDE = 5760;
static_assert(static_cast<long long>(SIDE) * SIDE == imaging::MAX_RESULT_PIXELS);

std::vector<GifFrame> frames(int count, int width, int height) {
  return std::vector<GifFrame>(static_cast<std::size_t>(count), GifFrame{width, height});
}

// Runs the save step on the bytes and returns the failure's code, or "" when
// the bytes were saved.
std::string save_failure(const std::string& bytes, const char* format) {
  try {
    resize_generated_image_bytes(bytes, "1024x1024", format);
    return "";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is(Kind::image_unidentified)) << e.message();
    return error_code(std::current_exception());
  }
}

// Headers read alone, held against each set of limits: the small GIF whose
// frame declares a canvas far beyond its screen, stills and animations just
// within and just past the bounds.
TEST(ResultLimits, DeclaredSizesAreHeldAgainstTheRequestsBound) {
  struct Case {
    const char* name;
    std::string bytes;
    imaging::DeclaredSize size;
    bool result_fits;
    bool user_fits;
  };
  const Case cases[] = {
      // Within the user's pixel bound, past the bytes of samples a photo may hold.
      {"one-pixel screen, frame of 13000 x 13000", testing::gif_declaring(1, 1, frames(1, 13000, 13000)),
       {13000, 13000, 1}, false, false},
      {"frame of four 4K budgets", testing::gif_declaring(SIDE, SIDE, frames(1, SIDE, SIDE)), {SIDE, SIDE, 1}, true,
       true},
      {"one column more", testing::gif_declaring(1, 1, frames(1, SIDE + 1, SIDE)), {SIDE + 1, SIDE, 1}, false, true},
      {"sixteen frames at the bound", testing::gif_declaring(SIDE, SIDE, frames(16, SIDE, SIDE)), {SIDE, SIDE, 16},
       true, true},
      {"seventeen frames at the bound", testing::gif_declaring(SIDE, SIDE, frames(17, SIDE, SIDE)), {SIDE, SIDE, 17},
       false, true},
      {"a hundred small frames", testing::gif_declaring(64, 64, frames(100, 64, 64)), {64, 64, 100}, true, true},
      {"png still at the bound", testing::png_claiming(SIDE, SIDE), {SIDE, SIDE, 1}, true, true},
      {"png still past it", testing::png_claiming(SIDE, SIDE + 1), {SIDE, SIDE + 1, 1}, false, true},
      {"png past the user limit", testing::png_claiming(20000, 20000), {20000, 20000, 1}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool result : {true, false}) {
      const imaging::DecodeLimits& limits = result ? imaging::PROVIDER_RESULT_LIMITS : imaging::USER_IMAGE_LIMITS;
      const bool fits = result ? c.result_fits : c.user_fits;
      try {
        // The headers stand at the start of files large enough to hold what they declare.
        const imaging::DeclaredSize size = imaging::check_declared_size(c.bytes, limits, std::uint64_t{1} << 30);
        EXPECT_TRUE(fits) << "accepted";
        EXPECT_EQ(size.width, c.size.width);
        EXPECT_EQ(size.height, c.size.height);
        EXPECT_EQ(size.frames, c.size.frames);
      } catch (const imaging::ImageTooLarge& e) {
        EXPECT_FALSE(fits) << e.message();
        EXPECT_NE(e.message().find(std::to_string(c.size.width) + "×" + std::to_string(c.size.height)),
                  std::string::npos)
            << e.message();
      }
    }
  }
}

// The user's photos: up to 100 megapixels of 8-bit samples are read, more
// bytes of samples are not, and a header whose file is far too small for
// what it declares is refused before any pixel is decoded.
TEST(ResultLimits, UserPhotosAreBoundByTheirSamplesAndByWhatTheirBytesCanHold) {
  // A PNG header of another depth and colour type, its IHDR's CRC mended.
  const auto claiming = [](int width, int height, char depth, char colour_type) {
    std::string png = testing::png_claiming(width, height);
    png[24] = depth, png[25] = colour_type;
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
    for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return png;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t file_size;  // of the file whose start `bytes` is; 0: the bytes alone
    bool fits;
  };
  const Case cases[] = {
      {"100 megapixels of 8-bit RGB in a file of 5 MB", claiming(10000, 10000, 8, 2), 5 << 20, true},
      {"100 megapixels of 8-bit RGBA in a file of 5 MB", claiming(10000, 10000, 8, 6), 5 << 20, true},
      {"the same header in a file of its own few bytes", claiming(10000, 10000, 8, 2), 0, false},
      {"a megapixel in a few bytes", testing::png_claiming(1000, 1000), 0, true},
      {"16-bit RGBA past the bytes of samples", claiming(13377, 13377, 16, 6), 1400000, false},
      {"16-bit RGB of 60 megapixels", claiming(10000, 6000, 16, 2), 5 << 20, true},
      {"a GIF of 65535 x 2730 in 34 bytes", testing::gif_declaring(65535, 2730, frames(1, 65535, 2730)), 0, false},
      {"the same GIF in a file that could hold it", testing::gif_declaring(12000, 2730, frames(1, 12000, 2730)), 1 << 20,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      imaging::check_declared_size(c.bytes, imaging::USER_IMAGE_LIMITS, c.file_size);
      EXPECT_TRUE(c.fits) << "accepted";
    } catch (const imaging::ImageTooLarge& e) {
      EXPECT_FALSE(c.fits) << e.message();
      EXPECT_NE(e.message().find("超出可处理的范围"), std::string::npos) << e.message();
    }
  }
}

// Hostile results never reach the decoder: every path that decodes a result
// refuses them from the header, and the save step fails with the code of a
// result that is no image, which keeps its journal.
TEST(ResultLimits, OversizedResultsAreRefusedBeforeDecoding) {
  const std::string huge_canvas = testing::gif_declaring(1, 1, frames(1, 13000, 13000));
  const std::string long_animation = testing::gif_declaring(SIDE, SIDE, frames(17, SIDE, SIDE));
  const std::string tall_png = testing::png_claiming(SIDE, SIDE + 1);
  for (const std::string* bytes : {&huge_canvas, &long_animation, &tall_png}) {
    SCOPED_TRACE(bytes->size());
    const long long leased = imaging::image_pixel_budget().in_use();
    EXPECT_THROW(imaging::decode_image_bytes(*bytes, imaging::PROVIDER_RESULT_LIMITS), imaging::ImageTooLarge);
    EXPECT_THROW(imaging::open_image_bytes(*bytes, imaging::PROVIDER_RESULT_LIMITS), imaging::ImageTooLarge);
    EXPECT_EQ(imaging::image_pixel_budget().in_use(), leased);
    for (const char* format : {"jpg", "png", "webp"}) EXPECT_EQ(save_failure(*bytes, format), "E-RESULT-NOT-IMAGE");
    // The format rules and the transparency guarantee read results too: they
    // give up on them without decoding.
    EXPECT_FALSE(image_bytes_has_transparency(*bytes));
    EXPECT_TRUE(ensure_transparent_png_bytes(*bytes) == *bytes);
  }
  // Saved as an animation, a GIF is only checked, and the bound holds there too.
  EXPECT_EQ(save_failure(long_animation, "gif"), "E-RESULT-NOT-IMAGE");
  EXPECT_EQ(save_failure(huge_canvas, "gif"), "E-RESULT-NOT-IMAGE");
  try {
    resize_generated_image_bytes(huge_canvas, "auto", "jpg");
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("13000×13000"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find("记录已保留"), std::string::npos) << e.message();
  }
}

// What a request can ask for still saves: a 4K result, and animations within
// the frame cap, as an animation or as their first frame.
TEST(ResultLimits, ResultsWithinTheBoundStillSave) {
  const std::string uhd = testing::jpeg_of(testing::textured(3840, 2160, 11), 90);
  const VImage saved = testing::load(resize_generated_image_bytes(uhd, "auto", "png"));
  EXPECT_EQ(saved.width(), 3840);
  EXPECT_EQ(saved.height(), 2160);

  std::vector<VImage> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(testing::solid(48, 32, {i * 16.0, 0, 255 - i * 16.0}));
  const std::string animation = testing::animated_gif(sixteen);
  EXPECT_EQ(imaging::check_declared_size(animation, imaging::PROVIDER_RESULT_LIMITS).frames, 16);
  EXPECT_TRUE(resize_generated_image_bytes(animation, "1024x1024", "gif") == animation);
  const VImage first = testing::load(resize_generated_image_bytes(animation, "auto", "png"));
  EXPECT_EQ(first.width(), 48);
  EXPECT_EQ(first.height(), 32);
  EXPECT_NEAR(testing::pixel(first, 4, 4)[2], 255, 2);
}

// A still above the bound whose size was asked is resized as it streams, in
// every output format; without a size it is refused as before, in words that
// say so and keep the result to be fetched again.
TEST(ResultLimits, ResultsAboveTheBoundAreResizedWhenASizeIsAsked) {
  auto flat = [](int width, int height) {
    return VImage::black(width, height, VImage::option()->set("bands", 3))
        .linear({0.0}, {200.0, 30.0, 40.0})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  };
  const struct {
    const char* name;
    std::string bytes;
    const char* size;
    const char* format;
    int width, height;
  } cases[] = {
      {"12000 x 8000 JPEG to PNG", testing::jpeg_of(flat(12000, 8000), 80), "1200x800", "png", 1200, 800},
      {"8000 x 6000 PNG to JPG", testing::png_of(flat(8000, 6000)), "800x600", "jpg", 800, 600},
      {"8000 x 6000 WebP to WEBP", testing::webp_of(flat(8000, 6000)), "1024x1024", "webp", 1024, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VImage saved = testing::load(resize_generated_image_bytes(c.bytes, c.size, c.format));
    EXPECT_EQ(saved.width(), c.width);
    EXPECT_EQ(saved.height(), c.height);
    EXPECT_NEAR(testing::pixel(saved, 10, 10)[0], 200, 6);
    try {
      resize_generated_image_bytes(c.bytes, "auto", c.format);
      ADD_FAILURE() << "saved at its size without a word";
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("过大"), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("记录已保留"), std::string::npos) << e.message();
    }
  }
}

// A load warning about damaged data fails a result; the user's own photo with
// the same damage still opens as it always did. Data cut short fails both.
TEST(ResultLimits, DamagedResultsAreNoPictures) {
  const std::string damaged_gif = testing::gif_declaring(4, 4, {{4, 4}, {4, 4, true}});
  EXPECT_EQ(imaging::decode_image_bytes(damaged_gif).image.width(), 4);
  EXPECT_THROW(imaging::decode_image_bytes(damaged_gif, imaging::PROVIDER_RESULT_LIMITS), imaging::ImageUnidentified);
  for (const char* format : {"jpg", "png", "webp"}) EXPECT_EQ(save_failure(damaged_gif, format), "E-RESULT-NOT-IMAGE");
  EXPECT_FALSE(image_bytes_has_transparency(damaged_gif));
  EXPECT_TRUE(ensure_transparent_png_bytes(damaged_gif) == damaged_gif);

  const VImage photo = testing::textured(200, 150, 12);
  const std::string jpeg = testing::jpeg_of(photo), png = testing::png_of(photo), webp = testing::webp_of(photo);
  for (const std::string& cut : {jpeg.substr(0, jpeg.size() * 2 / 3), png.substr(0, png.size() * 2 / 3),
                                 webp.substr(0, webp.size() * 2 / 3)}) {
    SCOPED_TRACE(static_cast<int>(imaging::sniff_image_format(cut)));
    EXPECT_EQ(save_failure(cut, "png"), "E-RESULT-NOT-IMAGE");
    EXPECT_THROW(imaging::decode_image_bytes(cut), imaging::ImageUnidentified);
  }
  // Whole ones save.
  for (const std::string* whole : {&jpeg, &png, &webp}) EXPECT_EQ(save_failure(*whole, "jpg"), "");
}

}  // namespace
}  // namespace kestrune
