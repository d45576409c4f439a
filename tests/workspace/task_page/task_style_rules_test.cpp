// The style strip's rules without a display: selection sequences in both
// modes with the strip's rules checked after every step, the columns by
// width, the cards' looks and pictures, and the style tile's pixels.
#include "workspace/task_page/task_style_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "core/error.h"
#include "images/image_fixtures.h"
#include "support/test_support.h"
#include "workspace/workspace_pictures.h"

namespace kestrune::workspace {
namespace {

namespace fs = std::filesystem;
using Indices = std::vector<long long>;

// One step of a sequence: a click on a card, or a mode picked in the box.
struct Step {
  // Decides which fields the runner reads: a click uses card, rows and keep_rows, a mode step uses
  // new_mode. The selected list is compared after both.
  enum Kind { click, mode } kind;
  long long card = 0;          // click
  std::string_view new_mode;   // mode
  Indices selected;            // expected afterwards, the current style last
  std::optional<StyleRowsSource> rows = std::nullopt;  // expected rows after a click
  std::optional<bool> keep_rows = std::nullopt;        // expected after a click
};
// Rows and keep that are left out stay nullopt and are not compared, so click_on(3, {2, 5, 3})
// checks the selection alone.
Step click_on(long long card, Indices selected, std::optional<StyleRowsSource> rows = std::nullopt,
              std::optional<bool> keep = std::nullopt) {
  return {Step::click, card, {}, std::move(selected), rows, keep};
}
// The 0 only fills the card field, which a mode step does not read.
Step pick(std::string_view mode, Indices selected) { return {Step::mode, 0, mode, std::move(selected)}; }

// A start state and the steps played on it in order. Each step works on the result of the one
// before, so inserting or removing a step changes what the later ones must expect.
struct Sequence {
  const char* name;
  std::string_view mode;
  StyleSelection start;
  // Only the starting value: the runner replaces its copy with page_rows after a click that
  // reports keep_rows.
  size_t cached_rows;  // the custom style's kept rows at the start
  size_t page_rows;    // rows the page shows
  std::vector<Step> steps;
};

// Plays each sequence through the two selection functions, carrying the selection, the mode and
// the kept row count from step to step as a caller would.
TEST(StyleSelection, SequencesKeepTheStripsRules) {
  constexpr auto M = MULTI_SELECT_MODE;
  constexpr auto S = SINGLE_SELECT_MODE;
  using enum StyleRowsSource;
  // The first sequence, traced: card 2 replaces the custom style 0, cards 5 and 3 are appended, a
  // second click on 5 leaves {2, 3}, and one on 3 leaves {2}. The last click on 2 changes nothing,
  // because the selection may not become empty. keep_rows is expected on the first click, which
  // leaves the custom style, and not on moves between presets.
  const std::vector<Sequence> sequences = {
      {"multiple: toggles, the last one stays", M, {}, 10, 10,
       {click_on(2, {2}, empty, true), click_on(5, {2, 5}, empty, false), click_on(3, {2, 5, 3}),
        click_on(5, {2, 3}), click_on(3, {2}), click_on(2, {2}, empty, false)}},
      {"multiple: the custom style stands alone", M, {5, {2, 5}}, 10, 10,
       {click_on(0, {0}, custom_cache, false), click_on(4, {4}, empty, true), click_on(6, {4, 6}),
        click_on(0, {0}, custom_cache, false)}},
      {"single: every click selects one style", S, {}, 10, 10,
       {click_on(3, {3}, empty, true), click_on(3, {3}, empty, false), click_on(7, {7}),
        click_on(0, {0}, custom_cache, false), click_on(0, {0}, custom_cache, true)}},
      {"the custom style without kept rows takes the saved list", S, {4, {4}}, 0, 10,
       {click_on(0, {0}, saved_prompts, false), click_on(0, {0}, custom_cache, true)}},
      {"the custom style current with no rows at all takes the saved list", S, {}, 0, 0,
       {click_on(0, {0}, saved_prompts, true)}},
      {"mode changes start over from the current style", M, {}, 10, 10,
       {click_on(2, {2}), click_on(5, {2, 5}), click_on(3, {2, 5, 3}), pick(S, {3}), pick(M, {3}),
        click_on(2, {3, 2}), click_on(5, {3, 2, 5}), pick(M, {5}), click_on(5, {5}), pick(S, {5}),
        click_on(1, {1})}},
      {"multiple from the custom style: the next click replaces it", S, {}, 10, 10,
       {pick(M, {0}), click_on(4, {4}, empty, true), click_on(0, {0}), pick(S, {0})}},
      {"a mode change never yields a negative style", S, {-3, {-3}}, 10, 10, {pick(M, {0})}},
  };
  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.name);
    StyleSelection now = seq.start;
    std::string mode(seq.mode);
    size_t cached = seq.cached_rows;
    for (size_t i = 0; i < seq.steps.size(); ++i) {
      const Step& step = seq.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (step.kind == Step::click) {
        const StyleClick click = select_task_style(now, mode, step.card, cached, seq.page_rows);
        // The function only reports that the page's rows are to be kept, and the caller has to do
        // it. In the sequence with no kept rows and 10 page rows, the second click on card 0 gets
        // custom_cache although 0 was passed in: the rows kept by that very click already count.
        // With 0 page rows there is still nothing to reuse, so saved_prompts is expected.
        if (click.keep_rows) cached = seq.page_rows;
        if (step.rows) {
          EXPECT_EQ(click.rows, *step.rows);
        }
        if (step.keep_rows) {
          EXPECT_EQ(click.keep_rows, *step.keep_rows);
        }
        now = click.selection;
      } else {
        // Taken before the call so that the style variable can be compared with its value from
        // before the mode change.
        const long long variable = now.current;
        mode = std::string(step.new_mode);
        // The list shrinks to the current style even when the same mode is picked again: {3, 2, 5}
        // becomes {5} on a second pick of multiple mode.
        now = change_task_style_select_mode(now);
        // The style variable is not written by a mode change.
        EXPECT_EQ(now.current, variable);
        // A start of -3 stays in the variable while the list becomes {0}. The two then disagree on
        // purpose, so the rules are checked only for a style of 0 or more.
        if (variable >= 0) {
          EXPECT_EQ(selection_fault(now, mode), "");
        }
      }
      EXPECT_EQ(now.selected, step.selected);
      if (now.current >= 0) {
        // The current style is the last entry of the list in both modes. Calling back() needs a
        // non-empty expected list, so a new step must name at least one style.
        EXPECT_EQ(now.current, step.selected.back());
        EXPECT_EQ(selection_fault(now, mode), "");
      }
    }
  }
}

