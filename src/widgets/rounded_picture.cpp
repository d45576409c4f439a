#include "widgets/rounded_picture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "core/error.h"
#include "ui/photo.h"
#include "ui/tk.h"

namespace kestrune::widgets {

namespace {

using Colour = std::array<std::uint8_t, 3>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Colour parse_colour(std::string_view text) {
  Colour out{};
  bool ok = text.size() == 7 && text[0] == '#';
  for (size_t i = 0; ok && i < 3; ++i) {
    int hi = hex_digit(text[1 + 2 * i]), lo = hex_digit(text[2 + 2 * i]);
    ok = hi >= 0 && lo >= 0;
    if (ok) out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!ok) throw Error("圆角图片的颜色不是 #rrggbb：" + std::string(text));
  return out;
}

// Whether the centre of pixel (x, y) lies inside the rounded rectangle that
// spans [lo, hi) on both axes with corner radius r.
bool inside(int x, int y, double lo, double hi, double r) {
  const double px = x + 0.5, py = y + 0.5;
  if (px < lo || px >= hi || py < lo || py >= hi) return false;
  // The nearest point of the rectangle inset by r; within r of it is inside.
  const double cx = px < lo + r ? lo + r : (px > hi - r ? hi - r : px);
  const double cy = py < lo + r ? lo + r : (py > hi - r ? hi - r : py);
  const double dx = px - cx, dy = py - cy;
  return dx * dx + dy * dy <= r * r;
}

}  // namespace

int rounded_picture_size(double scale) {
  return std::max(1, static_cast<int>(std::lround(ROUNDED_PICTURE_SIZE * scale)));
}

std::string rounded_picture_rgba(const RoundedPicture& picture, double scale) {
  if (picture.radius < 0 || picture.radius > (ROUNDED_PICTURE_SIZE - 2) / 2)
    throw Error("圆角半径超出范围：" + std::to_string(picture.radius));
  const Colour fill = parse_colour(picture.fill), border = parse_colour(picture.border),
               corner = parse_colour(picture.corner);
  const int size = rounded_picture_size(scale);
  // One pixel each at 96 dpi: the ring left in the corner colour, and the
  // outline on the box's edge; the fill is what lies inside the outline.
  const double line = std::max(1L, std::lround(scale));
  const double lo = line, hi = size - line, r = picture.radius * scale;
  const double inner_r = r > line ? r - line : 0;
  std::string rgba(static_cast<size_t>(size) * size * 4, '\0');
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const Colour& c =
          inside(x, y, lo + line, hi - line, inner_r) ? fill : (inside(x, y, lo, hi, r) ? border : corner);
      const size_t at = (static_cast<size_t>(y) * size + x) * 4;
      rgba[at] = static_cast<char>(c[0]);
      rgba[at + 1] = static_cast<char>(c[1]);
      rgba[at + 2] = static_cast<char>(c[2]);
      rgba[at + 3] = static_cast<char>(0xff);
    }
  return rgba;
}

ui::Photo rounded_picture_photo(ui::Tk& tk, const RoundedPicture& picture) {
  const double scale = tk.pixel_scale();
  const int size = rounded_picture_size(scale);
  return ui::Photo::from_screen_rgba(tk, size, size, rounded_picture_rgba(picture, scale));
}

}  // namespace kestrune::widgets
