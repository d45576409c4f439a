/*
 * Checks the arithmetic that turns a ratio, a pixel budget and a longest edge into a "WxH" text,
 * and the preset lookups around it. The forward tests go from plain numbers, or from a preset name
 * and a level, to a size; the backward tests go from a size text to a preset and level. The last
 * test chains both directions, so a change to presets, levels or rounding can show up there as
 * well as in the tables.
 */
#include "generation/sizes/size_model.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace kestrune {
namespace {

TEST(PixelSizeForBudget, Cases) {
  struct Case {
    long long w, h, budget, edge;
    const char* expected;
    const char* why;
  };
  // Each expected side is a multiple of 16. For 5:4 the budget allows about 3219.9 by 2575.95,
  // which floors to 3216 and 2560. For 1:3 with budget 500 and edge 32, the height floors to 32
  // and the width of 10.7 is raised to 16; 16 x 32 = 512 exceeds 500, so the height drops to 16.
  const Case cases[] = {
      {1, 1, 8294400, 3840, "2880x2880", "square 4K is bound by the budget"},
      {16, 9, 8294400, 3840, "3840x2160", "bound by budget and edge"},
      {21, 9, 8294400, 3840, "3840x1632", "bound by the edge"},
      {5, 4, 8294400, 3840, "3216x2560", "sides floored, never rounded up"},
      {3, 1, 1048576, 1024, "1008x336", "width capped at three times the height"},
      {1, 3, 1048576, 1024, "336x1008", "height capped at three times the width"},
      {3000, 2000, 4194304, 2048, "2048x1360", "an image's own size as the ratio"},
      {10000, 10, 1048576, 1024, "48x16", "height at its minimum, width cut to 3x"},
      {7, 3, 1048576, 1024, "1024x432", "ratio that is not a preset"},
      {2, 1, 5000, 1000, "96x48", "small budget"},
      {1, 3, 500, 32, "16x16", "minimum side pushes the area over: taller side shrinks"},
      {4, 1, 256, 32, "16x16", "minimum side pushes the area over: wider side shrinks"},
      {1, 1, 200, 100, "0x16", "a square gives up width first"},
      {1, 1, 0, 0, "0x0", "zero limits shrink both sides away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(pixel_size_for_budget(c.w, c.h, c.budget, c.edge), c.expected);
  }
}

TEST(PixelSizeForBudget, RejectsArgumentsWithoutAMeaning) {
  struct Case {
    long long w, h, budget, edge;
  };
  // One argument is bad in each row, so a missing throw points at one check. A zero side is
  // refused, while a zero limit is accepted in the table above.
  const Case cases[] = {
      {0, 1, 1048576, 1024},  {1, 0, 1048576, 1024},  {-3, 2, 1048576, 1024},
      {1, 1, -1, 1024},       {1, 1, 1048576, -16},   {1LL << 40, 1, 1048576, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "," << c.h << "," << c.budget << "," << c.edge);
    EXPECT_THROW(pixel_size_for_budget(c.w, c.h, c.budget, c.edge), Error);
  }
}

TEST(SelectedImagePixelSize, FallsBackPerArgument) {
  EXPECT_EQ(selected_image_pixel_size(), "1024x1024");
  struct Case {
    std::string ratio, level, expected;
  };
  const Case cases[] = {
      {"16:9 · 横", "2K", "2048x1152"},
      {"3:1 · 超宽", "1K", "1008x336"},
      {"9:21 · 竖超宽", "4K", "1632x3840"},
      {"自动识别产品比例", "2K", "2048x2048"},  // the automatic ratio is not a preset
      {"16:9 · 横", "8K", "1024x576"},        // unknown level: 1K, ratio kept
      {"16:9 · 横", "2k", "1024x576"},        // level compared exactly
      {" 16:9 · 横", "2K", "2048x2048"},      // a leading blank is not a preset name
      {"16:9", "4K", "2880x2880"},
      {"", "", "1024x1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio + " / " + c.level);
    EXPECT_EQ(selected_image_pixel_size(c.ratio, c.level), c.expected);
  }
}

TEST(InferImageSizeSelection, Cases) {
  struct Case {
    std::string input;
    SizeSelection expected;
  };
  const SizeSelection fallback{"1:1 · 方", "1K"};
  // Matching is by exact size after trimming and lower-casing, so the sizes must be the floored
  // ones: 4:5 at 1024 gives a width of 819.2, stored as 816.
  const Case cases[] = {
      {"3840×2160", {"16:9 · 横", "4K"}},
      {"  1024X1024 ", {"1:1 · 方", "1K"}},
      {"2016x672", {"3:1 · 超宽", "2K"}},
      {"2880X2880", {"1:1 · 方", "4K"}},
      {"1024×576", {"16:9 · 横", "1K"}},
      {"\u3000816x1024\t\n", {"4:5 · 竖", "1K"}},  // Unicode white space is trimmed
      {"1536x1024", fallback},                      // not a table size
      {"1024 x 1024", fallback},                    // inner blanks stay
      {"auto", fallback},
      {"", fallback},
      {"１０２４x５７６", fallback},                  // full-width digits are different text
      {"1024\uff38576", fallback},                   // full-width X lower-cases to full-width x
      {"01024x576", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(infer_image_size_selection(c.input), c.expected);
  }
}

TEST(InferImageSizeSelection, RoundTripsEveryPresetAndLevel) {
  for (const auto& ratio : IMAGE_RATIO_PRESETS) {
    for (const auto level : IMAGE_SIZE_LEVELS) {
      SCOPED_TRACE(std::string(ratio.name) + " " + std::string(level));
      // This holds only while no two pairs of preset and level share a pixel size, because the way
      // back can name just one of them.
      const SizeSelection back = infer_image_size_selection(selected_image_pixel_size(ratio.name, level));
      EXPECT_EQ(back.ratio_name, ratio.name);
      EXPECT_EQ(back.level, level);
    }
  }
}

}  // namespace
}  // namespace kestrune
