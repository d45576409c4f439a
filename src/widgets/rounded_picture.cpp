#include "widgets/rounded_picture.h"

#include <array>
#include <cstdint>

#include "core/error.h"
#include "ui/photo.h"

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

std::string rounded_picture_rgba(const RoundedPicture& picture) {
  constexpr int size = ROUNDED_PICTURE_SIZE;
  if (picture.radius < 0 || picture.radius > (size - 2) / 2)
    throw Error("圆角半径超出范围：" + std::to_string(picture.radius));
  const Colour fill = parse_colour(picture.fill), border = parse_colour(picture.border),
               corner = parse_colour(picture.corner);
  // The box covers pixels 1..28; the outline is its outermost pixel ring,
  // the fill what lies inside the box shrunk by one pixel.
  const double lo = 1, hi = size - 1, r = picture.radius;
  std::string rgba(static_cast<size_t>(size) * size * 4, '\0');
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const Colour& c =
          inside(x, y, lo + 1, hi - 1, r > 1 ? r - 1 : 0) ? fill : (inside(x, y, lo, hi, r) ? border : corner);
      const size_t at = (static_cast<size_t>(y) * size + x) * 4;
      rgba[at] = static_cast<char>(c[0]);
      rgba[at + 1] = static_cast<char>(c[1]);
      rgba[at + 2] = static_cast<char>(c[2]);
      rgba[at + 3] = static_cast<char>(0xff);
    }
  return rgba;
}

ui::Photo rounded_picture_photo(ui::Tk& tk, const RoundedPicture& picture) {
  return ui::Photo::from_rgba(tk, ROUNDED_PICTURE_SIZE, ROUNDED_PICTURE_SIZE, rounded_picture_rgba(picture));
}

}  // namespace kestrune::widgets
