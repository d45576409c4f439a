/*
 * Checks how a provider's result bytes become the saved file: a size text is resolved to pixels,
 * and the save step decodes, turns, resizes and re-encodes the bytes. The size texts are tested
 * alone, and the save tests then run whole pictures through one call. Output is judged by its own
 * bytes, sniffed for format and loaded again for size, bands and sample pixels, so a wrong
 * container shows even when the pixels are right. The remaining tests fix what happens at the
 * edges: GIFs pass through unchanged, bytes that are no picture raise an error, and encoder
 * failures hand the input back.
 */
#include "imaging/result_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "records/generation_outcome.h"

namespace kestrune {
namespace {

using vips::VImage;

TEST(ResolveOutputResizeSize, SizeTexts) {
  struct Case {
    const char* text;
    // Empty when the text names no size, which covers "auto" and blanks as well as malformed text:
    // a bad size is not an error.
    std::optional<PixelSize> expected;
  };
  // A ratio picks one of three fixed sizes by its orientation, not its exact proportions: 16:9 and
  // 4/3 both give 1536x1024, 9:16 gives 1024x1536, and 0:0 counts as square. Explicit sizes are
  // raised to at least 1 a side and, past the pixel bound, shrunk in proportion: 15360x8640 is
  // four times too many pixels, so both sides halve to 7680x4320. Full-width digits and spaces are
  // read, but a full-width colon is not.
  const Case cases[] = {
      {"auto", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"1024x1536", PixelSize{1024, 1536}},
      {"1024X1536", PixelSize{1024, 1536}},
      {"1024×1536", PixelSize{1024, 1536}},
      {"2048 x 2048", PixelSize{2048, 2048}},
      {" 2048\u3000x\u30002048 ", PixelSize{2048, 2048}},
      {"0x0", PixelSize{1, 1}},
      {"\uFF11\uFF10\uFF12\uFF14x\uFF11\uFF10\uFF12\uFF14", PixelSize{1024, 1024}},
      {"3:4", PixelSize{1024, 1536}},
      {"4/3", PixelSize{1536, 1024}},
      {"16:9", PixelSize{1536, 1024}},
      {"3:2", PixelSize{1536, 1024}},
      {"1:1", PixelSize{1024, 1024}},
      {"0:0", PixelSize{1024, 1024}},
      {" 9 : 16 ", PixelSize{1024, 1536}},
      {"3\uFF1A4", std::nullopt},
      {"square", std::nullopt},
      {"1024x", std::nullopt},
      {"1024x1536x2", std::nullopt},
      {"-5x10", std::nullopt},
      {"AUTO", std::nullopt},
      // Ratios of any length compare by value.
      {"100000000000000000000:99999999999999999999", PixelSize{1536, 1024}},
      // Explicit sizes beyond four 4K budgets are scaled down, proportions kept.
      {"3840x2160", PixelSize{3840, 2160}},
      {"7680x4320", PixelSize{7680, 4320}},
      {"15360x8640", PixelSize{7680, 4320}},
      {"100000x100000", PixelSize{5760, 5760}},
      {"99999999999999999999x1", PixelSize{static_cast<int>(MAX_RESULT_TARGET_PIXELS), 1}},
      {"1x40000000", PixelSize{1, static_cast<int>(MAX_RESULT_TARGET_PIXELS)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = resolve_output_resize_size(c.text);
    // Presence is compared first, so that reading c.expected below is valid whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->width, c.expected->width);
      EXPECT_EQ(got->height, c.expected->height);
      // Widened before multiplying, so that a wrongly unbounded size cannot overflow int and slip
      // under the limit.
      EXPECT_LE(static_cast<long long>(got->width) * got->height, MAX_RESULT_TARGET_PIXELS);
    }
  }
}

struct Decoded {
  std::string format;  // "jpeg", "png", "webp", "gif"
  VImage image;
};

// Takes the format from the bytes themselves, not from the name that was asked for; "other"
// matches no expected name and so fails the comparison.
Decoded decoded(const std::string& bytes) {
  const auto format = imaging::sniff_image_format(bytes);
  const char* name = format == imaging::ImageFormat::jpeg   ? "jpeg"
                     : format == imaging::ImageFormat::png  ? "png"
                     : format == imaging::ImageFormat::webp ? "webp"
                     : format == imaging::ImageFormat::gif  ? "gif"
                                                            : "other";
  return {name, testing::load(bytes)};
}

// Each result is re-encoded in the save format with the mode that format needs.
TEST(ResizeGeneratedImageBytes, SaveFormatsAndModes) {
  using testing::solid;
  struct Case {
    const char* name;
    // A function, so that the picture is built only when its case runs, under that case's trace.
    std::function<std::string()> make;
    const char* size;
    const char* format;
    const char* saved_as;
    int width, height, bands;
    std::vector<int> probe;  // x, y, expected values (each within 3)
  };
  // Blending onto white is checked by value: red at alpha 128 leaves green at 0 + 255 * 127 / 255
  // = 127. Grey input becomes three bands when "png" is asked for by name, but keeps its single
  // band in the last case, where the unknown "bmp" falls back to PNG.
  const std::vector<Case> cases = {
      {"rgba saved as jpg is flattened onto white", [] { return testing::png_of(solid(40, 40, {0, 0, 0, 0})); },
       "auto", "jpg", "jpeg", 40, 40, 3, {5, 5, 255, 255, 255}},
      {"half alpha saved as jpeg blends with white",
       [] { return testing::png_of(solid(40, 40, {255, 0, 0, 128})); }, "", "JPEG", "jpeg", 40, 40, 3,
       {5, 5, 255, 127, 127}},
      {"rgba saved as png keeps its alpha", [] { return testing::png_of(solid(40, 40, {10, 20, 30, 77})); }, "auto",
       "png", "png", 40, 40, 4, {5, 5, 10, 20, 30, 77}},
      {"grey with alpha saved as webp keeps its alpha",
       [] { return testing::png_of(solid(32, 32, {90, 0})); }, "auto", "webp", "webp", 32, 32, 4, {4, 4, 90, 90, 90, 0}},
      {"cmyk saved as webp becomes rgb", [] { return testing::cmyk_jpeg(solid(32, 32, {0, 0, 0, 0})); }, "auto",
       "webp", "webp", 32, 32, 3, {4, 4, 255, 255, 255}},
      {"grey saved as png becomes rgb", [] { return testing::png_of(solid(20, 10, {70})); }, "auto", "png", "png", 20,
       10, 3, {2, 2, 70, 70, 70}},
      {"16-bit rgb saved as png becomes 8-bit",
       [] {
         std::string rows;
         // One pixel is three big-endian 16-bit samples, full red then zeros. The explicit length
         // 6 keeps the zero bytes, which would otherwise end the string early.
         for (int i = 0; i < 4; ++i) rows += std::string("\xFF\xFF\x00\x00\x00\x00", 6);
         return testing::raw_png({.width = 4, .height = 1, .bit_depth = 16, .colour_type = 2, .rows = rows});
       },
       "auto", "png", "png", 4, 1, 3, {1, 0, 255, 0, 0}},
      {"palette transparency saved as jpg is white",
       [] {
         std::string rows;
         // The left half uses palette entry 0, black but fully transparent, and the right half
         // entry 1, blue and opaque because the transparency data stops after one entry. The probe
         // at x = 1 falls in the left half, so it must read white, not black.
         for (int y = 0; y < 16; ++y) rows += std::string(8, '\0') + std::string(8, '\1');
         return testing::raw_png({.width = 16, .height = 16, .colour_type = 3, .rows = rows,
                                  .palette = std::string("\x00\x00\x00\x00\x00\xFF", 6),
                                  .transparency = std::string("\x00", 1)});
       },
       "auto", "jpg", "jpeg", 16, 16, 3, {1, 8, 255, 255, 255}},
      {"palette transparency saved as png becomes alpha",
       [] {
         std::string rows;
         // Only the first pixel of a row is transparent, and the probe reads that one: its alpha
         // must be 0.
         for (int y = 0; y < 4; ++y) rows += std::string("\x00\x01\x01\x01", 4);
         return testing::raw_png({.width = 4, .height = 4, .colour_type = 3, .rows = rows,
                                  .palette = std::string("\x00\x00\x00\x00\x00\xFF", 6),
                                  .transparency = std::string("\x00", 1)});
       },
       "auto", "png", "png", 4, 4, 4, {0, 0, 0, 0, 0, 0}},
      {"a square stretched to a portrait size", [] { return testing::png_of(solid(64, 64, {0, 128, 0})); },
       "64x96", "png", "png", 64, 96, 3, {30, 90, 0, 128, 0}},
      {"ratio text", [] { return testing::png_of(solid(64, 64, {0, 128, 0})); }, "3:4", "png", "png", 1024, 1536, 3,
       {500, 1500, 0, 128, 0}},
      {"webp result saved as webp", [] { return testing::webp_of(solid(30, 30, {200, 100, 50})); }, "30x30", "webp",
       "webp", 30, 30, 3, {3, 3, 200, 100, 50}},
      {"avif result saved as png", [] { return imaging::encode_avif(solid(30, 20, {0, 0, 255}), 95); }, "auto", "png",
       "png", 30, 20, 3, {3, 3, 0, 0, 255}},
      {"empty format gives png", [] { return testing::jpeg_of(solid(16, 16, {1, 2, 3})); }, "", "", "png", 16, 16, 3,
       {}},
      {"another format gives png as it stands", [] { return testing::png_of(solid(16, 8, {77})); }, "", "bmp", "png",
       16, 8, 1, {3, 3, 77}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = c.make();
    const Decoded out = decoded(resize_generated_image_bytes(input, c.size, c.format));
    EXPECT_EQ(out.format, c.saved_as);
    EXPECT_EQ(out.image.width(), c.width);
    EXPECT_EQ(out.image.height(), c.height);
    EXPECT_EQ(out.image.bands(), c.bands);
    if (!c.probe.empty()) {
      const std::vector<int> got = testing::pixel(out.image, c.probe[0], c.probe[1]);
      // The probe holds two coordinates and then one value a band, so this also keeps the index k
      // + 2 below in range.
      ASSERT_EQ(got.size() + 2, c.probe.size());
      for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.probe[k + 2], 3) << "band " << k;
    }
  }
}

TEST(ResizeGeneratedImageBytes, EveryResultIsReencodedEvenAtItsOwnSize) {
  const std::string jpeg = testing::jpeg_of(testing::photo(64, 48), 70);
  const std::string out = resize_generated_image_bytes(jpeg, "64x48", "jpg");
  // Compared as a bool, so a failure does not print the picture's bytes.
  EXPECT_FALSE(out == jpeg);
  EXPECT_TRUE(testing::jpeg_is_baseline(out));
  EXPECT_EQ(imaging::sniff_image_format(resize_generated_image_bytes(jpeg, "auto", "webp")),
            imaging::ImageFormat::webp);
}

TEST(ResizeGeneratedImageBytes, AQuarterTurnIsAppliedBeforeTheSizeIsCompared) {
  // Stored 96 x 64 with a red top-left corner, orientation 6: upright it is
  // 64 x 96 with the red corner at the top right, already the target size.
  VImage stored = testing::solid(96, 64, {0, 0, 255}).copy_memory();
  // Drawing changes the image in place, hence the private memory copy above. The quarter turn
  // moves this 16 x 16 block to x 48 to 63, y 0 to 15, so (60, 4) lies inside it and (4, 4) in the
  // blue.
  stored.draw_rect({255, 0, 0}, 0, 0, 16, 16, VImage::option()->set("fill", true));
  const std::string out = resize_generated_image_bytes(testing::jpeg_with_orientation(stored, 6), "64x96", "png");
  const VImage image = testing::load(out);
  EXPECT_EQ(image.width(), 64);
  EXPECT_EQ(image.height(), 96);
  EXPECT_GT(testing::pixel(image, 60, 4)[0], 200);
  EXPECT_LT(testing::pixel(image, 4, 4)[0], 60);
  // The tag may be absent or 1. A leftover 6 would make viewers turn the upright pixels a second
  // time.
  EXPECT_EQ(image.get_typeof(VIPS_META_ORIENTATION) == 0 ? 1 : image.get_int(VIPS_META_ORIENTATION), 1);
}

TEST(ResizeGeneratedImageBytes, GifIsOnlyCheckedNeverTouched) {
  const std::string gif = testing::animated_gif({testing::solid(8, 8, {1, 2, 3}), testing::solid(8, 8, {3, 2, 1})});
  for (const char* format : {"gif", "GIF", "Gif"}) {
    SCOPED_TRACE(format);
    // The requested size is ignored here: the 8 x 8 animation comes back byte for byte, and the
    // letter case of the format does not matter.
    EXPECT_TRUE(resize_generated_image_bytes(gif, "1024x1024", format) == gif);
    try {
      resize_generated_image_bytes(testing::png_of(testing::solid(8, 8, {1, 2, 3})), "auto", format);
      ADD_FAILURE() << "PNG bytes passed as GIF";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), INVALID_GIF_RESULT_MESSAGE);
    }
  }
  // Untrimmed: " gif" is not the GIF choice, so the animation is re-encoded as PNG.
  EXPECT_EQ(imaging::sniff_image_format(resize_generated_image_bytes(gif, "auto", " gif")), imaging::ImageFormat::png);
}

// Bytes that are no picture are a failure with their own code, never saved
// under an image name.
TEST(ResizeGeneratedImageBytes, BytesThatAreNoPictureFailWithTheirOwnCode) {
  // Cutting at half leaves the headers intact, so these inputs still look like a JPEG and a PNG
  // and fail only once their pixels are decoded.
  const std::string jpeg = testing::jpeg_of(testing::photo(200, 150));
  const std::string png = testing::png_of(testing::photo(200, 150));
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "{\"error\": \"upstream returned html\"}"},
      {"empty", ""},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"header only", jpeg.substr(0, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      resize_generated_image_bytes(c.bytes, "1024x1024", "jpg");
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_TRUE(e.is(Kind::image_unidentified));
      // Must be called inside the handler, since std::current_exception() is null outside one.
      EXPECT_EQ(error_code(std::current_exception()), "E-RESULT-NOT-IMAGE");
    }
  }
}

// A picture that decoded but cannot be encoded comes back as it was received.
TEST(ResizeGeneratedImageBytes, EncoderFailuresKeepTheBytesReceived) {
  // WebP holds at most 16383 pixels across.
  const std::string wide = testing::png_of(testing::solid(20000, 2, {5, 6, 7}));
  EXPECT_TRUE(resize_generated_image_bytes(wide, "auto", "webp") == wide);
  const std::string small = testing::png_of(testing::solid(4, 4, {5, 6, 7}));
  // 20000x2 is only 40000 pixels, far below the pixel bound, so the resize is allowed and it is
  // the WebP encoder that refuses. What returns is the 4 x 4 input, not the resized picture.
  EXPECT_TRUE(resize_generated_image_bytes(small, "20000x2", "webp") == small);
}

}  // namespace
}  // namespace kestrune