// An empty text means that the rules hold. Single mode wants exactly the current style in the
// list, so an empty list, another style or a second entry is refused. Multiple mode refuses a
// repeated style, and style 0 next to others.
TEST(StyleSelection, FaultsAreNamed) {
  const std::vector<std::tuple<std::string_view, StyleSelection, bool>> cases = {
      {SINGLE_SELECT_MODE, {0, {0}}, true},
      {MULTI_SELECT_MODE, {3, {2, 5, 3}}, true},
      {SINGLE_SELECT_MODE, {0, {}}, false},
      {SINGLE_SELECT_MODE, {2, {1}}, false},
      {SINGLE_SELECT_MODE, {3, {2, 3}}, false},
      {MULTI_SELECT_MODE, {3, {3, 2, 3}}, false},
      {MULTI_SELECT_MODE, {3, {0, 3}}, false},
      {"多选 ", {3, {2, 3}}, false},  // any text but "多选" is single
  };
  // The wording of a fault is left open; only whether there is one is compared.
  for (const auto& [mode, selection, sound] : cases)
    EXPECT_EQ(selection_fault(selection, mode).empty(), sound) << mode << " " << selection.selected.size();
}

// The empty mode text counts as single: card 5 is in the list but is not the current style 3, so
// it is not shown as selected.
TEST(StyleSelection, CardsShowTheModesSelection) {
  const StyleSelection selection{3, {2, 5, 3}};
  const std::vector<std::tuple<std::string_view, long long, bool>> cases = {
      {MULTI_SELECT_MODE, 2, true},  {MULTI_SELECT_MODE, 5, true},  {MULTI_SELECT_MODE, 3, true},
      {MULTI_SELECT_MODE, 0, false}, {SINGLE_SELECT_MODE, 3, true}, {SINGLE_SELECT_MODE, 2, false},
      {"", 5, false},
  };
  for (const auto& [mode, index, selected] : cases)
    EXPECT_EQ(style_card_selected(selection, mode, index), selected) << mode << " " << index;
  // In single mode the list is ignored, in multiple mode the variable.
  EXPECT_TRUE(style_card_selected({4, {2}}, SINGLE_SELECT_MODE, 4));
  // Style 4 is current, but the list holds only 2, and multiple mode goes by the list.
  EXPECT_FALSE(style_card_selected({4, {2}}, MULTI_SELECT_MODE, 4));
}

