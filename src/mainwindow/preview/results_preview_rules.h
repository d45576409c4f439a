#pragma once
// The rules of the results pane and the media viewer that need no display:
// which files are videos, the sizes pictures are fitted to, the pane's column
// count, scroll target and scrollbar, and the viewer's file list and steps.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/fit_box.h"
#include "mainwindow/preview/fitted_photo.h"

namespace kestrune::preview {

// The box a card's thumbnail fits in, and the drawn tile that stands for a video.
inline constexpr int THUMBNAIL_WIDTH = 145;
inline constexpr int THUMBNAIL_HEIGHT = 135;
// The narrowest a card's grid cell is taken to be, and what a card's frame
// adds to its requested width for its grid padding.
inline constexpr int MIN_CARD_WIDTH = 165;
inline constexpr int CARD_GRID_PADDING = 10;
// Content this much taller than the view still counts as fitting.
inline constexpr int SCROLL_SLACK = 3;
// What the viewer's canvas keeps free around a picture, and the smallest box
// it fits one into.
inline constexpr int VIEWER_MARGIN = 30;
inline constexpr int VIEWER_MIN_BOX = 100;

// A result file is a video when its last extension, in any letter case, is
// ".mp4", ".mov", ".m4v" or ".webm".
bool is_video_file(const std::filesystem::path& path);

using imaging::fit_within;

// The thumbnail size of a card for a picture of that size.
inline PixelSize thumbnail_size(int width, int height) {
  return fit_within(width, height, THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT);
}

// The box the viewer fits a picture into on a canvas of that size.
PixelSize viewer_box(int canvas_width, int canvas_height);

// The columns of the pane at `width` pixels: the cell is as wide as the widest
// card's requested width plus its padding, at least MIN_CARD_WIDTH; at least
// one column.
int preview_columns(int width, const std::vector<int>& card_widths);

struct GridCell {
  int row = 0;
  int column = 0;
  bool operator==(const GridCell&) const = default;
};
// The cell of the card at `index` (oldest first) in `columns` columns.
GridCell preview_cell(std::size_t index, int columns);

// How far down the pane's content the view moves to show the card at `slot`
// of `count` cards: 0.0 while everything is one row, otherwise the slot's
// row over the last row, at most 1.0.
double preview_scroll_fraction(std::size_t count, int columns, std::size_t slot);

// Whether the pane needs its scrollbar: content more than SCROLL_SLACK pixels
// taller than the view.
bool preview_scrollbar_needed(int content_height, int view_height);

// What the viewer reads of one card.
struct ViewerCard {
  long long number = 0;
  std::filesystem::path path;
  bool is_video = false;
};

// The files a viewer opened on `clicked` walks, and where it starts.
struct ViewerList {
  std::vector<std::filesystem::path> paths;  // never empty
  std::size_t start = 0;
  bool is_video = false;
};

// The cards of the clicked file's kind with a path, by number (stable for
// equal numbers); the start is the first of them that names the clicked file
// (paths compared lexically normalised), or the clicked file appended at the
// end when none does.
ViewerList viewer_list(const std::vector<ViewerCard>& cards, const std::filesystem::path& clicked);

// The position `step` away from `index` among `count` files, wrapping around.
std::size_t viewer_step(std::size_t index, int step, std::size_t count);

// The viewer's title, "2/5 · name.png", and its position text, "2 / 5".
std::string viewer_title(std::size_t index, std::size_t count, const std::filesystem::path& file);
std::string viewer_position(std::size_t index, std::size_t count);

// The sequence text of a card, "第 7 个".
std::string card_sequence_text(long long number);

}  // namespace kestrune::preview
