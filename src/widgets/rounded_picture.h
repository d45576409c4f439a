#pragma once
// The small rounded-rectangle picture that themed buttons and fields draw
// their frame with: Tk cuts it into nine parts, so the corners keep their
// radius at any widget size, and the part outside the rectangle takes the
// colour of the surface behind the widget.
#include <string>
#include <string_view>

namespace kestrune::ui {
class Photo;
class Tk;
}  // namespace kestrune::ui

namespace kestrune::widgets {

// Width and height of every rounded picture at 96 dpi, in pixels.
inline constexpr int ROUNDED_PICTURE_SIZE = 30;

// Width and height of the picture drawn at `scale` (2 at 192 dpi), in screen
// pixels: the 96-dpi size times the scale, rounded.
int rounded_picture_size(double scale);

// Colours as "#rrggbb".
struct RoundedPicture {
  int radius = 8;
  std::string fill;    // inside the rectangle
  std::string border;  // 1-pixel outline on the rectangle's edge
  std::string corner;  // everything outside the rectangle
};

// The picture's pixels, 4 bytes (RGBA, fully opaque) a pixel, rows top down:
// first all `corner`, then the rounded rectangle with its box from (1, 1) to
// (28, 28) inclusive, so the outermost ring stays in the corner colour.
// Throws kestrune::Error for a colour that is not "#rrggbb" or a radius
// outside 0..14.
//
// At a `scale` other than 1 the picture is drawn anew at
// rounded_picture_size(scale), its radius, outline and outer ring times the
// scale (ring and outline at least one pixel), not enlarged from the 96-dpi
// one: a theme element cuts it at its border times the scale, and an
// enlarged picture's curve ran past that cut into the edges Tk repeats along
// the widget, which then showed a broken outline.
std::string rounded_picture_rgba(const RoundedPicture& picture, double scale = 1);

// The same picture as a Tk photo image of the interpreter, drawn at the
// interpreter's pixel scale in screen pixels.
ui::Photo rounded_picture_photo(ui::Tk& tk, const RoundedPicture& picture);

}  // namespace kestrune::widgets