// From two columns up, n columns need 216 * n + 6 pixels: 438 for two, 654 for three, 1734 for
// eight. One pixel less gives one column fewer, as 437 and 653 show. The result stays between 1
// and 8, even for a width of 0.
TEST(StyleStrip, ColumnsByWidth) {
  const std::vector<std::tuple<std::optional<int>, int, int>> cases = {
      {std::nullopt, 437, 1}, {std::nullopt, 438, 2},  {std::nullopt, 654, 3},  {std::nullopt, 870, 4},
      {std::nullopt, 1086, 5}, {std::nullopt, 1302, 6}, {std::nullopt, 1518, 7}, {std::nullopt, 1734, 8},
      {std::nullopt, 4000, 8}, {std::nullopt, 1, 1},    {std::nullopt, 0, 1},
      // A size event's width counts, whatever the frame reports.
      {653, 2000, 2}, {100, 2000, 1}, {0, 2000, 1},
  };
  // An event width of 0 is a given width, not a missing one: it yields one column although the
  // frame reports 2000.
  for (const auto& [event, frame, columns] : cases)
    EXPECT_EQ(style_card_columns(event, frame), columns) << event.value_or(-1) << " " << frame;
  // Cards fill the grid row by row, counted from 0: 9 = 2 * 4 + 1, so card 9 is in row 2, column
  // 1.
  EXPECT_EQ(card_cell(9, 4), (GridCell{2, 1}));
}

