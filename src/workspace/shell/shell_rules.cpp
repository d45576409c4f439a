/*
 * Computes the shell's layout numbers, wheel decisions, home card routes and header flags from its
 * arguments alone, keeping no state between calls. A card picture passes through the light look's
 * trim and the shrunken canvas box before it is fitted. A home card's route comes from the catalog
 * tables through a fixed order of checks. The widget walk sees the tree only through the two
 * callbacks it is given.
 */
#include "workspace/shell/shell_rules.h"

#include <algorithm>
#include <charconv>

#include "widgets/customer_service_items.h"

namespace kestrune::workspace {

int editor_column_minimum(int editor_width) {
  // The cast drops the fraction. A width of 800 gives 480, which is raised to 540; 1600 gives 960,
  // which is cut to 900.
  const int w = static_cast<int>(editor_width * 0.6);
  return std::min(900, std::max(540, w));
}

int home_columns(int home_width) {
  // An unmapped width of 0 counts as 420, and (420 - 8) / 390 gives 1 column. A width of 1200
  // gives 1192 / 390, so 3.
  const int width = std::max(420, home_width);
  return std::clamp((width - 8) / CARD_PITCH, 1, HOME_MAX_COLUMNS);
}

// Cards fill row by row. `columns` divides, so it must not be 0. Index 7 among 3 columns is row 2,
// column 1.
GridCell card_cell(int index, int columns) { return {index / columns, index % columns}; }

PixelSize trimmed_size(int width, int height, bool light) {
  if (light && width > 2 && height > 2) return {width - 2, height - 2};
  return {width, height};
}

PixelSize card_picture_box(int canvas_width, int canvas_height) {
  const int w = std::max(10, canvas_width);
  const int h = std::max(10, canvas_height);
  return {std::max(1, w - 4), std::max(1, h - 4)};
}

PixelSize card_picture_size(int width, int height, int canvas_width, int canvas_height, bool light) {
  const PixelSize picture = trimmed_size(width, height, light);
  const PixelSize box = card_picture_box(canvas_width, canvas_height);
  return imaging::fit_inside(picture.width, picture.height, box.width, box.height);
}

int wheel_units(const WheelTurn& turn) {
  if (turn.num == 4) return -3;
  if (turn.num == 5) return 3;
  return turn.delta.value_or(0) > 0 ? -3 : 3;
}

bool wheel_down(const WheelTurn& turn) { return turn.num == 5 || turn.delta.value_or(0) < 0; }

bool text_keeps_wheel(double first, double last, bool down) {
  if (last - first >= 0.999) return false;
  return down ? last < 0.999 : first > 0.001;
}

std::optional<int> event_int(std::string_view field) {
  int value = 0;
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, value);
  if (field.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool widget_inside(const std::string& widget, const std::string& ancestor, const WidgetTree& tree) {
  std::string current = widget;
  while (!current.empty()) {
    if (current == ancestor) return true;
    // Tested after the match above, so a toplevel still counts as inside itself.
    if (tree.is_toplevel(current)) return false;
    current = tree.parent(current);
  }
  return false;
}

int mode_switch_click(int mode) { return (mode + 1) * 92 + 1; }

namespace {

// A home card that targets a work-mode page switches the mode.
std::optional<int> page_mode_index(std::string_view target) {
  for (const auto& [key, mode] : widgets::PAGE_MODE_INDEX)
    if (key == target) return mode;
  return std::nullopt;
}

}  // namespace

CardRoute card_route(const catalog::CatalogTables& tables, size_t index, bool worker_alive) {
  if (index >= tables.methods.size()) return route::Nothing{};
  const catalog::EntranceRow& row = tables.methods[index];
  auto found = tables.method_category_ids.find(row.id);
  const std::string target = found == tables.method_category_ids.end() ? std::string() : found->second;
  // A page target wins over the checks below. `worker_alive` is read last, so a running worker
  // holds back only a card that would have opened the editor.
  if (auto mode = page_mode_index(target)) return route::WorkMode{mode_switch_click(*mode)};
  if (row.id == "collect") return route::Collector{};
  for (size_t n = 0; n < tables.img2img_methods.size(); ++n)
    if (tables.img2img_methods[n].id == target) return route::Playbooks{n};
  if (worker_alive) return route::EditorRefused{};
  route::Editor editor{.title = row.title};
  if (index == 1 || index == 2) {
    editor.prompt_source = PROMPT_MANUAL;
  } else if (index == 3 || index == 4) {
    editor.prompt_source = PROMPT_ONE_CLICK;
    editor.builtin_mode = std::string(index == 3 ? BUILTIN_STANDARD : BUILTIN_PRINT);
  } else {
    editor.prompt_source = PROMPT_REFERENCE;
  }
  return editor;
}

HeaderFlags next_header_flags(HeaderFlags flags, HeaderStep step) {
  switch (step) {
    case HeaderStep::home_shown:
      // `other_active` is left alone, and it outranks this flag in the header until another step
      // clears it.
      flags.home_active = true;
      break;
    case HeaderStep::other_page_shown:
      flags.home_active = false;
      break;
    case HeaderStep::current_task_shown:
      flags.home_active = false;
      flags.other_active = false;
      break;
    case HeaderStep::nav_current_task:
      flags.other_active = false;
      break;
    case HeaderStep::nav_other:
      flags.home_active = false;
      flags.other_active = true;
      break;
  }
  return flags;
}

}  // namespace kestrune::workspace
