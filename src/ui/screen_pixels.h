#pragma once
// The layout speaks in pixels of a 96-dpi screen; on a denser screen Tk::eval
// turns them into screen pixels on the way in and screen pixels back into
// layout pixels on the way out, so that every size the program gives, reads
// and computes stays in one unit whatever the density.
#include <optional>
#include <string>

#include "ui/tk.h"

namespace kestrune::ui {

// `words` with their layout sizes in screen pixels; empty when nothing
// changes. Sizes with a unit ("3i", "10p") and names stay as they are.
std::optional<Words> screen_pixel_words(Tk& tk, const Words& words);
// The result of `words` with the screen pixels it reports (geometry,
// measures, canvas boxes) in layout pixels.
std::string layout_pixel_result(Tk& tk, const Words& words, std::string result);
// How many times larger a picture is drawn at `scale`: the scale when it is a
// whole number, else 1 (Tk enlarges pictures only by whole factors).
int picture_zoom(double scale);
// The Tcl side: `::kestrune::layout_px` for the event fields (%w, %x, ...)
// that bindings pass on.
void define_layout_pixel_commands(Tk& tk);

}  // namespace kestrune::ui