// All eight combinations of the three flags. The pointer changes the first colour, selection turns
// the second, fourth and fifth into the accent, and the third depends on the theme alone.
// Selection wins over the pointer for the second colour, and without selection the fourth repeats
// the first.
TEST(StyleCard, LooksByThemePointerAndSelection) {
  struct Case {
    bool light, hover, selected;
    StyleCardLook look;
  };
  const std::vector<Case> cases = {
      {true, false, false, {"#f7f7f7", "#cbd2d9", "#20252b", "#f7f7f7", "#8c98a5"}},
      {true, true, false, {"#ffffff", "#9eb3c5", "#20252b", "#ffffff", "#8c98a5"}},
      {true, false, true, {"#f7f7f7", "#1473e6", "#20252b", "#1473e6", "#1473e6"}},
      {true, true, true, {"#ffffff", "#1473e6", "#20252b", "#1473e6", "#1473e6"}},
      {false, false, false, {"#292929", "#414141", "#f4f6f8", "#292929", "#8c98a5"}},
      {false, true, false, {"#353535", "#5b6672", "#f4f6f8", "#353535", "#8c98a5"}},
      {false, false, true, {"#292929", "#1473e6", "#f4f6f8", "#1473e6", "#1473e6"}},
      {false, true, true, {"#353535", "#1473e6", "#f4f6f8", "#1473e6", "#1473e6"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(style_card_look(c.light, c.hover, c.selected), c.look) << c.light << c.hover << c.selected;
}

// Card 0 has no picture even when its style names one. For the others a missing or empty name
// falls back to the thumbnail of the task, backslashes become slashes, and a bare file name is
// looked up under tertiary/iron_art, while a name with a folder is kept.
TEST(StyleCard, PicturesByName) {
  const std::vector<std::tuple<long long, std::optional<std::string>, std::optional<std::string>>> cases = {
      {0, "mandala_fill/reference.png", std::nullopt},  // card 0 is the "+" card
      {0, std::nullopt, std::nullopt},
      {3, std::nullopt, "img2img_thumbs/pattern_remix.png"},
      {3, "", "img2img_thumbs/pattern_remix.png"},
      {1, "iron\\leaf.png", "iron/leaf.png"},
      {1, "mandala_fill/reference.png", "mandala_fill/reference.png"},
      {2, "leaf.png", "tertiary/iron_art/leaf.png"},
  };
  for (const auto& [index, image, picture] : cases)
    EXPECT_EQ(style_card_picture(index, image, "pattern_remix"), picture) << index << " " << image.value_or("-");
}

TEST(StyleCard, PaintTakesTheStyleAndSelection) {
  const std::vector<catalog::TaskStyleDefinition> styles = {
      {"自定义风格", "a/custom.png", ""}, {"复古", std::nullopt, "p"}, {"线描", "line.png", "q"}};
  // Card 1 is in the list but not current, so its state tells the two modes apart.
  const StyleSelection multi{2, {1, 2}};
  const StyleCardPaint first = style_card_paint(styles, 0, "pattern_remix", multi, MULTI_SELECT_MODE, true, false);
  EXPECT_TRUE(first.plus);
  // The first style does name a picture, a/custom.png, but the "+" card must not show it.
  EXPECT_EQ(first.picture, std::nullopt);
  EXPECT_EQ(first.name, "自定义风格");
  EXPECT_FALSE(first.selected);
  const StyleCardPaint second = style_card_paint(styles, 1, "pattern_remix", multi, MULTI_SELECT_MODE, false, true);
  EXPECT_FALSE(second.plus);
  EXPECT_TRUE(second.selected);
  // The look has to be worked out with the same selected state that the paint reports, here true
  // through the list.
  EXPECT_EQ(second.look, style_card_look(false, true, true));
  EXPECT_EQ(second.picture, "img2img_thumbs/pattern_remix.png");
  // The same card and selection as before, but single mode looks only at the current style, which
  // is 2.
  EXPECT_FALSE(style_card_paint(styles, 1, "pattern_remix", multi, SINGLE_SELECT_MODE, false, false).selected);
  EXPECT_EQ(style_card_paint(styles, 2, "x", multi, SINGLE_SELECT_MODE, false, false).picture,
            "tertiary/iron_art/line.png");
  // There are three styles, so 3 is the first index past the end. It and a negative index must end
  // in an Error, not in a read outside the vector.
  EXPECT_THROW(style_card_paint(styles, 3, "x", multi, SINGLE_SELECT_MODE, false, false), Error);
  EXPECT_THROW(style_card_paint(styles, -1, "x", multi, SINGLE_SELECT_MODE, false, false), Error);
  // A preset in the first place (a custom-name preset playbook) is drawn as a
  // preset: its picture, no "+".
  const StyleCardPaint preset = style_card_paint(styles, 0, "x", multi, SINGLE_SELECT_MODE, false, false, false);
  EXPECT_FALSE(preset.plus);
  EXPECT_EQ(preset.picture, "a/custom.png");
  // This preset has no picture of its own, so even in the first place it gets the task's
  // thumbnail.
  EXPECT_EQ(style_card_paint({{"替换 Your Name", std::nullopt, "p"}}, 0, "custom_name_batch", multi, SINGLE_SELECT_MODE,
                             false, false, false)
                .picture,
            "img2img_thumbs/custom_name_batch.png");
}

// ---- the style tile ----

std::array<int, 4> tile_pixel(const FittedPixels& tile, int x, int y) {
  // Pixels lie row by row, four bytes each: on a tile 192 wide, (1, 2) starts at byte (2 * 192 +
  // 1) * 4 = 1540. Reading them as unsigned char keeps 255 from turning into -1 where char is
  // signed.
  const auto* p = reinterpret_cast<const unsigned char*>(tile.rgba.data()) + (static_cast<size_t>(y) * tile.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The colour bands may be off by 4, which leaves room for lossy formats and rounding. Alpha must
// match exactly.
void expect_colour(const FittedPixels& tile, int x, int y, std::array<int, 3> rgb, int alpha = 255) {
  const auto px = tile_pixel(tile, x, y);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], rgb[c], 4) << "(" << x << ", " << y << ") band " << c;
  EXPECT_EQ(px[3], alpha) << "(" << x << ", " << y << ")";
}

// The longer side becomes 192 and the picture is centred: 400 x 100 scales by 0.48 to 192 x 48,
// and (192 - 48) / 2 = 72 is its first row. For 300 x 101 the height is 64.64, so 65 rows, and
// (192 - 65) / 2 = 63.5 starts them at row 63.
TEST(StyleTile, PicturesOfSeveralShapes) {
  testing::TempDir tmp;
  const std::array<int, 3> white{255, 255, 255};
  const std::array<int, 3> red{200, 30, 60};
  struct Case {
    const char* name;
    std::string bytes;
    // The picture's rectangle on the tile: columns [left, right), rows [top, bottom).
    int left, top, right, bottom;
  };
  const std::vector<Case> cases = {
      // Wide: a 192 x 48 strip with white bands above and below.
      {"wide.png", testing::png_of(testing::solid(400, 100, {200, 30, 60})), 0, 72, 192, 120},
      // Tall: the same on its side.
      {"tall.jpg", testing::jpeg_of(testing::solid(100, 400, {200, 30, 60}), 100), 72, 0, 120, 192},
      // Small: enlarged to the whole tile.
      {"small.png", testing::png_of(testing::solid(50, 50, {200, 30, 60})), 0, 0, 192, 192},
      // 300 x 101: 65 rows (rounded to nearest), placed at row 63 (rounded down).
      {"odd.webp", testing::webp_of(testing::solid(300, 101, {200, 30, 60})), 0, 63, 192, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / c.name;
    testing::write_file(file, c.bytes);
    const FittedPixels tile = style_tile_file(file);
    // These checks end the test when they fail, because the pixel reads below compute offsets from
    // the size and would run past a shorter buffer.
    ASSERT_EQ(tile.width, STYLE_TILE_SIDE);
    ASSERT_EQ(tile.height, STYLE_TILE_SIDE);
    ASSERT_EQ(tile.rgba.size(), 192u * 192u * 4u);
    // Inside the picture's rectangle its colour, just outside it white.
    const int mx = (c.left + c.right) / 2, my = (c.top + c.bottom) / 2;
    // Right and bottom are exclusive: bottom - 2 is one row in from the last picture row, and
    // bottom itself is the first row outside.
    expect_colour(tile, mx, c.top + 1, red);
    expect_colour(tile, mx, c.bottom - 2, red);
    expect_colour(tile, c.left + 1, my, red);
    expect_colour(tile, c.right - 2, my, red);
    // Without a band above, top - 1 would be row -1 and bottom row 192, both outside the buffer.
    // The columns below are guarded for the same reason.
    if (c.top > 0) {
      expect_colour(tile, mx, c.top - 1, white);
      expect_colour(tile, mx, c.bottom, white);
    }
    if (c.left > 0) {
      expect_colour(tile, c.left - 1, my, white);
      expect_colour(tile, c.right, my, white);
    }
    // The corners outside the rounded square are transparent, the rest opaque.
    for (const auto& [x, y, alpha] : std::vector<std::tuple<int, int, int>>{
             {0, 0, 0}, {2, 2, 0}, {6, 0, 0}, {0, 6, 0}, {3, 3, 255}, {7, 0, 255}, {0, 7, 255},
             {191, 0, 0}, {185, 0, 0}, {184, 0, 255}, {0, 191, 0}, {191, 191, 0}, {188, 188, 255},
             {96, 0, 255}, {191, 96, 255}}) {
      // Along row 0 the corner is clear up to column 6 and opaque from 7; on the right this
      // mirrors to 185 and 184. On the diagonal the change lies between 2 and 3.
      EXPECT_EQ(tile_pixel(tile, x, y)[3], alpha) << "(" << x << ", " << y << ")";
    }
  }
}

TEST(StyleTile, TransparencyShowsWhite) {
  testing::TempDir tmp;
  // Left half fully transparent, right half half-covered red.
  vips::VImage left = testing::solid(50, 100, {0, 0, 255, 0});
  // Alpha 128 is about half: over white, red stays 255, while green and blue become 255 * (1 - 128
  // / 255) = 127.
  vips::VImage right = testing::solid(50, 100, {255, 0, 0, 128});
  testing::write_file(tmp / "alpha.png", testing::png_of(left.join(right, VIPS_DIRECTION_HORIZONTAL)));
  const FittedPixels tile = style_tile_file(tmp / "alpha.png");
  ASSERT_EQ(tile.width, 192);
  // 50 x 100 -> 96 x 192 at column 48.
  expect_colour(tile, 60, 96, {255, 255, 255});
  // The picture covers columns 48 to 143. Column 60 is in the clear half, whose hidden blue must
  // not show, and 130 in the red half; column 20 is in the band beside the picture.
  expect_colour(tile, 130, 96, {255, 127, 127});
  expect_colour(tile, 20, 96, {255, 255, 255});
}

TEST(StyleTile, FittedPixelsAndRefusals) {
  // Already fitted pixels larger than the tile are cut at its edges.
  FittedPixels fitted{200, 10, {}};
  // Adds four bytes per pixel, so that the buffer matches the stated 200 x 10.
  for (int i = 0; i < 200 * 10; ++i) fitted.rgba += std::string("\x40\x40\x40\xff", 4);
  const FittedPixels tile = make_style_tile(fitted);
  ASSERT_EQ(tile.width, 192);
  // The ten rows are centred: (192 - 10) / 2 = 91 is the first grey row, and row 90 above it is
  // still white.
  expect_colour(tile, 96, 91, {64, 64, 64});
  expect_colour(tile, 96, 90, {255, 255, 255});

  testing::TempDir tmp;
  // The first 60 bytes keep the PNG signature and header but no complete image data, so the file
  // can be recognised and yet not be decoded.
  testing::write_file(tmp / "damaged.png", testing::png_of(testing::photo(40, 40)).substr(0, 60));
  testing::write_file(tmp / "text.png", "no picture");
  // The last name is not written at all: a file that cannot be opened must fail with the same
  // Error type as one that cannot be decoded.
  for (const char* name : {"damaged.png", "text.png", "missing.png"}) EXPECT_THROW(style_tile_file(tmp / name), Error) << name;
}

}  // namespace
}  // namespace kestrune::workspace
