#pragma once
// The single-line text field of the workspace cards: a canvas that paints a
// rounded field with a 1-pixel outline and shows a borderless classic entry
// on it; the corners outside the field show the colour behind the canvas.
#include <memory>
#include <string>

#include "ui/tk.h"
#include "widgets/rounded_panel.h"

namespace kestrune::widgets {

class RoundedEntry {
 public:
  struct Options {
    int height = 36;
    int radius = 7;
  };

  struct Layout {
    OutlinePoints field;
    int entry_width = 0;
    int entry_height = 0;
  };
  // What one redraw paints for a canvas of `width` × `height` pixels; sizes
  // below 40 × 28 draw as 40 × 28.
  static Layout layout(int width, int height, int radius);

  // `parent` must have a classic background option (a card's `inner`, for
  // example); otherwise this throws ui::TclError before it creates anything.
  // `textvariable` names the caller's Tcl variable that the field shows and
  // edits.
  RoundedEntry(ui::Tk& tk, const std::string& parent, const std::string& textvariable, Options options);
  RoundedEntry(ui::Tk& tk, const std::string& parent, const std::string& textvariable)
      : RoundedEntry(tk, parent, textvariable, Options{}) {}

  // The canvas. It lives until Tk destroys it (with its parent); this object
  // is only a handle, and dropping it leaves the field working.
  const std::string& path() const;
  const std::string& entry() const;
  const std::string& window() const;
  int radius() const;
  const std::string& parent_bg() const;
  const std::string& fill() const;
  const std::string& border() const;

  // Recolours the corners, the field and the entry's text and cursor, then
  // redraws.
  void set_palette(const std::string& parent_bg, const std::string& fill, const std::string& border,
                   const std::string& text, const std::string& insert);
  // Paints the field for the canvas's current size; every <Configure> runs it.
  void redraw();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrune::widgets
