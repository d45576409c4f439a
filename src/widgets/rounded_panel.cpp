/*
 * Paints a card on a canvas as two stacked rounded polygons, the upper one slightly smaller so
 * that the lower shows as a border, and hosts a content frame above them. The outline points and
 * the polygon helper also serve the rounded button and entry. Size and palette changes both end in
 * State::redraw, which replaces the polygons and refits the frame.
 */
#include "widgets/rounded_panel.h"

#include <algorithm>

#include "widgets/widget_support.h"

namespace kestrune::widgets {

namespace {

// The dark workspace colour, until the theme passes the real one.
constexpr const char* kDarkWorkspace = "#1b1b1b";

}  // namespace

std::string create_smooth_polygon(ui::Tk& tk, const std::string& canvas, const OutlinePoints& points,
                                  const ui::Words& options) {
  ui::Words words{canvas, "create", "polygon"};
  // Room for the three command words, the coordinates, the four smoothing words and the caller's
  // options.
  words.reserve(words.size() + points.size() + 4 + options.size());
  for (double v : points) words.emplace_back(v);
  words.insert(words.end(), {"-smooth", "1", "-splinesteps", 24});
  words.insert(words.end(), options.begin(), options.end());
  return tk.eval(words);
}

// Each corner gives three points: one a radius before it, the corner itself and one a radius after
// it. Tk's smoothing uses them as control points and passes through the middle of each segment.
// For a top right corner at (100, 0) with radius 10, the points (90, 0), (100, 0), (100, 10) bend
// the line from (95, 0) to (100, 5), so the visible curve takes up half the radius. The radius is
// not limited here; above half a side the points cross over.
OutlinePoints RoundedPanel::rounded_points(double x1, double y1, double x2, double y2, double radius) {
  const double r = radius;
  return {x1 + r, y1, x2 - r, y1, x2, y1, x2, y1 + r, x2, y2 - r, x2, y2,
          x2 - r, y2, x1 + r, y2, x1, y2, x1, y2 - r, x1, y1 + r, x1, y1};
}

// At 300 × 120 the border spans (1, 1) to (299, 119) and the face (2, 2) to (298, 118), leaving a
// rim of one pixel. Insets count on both sides: 12 each way leaves 276 × 96 for the content. The
// minimum of 1 matters with large insets, because Tk takes a window item's size of 0 as the size
// the widget asks for.
RoundedPanel::Layout RoundedPanel::layout(int width, int height, int inset_x, int inset_y) {
  const int w = std::max(40, width);
  const int h = std::max(40, height);
  return Layout{
      .border = rounded_points(1, 1, w - 1, h - 1, 12),
      .face = rounded_points(2, 2, w - 2, h - 2, 11),
      .inner_width = std::max(1, w - 2 * inset_x),
      .inner_height = std::max(1, h - 2 * inset_y),
  };
}

struct RoundedPanel::State {
  ui::Tk& tk;
  std::string canvas;
  std::string fill;
  std::string border;
  int inset_x = 0;
  int inset_y = 0;
  std::string inner;
  std::string window;

  void redraw() {
    const Layout l = layout(winfo_int(tk, "width", canvas), winfo_int(tk, "height", canvas), inset_x, inset_y);
    tk.eval({canvas, "delete", "panel"});
    create_smooth_polygon(tk, canvas, l.border, {"-fill", border, "-outline", "", "-tags", "panel"});
    // Drawn after the border so that it covers all but the rim.
    create_smooth_polygon(tk, canvas, l.face, {"-fill", fill, "-outline", "", "-tags", "panel"});
    // Lowering by tag moves both polygons together and keeps their order, face above border.
    tk.eval({canvas, "lower", "panel"});
    tk.eval({canvas, "itemconfigure", window, "-width", l.inner_width, "-height", l.inner_height});
  }
};

// The canvas starts in the dark workspace colour whatever its parent's colour is; set_palette
// replaces it.
RoundedPanel::RoundedPanel(ui::Tk& tk, const std::string& parent, Options options)
    : state_(std::make_shared<State>(State{.tk = tk, .canvas = child_path(parent, "roundedpanel")})) {
  State& s = *state_;
  tk.eval({"canvas", s.canvas, "-height", options.height, "-background", kDarkWorkspace, "-highlightthickness", 0,
           "-bd", 0});
  s.fill = std::move(options.fill);
  s.border = std::move(options.border);
  s.inset_x = options.inset_x;
  s.inset_y = options.inset_y;
  s.inner = s.canvas + ".inner";
  tk.eval({"frame", s.inner, "-background", s.fill, "-bd", 0, "-highlightthickness", 0});
  // The insets fix the frame's position here once; later redraws change only its size.
  s.window = tk.eval({s.canvas, "create", "window", s.inset_x, s.inset_y, "-anchor", "nw", "-window", s.inner});
  // Every <Configure> redraws at once; resizes are not merged.
  redraw_on_configure(tk, s.canvas, "rounded_panel", [state = state_] { state->redraw(); });
}

const std::string& RoundedPanel::path() const { return state_->canvas; }
const std::string& RoundedPanel::inner() const { return state_->inner; }
const std::string& RoundedPanel::window() const { return state_->window; }
const std::string& RoundedPanel::fill() const { return state_->fill; }
const std::string& RoundedPanel::border() const { return state_->border; }
int RoundedPanel::inset_x() const { return state_->inset_x; }
int RoundedPanel::inset_y() const { return state_->inset_y; }

void RoundedPanel::set_palette(const std::string& canvas_bg, const std::string& fill, const std::string& border) {
  State& s = *state_;
  s.tk.eval({s.canvas, "configure", "-background", canvas_bg});
  s.fill = fill;
  s.border = border;
  // The frame covers the middle of the painted face, so it has to carry the same colour or it
  // would show as a rectangle.
  s.tk.eval({s.inner, "configure", "-background", s.fill});
  // Only classic labels placed directly in the card follow its face; themed
  // labels take their colours from their style.
  const std::string children = s.tk.eval({"winfo", "children", s.inner});
  for (const std::string& child : split_words(children)) {
    if (s.tk.eval({"winfo", "class", child}) == "Label") s.tk.eval({child, "configure", "-background", s.fill});
  }
  // The polygons take on the stored fill and border only when they are painted anew.
  s.redraw();
}

void RoundedPanel::redraw() { state_->redraw(); }

}  // namespace kestrune::widgets
