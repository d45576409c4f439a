/*
 * Places a plain Tk entry in a canvas window item and paints a rounded field beneath it. The
 * handle and the <Configure> callback share one state, so the drawing follows the canvas's size
 * even after the handle is gone. A redraw replaces only the polygon tagged "field"; the window
 * item is created once and merely resized.
 */
#include "widgets/rounded_entry.h"

#include <algorithm>

#include "widgets/widget_support.h"

namespace kestrune::widgets {

// For 200 × 36 the outline runs from (1, 1) to (199, 35) and the entry gets 180 × 28. The 20 and 8
// are twice the offsets 10 and 4 at which the constructor places the window item, so these numbers
// must change together.
RoundedEntry::Layout RoundedEntry::layout(int width, int height, int radius) {
  const int w = std::max(40, width);
  const int h = std::max(28, height);
  return Layout{
      .field = RoundedPanel::rounded_points(1, 1, w - 1, h - 1, radius),
      .entry_width = std::max(1, w - 20),
      .entry_height = std::max(1, h - 8),
  };
}

struct RoundedEntry::State {
  ui::Tk& tk;
  std::string canvas;
  int radius = 0;
  std::string parent_bg;
  std::string fill;
  std::string border;
  std::string entry;
  std::string window;

  // Needs canvas and window filled in, which the constructor does before it hooks up <Configure>.
  void redraw() {
    // The actual size counts here, since a geometry manager may stretch the canvas. Before the
    // first layout Tk reports 1 × 1, which is drawn as 40 × 28.
    const Layout l = layout(winfo_int(tk, "width", canvas), winfo_int(tk, "height", canvas), radius);
    tk.eval({canvas, "delete", "field"});
    create_smooth_polygon(tk, canvas, l.field, {"-fill", fill, "-outline", border, "-width", 1, "-tags", "field"});
    // A newly created item lands on top of the canvas's stacking order, so the field is moved back
    // beneath the window item.
    tk.eval({canvas, "lower", "field"});
    tk.eval({canvas, "itemconfigure", window, "-width", l.entry_width, "-height", l.entry_height});
  }
};

RoundedEntry::RoundedEntry(ui::Tk& tk, const std::string& parent, const std::string& textvariable, Options options)
    : state_(std::make_shared<State>(State{.tk = tk})) {
  State& s = *state_;
  // Read first: a parent without a background fails here, before anything exists.
  const std::string parent_bg = tk.eval({parent, "cget", "-background"});
  s.canvas = child_path(parent, "roundedentry");
  tk.eval(
      {"canvas", s.canvas, "-height", options.height, "-background", parent_bg, "-highlightthickness", 0, "-bd", 0});
  s.radius = options.radius;
  s.parent_bg = parent_bg;
  s.fill = "#1d1d1d";
  s.border = "#4a4a4a";
  // As a child of the canvas, the entry is destroyed together with it.
  s.entry = s.canvas + ".entry";
  tk.eval({"entry", s.entry, "-textvariable", textvariable, "-relief", "flat", "-bd", 0, "-highlightthickness", 0,
           "-background", s.fill, "-foreground", "#f4f6f8", "-insertbackground", "#ffffff", "-font",
           ui::Obj::list({tk.ui_font_family(), 10})});
  // Tk returns the new item's id, which redraw needs to resize the entry.
  s.window = tk.eval({s.canvas, "create", "window", 10, 4, "-anchor", "nw", "-window", s.entry});
  // Every <Configure> redraws at once; resizes are not merged.
  redraw_on_configure(tk, s.canvas, "rounded_entry", [state = state_] { state->redraw(); });
}

const std::string& RoundedEntry::path() const { return state_->canvas; }
const std::string& RoundedEntry::entry() const { return state_->entry; }
const std::string& RoundedEntry::window() const { return state_->window; }
int RoundedEntry::radius() const { return state_->radius; }
const std::string& RoundedEntry::parent_bg() const { return state_->parent_bg; }
const std::string& RoundedEntry::fill() const { return state_->fill; }
const std::string& RoundedEntry::border() const { return state_->border; }

// The new fill and border must be stored before the redraw, which paints from them. The text and
// cursor colours are not kept in the state, because only the entry widget uses them.
void RoundedEntry::set_palette(const std::string& parent_bg, const std::string& fill, const std::string& border,
                               const std::string& text, const std::string& insert) {
  State& s = *state_;
  s.parent_bg = parent_bg;
  s.fill = fill;
  s.border = border;
  s.tk.eval({s.canvas, "configure", "-background", s.parent_bg});
  s.tk.eval({s.entry, "configure", "-background", s.fill, "-foreground", text, "-insertbackground", insert});
  s.redraw();
}

void RoundedEntry::redraw() { state_->redraw(); }

}  // namespace kestrune::widgets
