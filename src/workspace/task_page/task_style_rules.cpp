/*
 * Decides, without touching a widget, which styles are selected after a click or mode change,
 * where the prompt rows' new content comes from, and how each card looks. The functions keep no
 * state: the caller passes in the current selection and mode and applies the returned value.
 * style_card_paint combines the selection test, the colours and the picture name into all that one
 * card needs.
 */
#include "workspace/task_page/task_style_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/error.h"

namespace kestrune::workspace {

bool is_multi_select(std::string_view mode) { return mode == MULTI_SELECT_MODE; }

std::string selection_fault(const StyleSelection& selection, std::string_view mode) {
  const auto& selected = selection.selected;
  // Comes first, because back() on an empty list is undefined.
  if (selected.empty()) return "no style selected";
  if (selected.back() != selection.current)
    return fmt::format("current style {} is not the last selected {}", selection.current, selected.back());
  if (!is_multi_select(mode)) return selected.size() == 1 ? "" : "single mode holds several styles";
  // A set drops duplicates, so a smaller size means that some style occurs twice.
  if (std::set<long long>(selected.begin(), selected.end()).size() != selected.size()) return "a style selected twice";
  if (selected.size() > 1 && std::find(selected.begin(), selected.end(), 0) != selected.end())
    return "the custom style combined with others";
  return "";
}

bool style_card_selected(const StyleSelection& selection, std::string_view mode, long long index) {
  if (is_multi_select(mode))
    return std::find(selection.selected.begin(), selection.selected.end(), index) != selection.selected.end();
  return index == selection.current;
}

// In multiple mode, with 2 and 5 selected, a click on 7 gives 2, 5, 7 with 7 current, and a click
// on 2 leaves 5 alone. From the custom style, a click on 3 drops the 0 and selects 3.
StyleClick select_task_style(const StyleSelection& now, std::string_view mode, long long index, size_t cached_rows,
                             size_t page_rows) {
  StyleClick click;
  click.keep_rows = now.current == 0;
  if (is_multi_select(mode) && index != 0) {
    std::vector<long long> selected;
    for (long long i : now.selected)
      if (i != 0) selected.push_back(i);
    if (auto at = std::find(selected.begin(), selected.end(), index); at != selected.end()) {
      selected.erase(at);
    } else {
      selected.push_back(index);
    }
    // The last selected style cannot be deselected.
    if (selected.empty()) selected.push_back(index);
    // The braces evaluate from left to right, so back() is read before the list is moved away.
    click.selection = {selected.back(), std::move(selected)};
  } else {
    click.selection = {index, {index}};
  }
  // The clicked card decides, not the resulting current style.
  if (index == 0) {
    // When the custom style was current, the caller has just kept the page's rows, so their number
    // counts and not the old cache's. Rows are counted even if blank: with 10 rows on the page and
    // an empty cache, the source is still custom_cache.
    const size_t kept = click.keep_rows ? page_rows : cached_rows;
    click.rows = kept > 0 ? StyleRowsSource::custom_cache : StyleRowsSource::saved_prompts;
  }
  return click;
}

StyleSelection change_task_style_select_mode(const StyleSelection& now) {
  // A negative style variable gives a list holding 0, so the list always names a possible card.
  const long long current = std::max(0LL, now.current);
  return {now.current, {current}};
}

int style_card_columns(std::optional<int> event_width, int frame_width) {
  return grid_columns(STYLE_GRID, layout_width(STYLE_GRID, event_width, frame_width));
}

StyleCardLook style_card_look(bool light, bool hover, bool selected) {
  constexpr std::string_view blue = "#1473e6";
  StyleCardLook look;
  look.fill = light ? (hover ? "#ffffff" : "#f7f7f7") : (hover ? "#353535" : "#292929");
  // Selection outranks the pointer for the border; on a selected card hovering changes only the
  // fill.
  if (selected) {
    look.border = blue;
  } else if (hover) {
    look.border = light ? "#9eb3c5" : "#5b6672";
  } else {
    look.border = light ? "#cbd2d9" : "#414141";
  }
  look.text = light ? "#20252b" : "#f4f6f8";
  // An unselected mark takes the card's own fill and so looks like an empty ring, also while
  // hovered.
  look.mark_fill = selected ? std::string(blue) : look.fill;
  look.mark_outline = selected ? blue : "#8c98a5";
  return look;
}

namespace {

// Examples: "a\b.png" becomes "a/b.png", and "x.png" becomes "tertiary/iron_art/x.png".
std::string named_picture(const std::optional<std::string>& image, std::string_view entrance_id) {
  if (!image || image->empty()) return fmt::format("img2img_thumbs/{}.png", entrance_id);
  std::string name = *image;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.find('/') != std::string::npos) return name;
  return "tertiary/iron_art/" + *image;
}

}  // namespace

std::optional<std::string> style_card_picture(long long index, const std::optional<std::string>& image,
                                              std::string_view entrance_id) {
  if (index == 0) return std::nullopt;
  return named_picture(image, entrance_id);
}

StyleCardPaint style_card_paint(const std::vector<catalog::TaskStyleDefinition>& styles, long long index,
                                std::string_view entrance_id, const StyleSelection& selection,
                                std::string_view mode, bool light, bool hover, bool first_is_custom) {
  // The sign is tested first, since a negative index cast to unsigned would turn into a huge
  // number.
  if (index < 0 || static_cast<unsigned long long>(index) >= styles.size())
    throw Error(fmt::format("风格卡片序号超出风格列表（第 {} 项）。", index));
  const catalog::TaskStyleDefinition& style = styles[static_cast<size_t>(index)];
  StyleCardPaint paint;
  paint.selected = style_card_selected(selection, mode, index);
  paint.look = style_card_look(light, hover, paint.selected);
  paint.plus = index == 0 && first_is_custom;
  // Calls named_picture directly, as style_card_picture gives card 0 no picture even when its
  // style is a preset.
  if (!paint.plus) paint.picture = named_picture(style.image, entrance_id);
  paint.name = style.name;
  return paint;
}

}  // namespace kestrune::workspace
