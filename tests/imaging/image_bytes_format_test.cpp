/*
 * Checks how a background choice and a format choice settle the format of a picture, before the
 * request is made and again once its bytes are there. Background words are first reduced to three
 * modes, and the mode decides whether the format choice stands, gives way to PNG, or depends on
 * the bytes. The transparency cases pin down what counts as see-through in those bytes, and the
 * last test covers the text added to a prompt. The tests share no state and can run in any order.
 */
#include "imaging/image_bytes_format.h"

#include <gtest/gtest.h>

#include <string>

#include "images/image_fixtures.h"

namespace kestrune {
namespace {

TEST(NormalizeImageBackground, Inputs) {
  struct Case {
    const char* input;
    const char* mode;
  };
  // Case and surrounding space are ignored, the ideographic space U+3000 included. The remaining
  // text must match a known word as a whole: "transparent background" contains one and still falls
  // back to opaque, as does empty input.
  const Case cases[] = {
      {"正常", "opaque"},       {"opaque", "opaque"},           {"自动", "auto"},
      {"auto", "auto"},         {"AUTO", "auto"},               {"透明背景", "transparent"},
      {"透明", "transparent"},  {" Transparent ", "transparent"}, {"\u3000透明背景\n", "transparent"},
      {"白底", "opaque"},       {"", "opaque"},                 {"transparent background", "opaque"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_image_background(c.input), c.mode);
  }
}

TEST(ImageRequestOutputFormat, FirstMatchingRuleWins) {
  struct Case {
    const char* format;
    const char* background;
    const char* expected;
  };
  // The order is gif, then PNG for a transparent or auto background, then jpg for an empty choice,
  // then the choice as typed. Only gif is matched without regard to case; "WEBP" and " png " come
  // back unchanged. Space is not trimmed, so " gif" misses the first rule and auto turns it into
  // png.
  const Case cases[] = {
      {"GIF", "透明背景", "gif"}, {"gif", "自动", "gif"},     {"jpg", "自动", "png"},
      {"jpg", "透明背景", "png"}, {"webp", "正常", "webp"},   {"", "正常", "jpg"},
      {"WEBP", "正常", "WEBP"},   {" png ", "", " png "},     {" gif", "自动", "png"},
      {"jpeg", "unknown", "jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + "|" + c.background);
    EXPECT_EQ(image_request_output_format(c.format, c.background), c.expected);
  }
}

TEST(EffectiveImageOutputFormat, FirstMatchingRuleWins) {
  const std::string opaque_png = testing::png_of(testing::solid(8, 8, {10, 20, 30, 255}));
  // The smallest possible departure from opaque: one pixel of 64, one level below 255.
  const std::string one_pixel_254 =
      testing::png_of(testing::with_pixel(testing::solid(8, 8, {10, 20, 30, 255}), 3, 3, {10, 20, 30, 254}));
  struct Case {
    const char* name;
    const char* format;
    const char* background;
    std::string bytes;
    const char* expected;
  };
  // Unlike the request format, auto gives png here only when the bytes show transparency, so "jpg"
  // survives an opaque picture. Bytes that do not decode count as opaque: "garbage" leaves jpg in
  // auto mode, while transparent mode answers png whatever the bytes are.
  const Case cases[] = {
      {"opaque png in auto mode keeps the choice", "jpg", "自动", opaque_png, "jpg"},
      {"one pixel of alpha 254 is transparency", "jpg", "自动", one_pixel_254, "png"},
      {"bytes that do not decode", "jpg", "自动", "garbage", "jpg"},
      {"transparent mode never decodes", "webp", "透明背景", "garbage", "png"},
      {"gif wins over everything", "Gif", "透明背景", one_pixel_254, "gif"},
      {"opaque mode ignores transparency", "webp", "正常", one_pixel_254, "webp"},
      {"no choice", "", "正常", one_pixel_254, "jpg"},
      {"no choice, auto, opaque bytes", "", "自动", opaque_png, "jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_image_output_format(c.format, c.background, c.bytes), c.expected);
  }
}

TEST(ImageBytesHasTransparency, OnlyAnAlphaBandBelowFullOpacityCounts) {
  using testing::raw_png;
  using testing::solid;
  std::string palette_rows, key_rows;
  // The explicit length matters: the literal starts with a NUL, and without the 2 the string would
  // be empty. Four rows of samples 0 and 1 fill the 2x4 picture.
  for (int i = 0; i < 4; ++i) palette_rows += std::string("\x00\x01", 2);
  for (int i = 0; i < 8; ++i) key_rows += std::string("\x00\xFF\x00", 3);
  // Entry 0 is red and entry 1 blue. The one-byte tRNS payload below makes entry 0 clear; entries
  // past its end are opaque.
  const std::string palette = std::string("\xFF\x00\x00\x00\x00\xFF", 6);
  struct Case {
    const char* name;
    std::string bytes;
    bool expected;
  };
  // Pixels in use decide, not what the file declares: rows of only '\1' never touch the clear
  // entry 0, so the answer is false. The colour key holds 16-bit samples 0, 255, 0, which match
  // every green pixel of key_rows, and still does not count. Unreadable and empty bytes give false
  // instead of throwing.
  const Case cases[] = {
      {"rgba fully opaque", testing::png_of(solid(8, 8, {1, 2, 3, 255})), false},
      {"rgba with one pixel at 254",
       testing::png_of(testing::with_pixel(solid(8, 8, {1, 2, 3, 255}), 0, 0, {1, 2, 3, 254})), true},
      {"grey with alpha", testing::png_of(solid(8, 8, {9, 100})), true},
      {"palette entry in use",
       raw_png({.width = 2, .height = 4, .colour_type = 3, .rows = palette_rows, .palette = palette,
                .transparency = std::string("\x00", 1)}),
       true},
      {"palette entry nobody uses",
       raw_png({.width = 2, .height = 4, .colour_type = 3, .rows = std::string(8, '\1'), .palette = palette,
                .transparency = std::string("\x00", 1)}),
       false},
      {"rgb colour key is not transparency",
       raw_png({.width = 4, .height = 2, .colour_type = 2, .rows = key_rows,
                .transparency = std::string("\x00\x00\x00\xFF\x00\x00", 6)}),
       false},
      {"jpeg", testing::jpeg_of(solid(8, 8, {1, 2, 3})), false},
      {"cmyk jpeg", testing::cmyk_jpeg(solid(8, 8, {1, 2, 3, 4})), false},
      {"opaque gif", testing::animated_gif({solid(8, 8, {1, 2, 3}), solid(8, 8, {3, 2, 1})}), false},
      {"gif with a transparent colour", testing::animated_gif({solid(8, 8, {1, 2, 3, 0})}), true},
      {"webp with alpha", testing::webp_of(solid(8, 8, {1, 2, 3, 100})), true},
      {"garbage", "not an image", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image_bytes_has_transparency(c.bytes), c.expected);
  }
}

TEST(TransparentBackgroundPrompt, TrailingSpaceGoesBeforeTheInstruction) {
  // Copied into a std::string so that + can join it to the literals below.
  const std::string instruction(TRANSPARENT_BACKGROUND_INSTRUCTION);
  // Trailing spaces and newlines are all cut before one blank line is added, so the gap is the
  // same however the prompt ended. An empty prompt still gets that gap, and leading space is kept.
  EXPECT_EQ(transparent_background_prompt("白色杯子  \n\n "), "白色杯子\n\n" + instruction);
  EXPECT_EQ(transparent_background_prompt(""), "\n\n" + instruction);
  EXPECT_EQ(transparent_background_prompt("  keep leading"), "  keep leading\n\n" + instruction);
  // The checks above build on the constant and would pass with any wording; this one fixes the
  // text itself.
  EXPECT_EQ(instruction,
            "强制输出要求：只保留主体，背景必须为真实透明 Alpha 通道；不要白底、灰底、黑底、棋盘格或任何背景色，边缘干净，以 PNG "
            "返回。");
}

}  // namespace
}  // namespace kestrune
