// The results pane's and the media viewer's rules that need no display:
// thumbnail and viewer fits, the column count, the scroll target and
// scrollbar, the viewer's file list and its steps.
#include <gtest/gtest.h>

#include "mainwindow/preview/results_preview_rules.h"

namespace kestrune::preview {
namespace {

namespace fs = std::filesystem;

TEST(PreviewFits, ThumbnailsShrinkIntoTheBoxAndNeverGrow) {
  struct Case {
    int width, height;
    PixelSize expected;
  } cases[] = {
      {2900, 1000, {145, 50}},  // wide: takes the box's width
      {1000, 2700, {50, 135}},  // tall: takes the box's height
      {100, 80, {100, 80}},     // within the box: kept
      {145, 135, {145, 135}},   // exactly the box
      {146, 135, {145, 134}},   // a pixel too wide
      {3000, 3000, {135, 135}}, // square: the lower side of the box
      {10000, 1, {145, 1}},     // a sliver keeps at least one pixel
      {1, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(thumbnail_size(c.width, c.height), c.expected);
  }
}

TEST(PreviewFits, TheViewerBoxKeepsAMarginAndAFloor) {
  struct Case {
    int canvas_width, canvas_height;
    PixelSize expected;
  } cases[] = {{1000, 700, {970, 670}}, {1, 1, {100, 100}}, {129, 131, {100, 101}}, {130, 100, {100, 100}}};
  for (const auto& c : cases) EXPECT_EQ(viewer_box(c.canvas_width, c.canvas_height), c.expected);
  // A picture inside the box is shown at its own size, a larger one shrunk.
  EXPECT_EQ(fit_within(300, 200, 970, 670), (PixelSize{300, 200}));
  EXPECT_EQ(fit_within(4000, 2000, 970, 670), (PixelSize{970, 485}));
  EXPECT_EQ(fit_within(4000, 2000, 100, 100), (PixelSize{100, 50}));
}

TEST(PreviewKinds, VideosAreKnownByTheirLastSuffixInAnyCase) {
  struct Case {
    const char* path;
    bool video;
  } cases[] = {{"a.mp4", true},     {"a.MP4", true},       {"/x/b.Mov", true},  {"c.m4v", true},
               {"d.webm", true},    {"e.png", false},      {"f.mp4.png", false}, {"g.png.mp4", true},
               {"mp4", false},      {"dir.mp4/h.jpg", false}, {"", false},     {".mp4", false}};
  for (const auto& c : cases) EXPECT_EQ(is_video_file(c.path), c.video) << c.path;
}

TEST(PreviewGrid, ColumnsFollowThePaneWidthAndTheWidestCard) {
  struct Case {
    int width;
    std::vector<int> cards;
    int expected;
  } cases[] = {
      {500, {150, 150, 150}, 3},  // cell at its minimum of 165
      {500, {150, 200, 150}, 2},  // one wide card widens every cell to 210
      {100, {150}, 1},            // narrower than a cell
      {1, {150}, 1},              // before the window is shown
      {495, {155}, 3},            // 155 + 10 is exactly the minimum
      {1650, {}, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_columns(c.width, c.cards), c.expected) << c.width;

  // Seven cards in three columns: rows of 3, 3 and 1.
  EXPECT_EQ(preview_cell(0, 3), (GridCell{0, 0}));
  EXPECT_EQ(preview_cell(5, 3), (GridCell{1, 2}));
  EXPECT_EQ(preview_cell(6, 3), (GridCell{2, 0}));
  EXPECT_EQ(preview_cell(4, 0), (GridCell{4, 0})) << "no columns counts as one";
}

TEST(PreviewScroll, TheNewestCardIsShownAndTheBarFollowsTheSlack) {
  struct Case {
    size_t count;
    int columns;
    size_t slot;
    double expected;
  } cases[] = {
      {1, 1, 0, 0.0},    // one row: the top
      {3, 3, 2, 0.0},    // still one row
      {4, 3, 3, 1.0},    // a second row: the bottom
      {7, 3, 6, 1.0},
      {7, 3, 3, 0.5},    // the middle row of three
      {100, 1, 99, 1.0},
      {0, 3, 0, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(preview_scroll_fraction(c.count, c.columns, c.slot), c.expected) << c.count << "/" << c.slot;

  EXPECT_FALSE(preview_scrollbar_needed(0, 185));
  EXPECT_FALSE(preview_scrollbar_needed(188, 185)) << "3 pixels over still fit";
  EXPECT_TRUE(preview_scrollbar_needed(189, 185));
}

TEST(ViewerList, KeepsTheClickedKindInNumberOrderAndFindsTheStart) {
  const std::vector<ViewerCard> cards = {
      {5, "/r/e.png", false}, {2, "/r/b.mp4", true}, {3, "/r/c.png", false},
      {1, "/r/a.png", false}, {4, "", false},        {3, "/r/c2.png", false},
  };
  struct Case {
    const char* name;
    fs::path clicked;
    std::vector<fs::path> paths;
    size_t start;
    bool video;
  } cases[] = {
      {"image among the cards", "/r/c.png", {"/r/a.png", "/r/c.png", "/r/c2.png", "/r/e.png"}, 1, false},
      {"equal numbers keep the card order", "/r/c2.png", {"/r/a.png", "/r/c.png", "/r/c2.png", "/r/e.png"}, 2, false},
      {"spelled otherwise but the same", "/r/./x/../a.png", {"/r/a.png", "/r/c.png", "/r/c2.png", "/r/e.png"}, 0,
       false},
      {"not a card: appended", "/old/z.png",
       {"/r/a.png", "/r/c.png", "/r/c2.png", "/r/e.png", "/old/z.png"}, 4, false},
      {"videos only", "/r/b.mp4", {"/r/b.mp4"}, 0, true},
      {"no card of the kind", "/r/v.MOV", {"/r/b.mp4", "/r/v.MOV"}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ViewerList list = viewer_list(cards, c.clicked);
    EXPECT_EQ(list.paths, c.paths);
    EXPECT_EQ(list.start, c.start);
    EXPECT_EQ(list.is_video, c.video);
  }

  // Two cards of one path: the first by number.
  const ViewerList twice = viewer_list({{7, "/r/p.png", false}, {6, "/r/p.png", false}}, "/r/p.png");
  EXPECT_EQ(twice.start, 0u);
  // With no card at all the clicked file is the whole list.
  const ViewerList alone = viewer_list({}, "/r/only.png");
  EXPECT_EQ(alone.paths, std::vector<fs::path>{"/r/only.png"});
  EXPECT_EQ(alone.start, 0u);
}

TEST(ViewerList, StepsWrapBothWaysAndTextsCountFromOne) {
  struct Case {
    size_t index;
    int step;
    size_t count;
    size_t expected;
  } cases[] = {{0, -1, 5, 4}, {4, 1, 5, 0}, {2, 1, 5, 3}, {2, -1, 5, 1}, {0, 1, 1, 0}, {0, -1, 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(viewer_step(c.index, c.step, c.count), c.expected);

  EXPECT_EQ(viewer_title(1, 5, "/r/a[exit 3]$x.png"), "2/5 · a[exit 3]$x.png");
  EXPECT_EQ(viewer_position(0, 1), "1 / 1");
  EXPECT_EQ(card_sequence_text(101), "第 101 个");
}

}  // namespace
}  // namespace kestrune::preview
