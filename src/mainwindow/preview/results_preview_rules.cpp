/*
 * Works out card layout and viewer stepping from plain numbers and paths, keeping no state between
 * calls. preview_cell and preview_scroll_fraction agree on a card's row only when given the same
 * column count. Indexes are zero-based throughout; viewer_title and viewer_position add one for
 * display.
 */
#include "mainwindow/preview/results_preview_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"

namespace kestrune::preview {

namespace fs = std::filesystem;

bool is_video_file(const fs::path& path) {
  // A name that is nothing but ".mp4" has no extension for std::filesystem, so it does not count
  // as a video.
  const std::string suffix = text::lower(path.extension().string());
  return suffix == ".mp4" || suffix == ".mov" || suffix == ".m4v" || suffix == ".webm";
}

PixelSize viewer_box(int canvas_width, int canvas_height) {
  return {std::max(VIEWER_MIN_BOX, canvas_width - VIEWER_MARGIN), std::max(VIEWER_MIN_BOX, canvas_height - VIEWER_MARGIN)};
}

int preview_columns(int width, const std::vector<int>& card_widths) {
  // Starting from a positive minimum also keeps the division below from ever being by zero.
  // Requested widths 150 and 180 give a cell of 190, so a 700 pixel pane takes 3 columns.
  int cell = MIN_CARD_WIDTH;
  for (int w : card_widths) cell = std::max(cell, w + CARD_GRID_PADDING);
  return std::max(1, width / cell);
}

GridCell preview_cell(std::size_t index, int columns) {
  const auto c = static_cast<std::size_t>(std::max(1, columns));
  return {static_cast<int>(index / c), static_cast<int>(index % c)};
}

double preview_scroll_fraction(std::size_t count, int columns, std::size_t slot) {
  const auto c = static_cast<std::size_t>(std::max(1, columns));
  // Rounds up: 10 cards in 4 columns make 3 rows, so slot 5, in row 1, gives 1 / 2 = 0.5. No cards
  // count as one row.
  const std::size_t rows = std::max<std::size_t>(1, (count + c - 1) / c);
  if (rows <= 1) return 0.0;
  return std::min(1.0, static_cast<double>(slot / c) / static_cast<double>(rows - 1));
}

bool preview_scrollbar_needed(int content_height, int view_height) {
  return content_height > view_height + SCROLL_SLACK;
}

ViewerList viewer_list(const std::vector<ViewerCard>& cards, const fs::path& clicked) {
  ViewerList out;
  out.is_video = is_video_file(clicked);
  // Pointers into `cards`, so sorting moves no paths; they are used only within this call.
  std::vector<const ViewerCard*> kept;
  for (const auto& card : cards)
    if (card.is_video == out.is_video && !card.path.empty()) kept.push_back(&card);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ViewerCard* a, const ViewerCard* b) { return a->number < b->number; });
  for (const ViewerCard* card : kept) out.paths.push_back(card->path);
  if (out.paths.empty()) out.paths.push_back(clicked);

  // The comparison is on text alone and never touches the disk, so two spellings that differ by a
  // symbolic link or by letter case do not match.
  const std::string wanted = clicked.lexically_normal().generic_string();
  for (std::size_t i = 0; i < out.paths.size(); ++i) {
    if (out.paths[i].lexically_normal().generic_string() == wanted) {
      out.start = i;
      return out;
    }
  }
  out.paths.push_back(clicked);
  out.start = out.paths.size() - 1;
  return out;
}

std::size_t viewer_step(std::size_t index, int step, std::size_t count) {
  if (count == 0) return 0;
  const auto n = static_cast<long long>(count);
  // The remainder keeps the sign of a negative step: from 0 by -1 among 5 it is -1, and adding 5
  // gives 4.
  const long long moved = (static_cast<long long>(index % count) + step) % n;
  return static_cast<std::size_t>(moved < 0 ? moved + n : moved);
}

std::string viewer_title(std::size_t index, std::size_t count, const fs::path& file) {
  return fmt::format("{}/{} · {}", index + 1, count, file.filename().string());
}

std::string viewer_position(std::size_t index, std::size_t count) { return fmt::format("{} / {}", index + 1, count); }

std::string card_sequence_text(long long number) { return fmt::format("第 {} 个", number); }

}  // namespace kestrune::preview
