// The locally drawn centre phrase, checked by its pixels with the real URW
// font of the machine (and Noto Sans CJK for Chinese characters).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "support/test_support.h"
#include "tools/runner/runner_pixels.h"
#include "tools/runner/runner_text_drawing.h"

namespace kestrune::tools::table_runner {
namespace {

using testing::solid;
using vips::VImage;

// The bounds start reversed, so the first changed pixel sets all four. They are inclusive, which
// is why sizes are taken as the difference plus one. Without ink, right and bottom stay at -1.
struct Ink {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  std::map<std::vector<int>, int> colours;  // counts of the changed pixels' colours
  int count = 0;
};

// The pixels of `out` that differ from the flat background `bg`. Colours are
// counted by a packed key while scanning, so that no pixel costs an
// allocation of its own.
Ink ink_of(const VImage& out, const std::vector<int>& bg) {
  const VImage rgba = rgba_in_memory(out);
  // The pointer leads into the memory of rgba, which must stay alive for the whole scan.
  const auto* p = static_cast<const std::uint8_t*>(rgba.data());
  const std::uint32_t background = (static_cast<std::uint32_t>(bg[0]) << 16) | (static_cast<std::uint32_t>(bg[1]) << 8) |
                                   static_cast<std::uint32_t>(bg[2]);
  std::map<std::uint32_t, int> packed;
  Ink ink;
  for (int y = 0; y < rgba.height(); ++y)
    for (int x = 0; x < rgba.width(); ++x) {
      const std::uint8_t* q = p + (static_cast<std::size_t>(y) * rgba.width() + x) * 4;
      // The colour goes into one number, so 10, 32, 27 becomes 0x0A201B. The fourth byte is not
      // read, so a change in alpha alone does not count as ink.
      const std::uint32_t c = (std::uint32_t{q[0]} << 16) | (std::uint32_t{q[1]} << 8) | q[2];
      if (c == background) continue;
      ++ink.count;
      ++packed[c];
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
      ink.top = std::min(ink.top, y);
      ink.bottom = std::max(ink.bottom, y);
    }
  for (const auto& [c, n] : packed)
    ink.colours[{static_cast<int>(c >> 16), static_cast<int>((c >> 8) & 0xFF), static_cast<int>(c & 0xFF)}] = n;
  return ink;
}

TEST(RunnerTextDrawing, ColoursByContrastAndLinesByLayout) {
  const double white = relative_luminance(255, 255, 255), black = relative_luminance(0, 0, 0);
  // Builds 576 luminance samples of which the first so many are white and the rest black.
  auto mix = [&](int whites) {
    std::vector<double> s(576, black);
    for (int i = 0; i < whites; ++i) s[static_cast<std::size_t>(i)] = white;
    return s;
  };
  // The last two cases stand on either side of a switch: 460 white samples are 79.9 percent of
  // 576, and 461 are 80.03 percent. One sample more turns the gold fill with a dark outline into
  // the dark fill with a white one.
  struct Case {
    int whites;
    const char* fill;
    const char* outline;
  } cases[] = {{576, "#0A201B", "#FFFFFF"}, {0, "#FFFFFF", "#101010"}, {460, "#F8D46A", "#101010"},
               {461, "#0A201B", "#FFFFFF"}};
  for (const Case& c : cases) {
    const RunnerTextColours got = runner_text_colours(mix(c.whites));
    EXPECT_EQ(got.fill, c.fill) << c.whites;
    EXPECT_EQ(got.outline, c.outline) << c.whites;
  }
  // The channels are linearised before they are weighted. Weighting the raw values would give
  // about 0.83 instead.
  EXPECT_NEAR(relative_luminance(0xF8, 0xD4, 0x6A), 0.6808, 1e-4);

  using Lines = std::vector<std::string>;
  // Words are counted after blanks are collapsed. With an odd number the first line gets the extra
  // word, so five split three and two. A single word stays on one line even when two are asked
  // for, an unknown layout means one line, and blank text gives no line at all.
  EXPECT_EQ(runner_text_lines("  Merry   Christmas ", "single_line"), (Lines{"Merry Christmas"}));
  EXPECT_EQ(runner_text_lines("Happy Fall Y'all", "two_line"), (Lines{"Happy Fall", "Y'all"}));
  EXPECT_EQ(runner_text_lines("Happy Halloween", "diagonal_pair"), (Lines{"Happy", "Halloween"}));
  EXPECT_EQ(runner_text_lines("a b c d e", "two_line"), (Lines{"a b c", "d e"}));
  EXPECT_EQ(runner_text_lines("Joy", "two_line"), (Lines{"Joy"}));
  EXPECT_EQ(runner_text_lines("a b c d e", "其他"), (Lines{"a b c d e"}));
  EXPECT_TRUE(runner_text_lines(" \t ", "two_line").empty());
}

TEST(RunnerTextDrawing, ThePhraseIsInkedAlongTheCentreInThePalettePick) {
  for (const auto& [bg, fill, outline] :
       std::vector<std::tuple<std::vector<int>, std::vector<int>, std::vector<int>>>{
           {{255, 255, 255}, {0x0A, 0x20, 0x1B}, {255, 255, 255}}, {{0, 0, 0}, {255, 255, 255}, {16, 16, 16}}}) {
    SCOPED_TRACE(bg[0]);
    const VImage design = solid(336, 2016, {double(bg[0]), double(bg[1]), double(bg[2])});
    const VImage out = draw_runner_text(design, ojson{{"text", "Merry Christmas"}, {"layout", "single_line"}});
    ASSERT_EQ(out.width(), 336);
    ASSERT_EQ(out.height(), 2016);
    EXPECT_EQ(out.bands(), 4);
    // Not const, because the lookups by colour below use operator[], which yields 0 for a colour
    // that never occurred.
    Ink ink = ink_of(out, bg);
    ASSERT_GT(ink.count, 1000);
    // Along the long axis, inside the centre band, centred.
    EXPECT_GT(ink.bottom - ink.top, 3 * (ink.right - ink.left));
    // The phrase runs down the 2016-pixel side, so 726 limits its length and 276 the height of its
    // letters.
    EXPECT_LE(ink.bottom - ink.top + 1, 726);
    EXPECT_LE(ink.right - ink.left + 1, 276);
    EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 1008, 2);
    EXPECT_NEAR((ink.left + ink.right) / 2.0, 168, 2);
    EXPECT_GT(ink.colours[fill], 500);
    // On white the outline has the background's own colour, which ink_of skips, so it can be
    // counted only on black.
    if (outline != bg) {
      EXPECT_GT(ink.colours[outline], 500);
    }
    // The input is left as it was.
    EXPECT_EQ(testing::pixel(design, 168, 1008), bg);
  }
}

TEST(RunnerTextDrawing, LongPhrasesShrinkChineseIsInkedAndFailuresAreSentences) {
  const VImage design = solid(336, 2016, {240, 240, 240});
  const VImage short_out = draw_runner_text(design, ojson{{"text", "Joy"}});
  const VImage long_out = draw_runner_text(design, ojson{{"text", "Happy Holidays To Everyone"}});
  const Ink short_ink = ink_of(short_out, {240, 240, 240}), long_ink = ink_of(long_out, {240, 240, 240});
  EXPECT_LE(long_ink.bottom - long_ink.top + 1, 726);
  // The text is turned, so the width of the ink is the height of the letters.
  EXPECT_LT(long_ink.right - long_ink.left, short_ink.right - short_ink.left);  // a smaller size

  const Ink chinese = ink_of(draw_runner_text(design, ojson{{"text", "新年快乐"}}), {240, 240, 240});
  EXPECT_GT(chinese.count, 2000);  // glyphs, not four empty boxes

  const VImage same = draw_runner_text(design, ojson{{"text", "  "}});
  // Compares the underlying image pointers: blank text must return the very same image, not an
  // equal copy.
  EXPECT_EQ(same.get_image(), design.get_image());

  struct Case {
    // The empty folder takes the fonts away, while a default FontFiles uses those of the machine.
    // The second case can therefore fail only by the length of its text.
    ojson spec;
    FontFiles files;
    const char* message;
  };
  testing::TempDir empty;
  const Case cases[] = {
      {ojson{{"text", "Joy"}}, FontFiles{empty.path()}, "未找到可用字体，无法保证文字清晰"},
      // Just too wide at the smallest size (8 px), where about 80 fit: a
      // smaller smallest size would draw it.
      {ojson{{"text", std::string(96, 'W')}}, FontFiles{}, "文字过长，无法在中央区域清晰排版，请缩短文字"},
  };
  for (const Case& c : cases) {
    try {
      draw_runner_text(design, c.spec, c.files);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kestrune::tools::table_runner
