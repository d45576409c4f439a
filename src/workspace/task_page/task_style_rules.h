#pragma once
// The task page's style strip as plain rules: the selection of styles in its
// two modes, what a click on a card does to the prompt rows, the cards'
// columns, and how a card looks (frame, colours, picture, selection mark).
// The Tk side applies them; nothing here touches a widget.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/task_page_state.h"
#include "workspace/entrances/entrance_rules.h"

namespace kestrune::workspace {

// The selection modes of the "入口选择" box.
inline constexpr std::string_view SINGLE_SELECT_MODE = "单选";
inline constexpr std::string_view MULTI_SELECT_MODE = "多选";
// Multiple selection is the mode text "多选" exactly; any other text is single.
bool is_multi_select(std::string_view mode);

// The styles a run makes and the style the prompt rows concern. Style 0 is
// the custom style, whose prompts are the user's own rows.
struct StyleSelection {
  long long current = 0;               // the style variable
  std::vector<long long> selected{0};  // in selection order, the current one last
  bool operator==(const StyleSelection&) const = default;
};

// Why `selection` breaks the strip's rules in `mode`, or "" when it keeps
// them: never empty, the last element the current style; one element in
// single mode; distinct elements in multiple mode, style 0 only alone.
std::string selection_fault(const StyleSelection& selection, std::string_view mode);

// Whether card `index` shows as selected: in multiple mode when it is among
// the selected styles, otherwise when it is the current style.
bool style_card_selected(const StyleSelection& selection, std::string_view mode, long long index);

// What the prompt rows are filled with after a click.
enum class StyleRowsSource {
  custom_cache,   // the custom style's kept rows
  saved_prompts,  // the custom style's saved list (nothing kept)
  empty,          // ten empty rows: a built-in style's prompts are not shown
};

// A click on card `index`, in the order the page carries it out: keep the
// rows' texts as the custom style's when it was current (`keep_rows`), then
// the new selection, then the rows' new content. In multiple mode a click on
// a style other than the custom one toggles it (the last one stays), the
// custom style joins no other; in single mode, and for the custom style in
// either, the click selects that style alone. `cached_rows` is how many rows
// the kept list holds before the click and `page_rows` how many rows the page
// shows.
struct StyleClick {
  bool keep_rows = false;
  StyleSelection selection;
  StyleRowsSource rows = StyleRowsSource::empty;
};
StyleClick select_task_style(const StyleSelection& now, std::string_view mode, long long index, size_t cached_rows,
                             size_t page_rows);

// A change of mode (either way, or the same mode picked again): the
// selection starts over from the current style (never below 0); the style
// variable is not written.
StyleSelection change_task_style_select_mode(const StyleSelection& now);

// ---- layout ----
inline constexpr int STYLE_CARD_WIDTH = 210;
inline constexpr int STYLE_CARD_HEIGHT = 266;
inline constexpr int STYLE_CARD_PADX = 3;
inline constexpr int STYLE_CARD_PADY = 4;
// Columns of 216 px after 6 px are reserved, 1 to 8; without a size event
// the frame's width, at least 200.
inline constexpr CardGridRules STYLE_GRID{STYLE_CARD_WIDTH, STYLE_CARD_HEIGHT, STYLE_CARD_PADX, 6, 8, 200};
int style_card_columns(std::optional<int> event_width, int frame_width);

// ---- painting ----
// A rectangle or circle in canvas pixels, from (x1, y1) to (x2, y2).
struct CanvasBox {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const CanvasBox&) const = default;
};
struct CanvasPoint {
  int x = 0, y = 0;
};

// Where a card's items lie, drawn in this order: the outer frame shape in the
// border colour and the inner one in the fill colour (a 1-px ring between
// them), then the "+" disc and sign (card 0) or the picture, the name, the
// selection mark.
inline constexpr CanvasBox STYLE_FRAME_OUTER{1, 1, 209, 265};
inline constexpr int STYLE_FRAME_OUTER_RADIUS = 12;
inline constexpr CanvasBox STYLE_FRAME_INNER{2, 2, 208, 264};
inline constexpr int STYLE_FRAME_INNER_RADIUS = 11;
inline constexpr CanvasBox STYLE_PLUS_DISC{75, 82, 135, 142};
inline constexpr std::string_view STYLE_PLUS_DISC_FILL = "#d96f3f";
inline constexpr CanvasPoint STYLE_PLUS_SIGN{105, 112};
inline constexpr std::string_view STYLE_PLUS_SIGN_FILL = "#ffffff";
inline constexpr int STYLE_PLUS_SIGN_SIZE = 29;
inline constexpr CanvasPoint STYLE_PICTURE_AT{9, 9};  // north-west corner
inline constexpr CanvasPoint STYLE_NAME_AT{105, 229};  // centre
inline constexpr int STYLE_NAME_WRAP = 188;
inline constexpr int STYLE_NAME_SIZE = 10;              // bold
inline constexpr CanvasBox STYLE_MARK{10, 243, 24, 257};
inline constexpr int STYLE_MARK_WIDTH = 2;

struct StyleCardLook {
  std::string fill, border, text, mark_fill, mark_outline;
  bool operator==(const StyleCardLook&) const = default;
};
// The light look or the dark one, the pointer over the card or away, the
// card selected or not.
StyleCardLook style_card_look(bool light, bool hover, bool selected);

// The picture of a style card, relative to the catalogue's picture folders:
// none for card 0 (it shows the "+" disc, whatever its style names); the
// entrance's own thumbnail when the style names none; a name with a folder
// part ("\" counts as "/") as it is; a bare file name under the iron-art
// folder.
std::optional<std::string> style_card_picture(long long index, const std::optional<std::string>& image,
                                              std::string_view entrance_id);

// Everything one paint of card `index` draws but the picture's pixels.
struct StyleCardPaint {
  StyleCardLook look;
  bool plus = false;                    // card 0 when it is the custom style
  std::optional<std::string> picture;   // catalogue-relative, for every other card
  std::string name;
  bool selected = false;
};
// `first_is_custom` is false for a first style that is a preset (a
// custom-name preset playbook's only style): its card shows its picture like
// any other. Throws kestrune::Error for an index outside `styles`.
StyleCardPaint style_card_paint(const std::vector<catalog::TaskStyleDefinition>& styles, long long index,
                                std::string_view entrance_id, const StyleSelection& selection,
                                std::string_view mode, bool light, bool hover, bool first_is_custom = true);

}  // namespace kestrune::workspace
