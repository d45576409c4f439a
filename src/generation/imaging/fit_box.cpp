#include "generation/imaging/fit_box.h"

#include <algorithm>

#include "core/rounding.h"

namespace kestrune::imaging {

namespace {

int scaled_side(long long side, long long numerator, long long denominator) {
  const long long v = round_half_even_int(static_cast<double>(side) * numerator / denominator);
  return static_cast<int>(std::max(1LL, v));
}

}  // namespace

PixelSize fit_inside(int width, int height, int box_width, int box_height) {
  if (width <= 0 || height <= 0) return {box_width, box_height};
  // Compared as products, so an exact box ratio never counts as wider.
  if (static_cast<long long>(width) * box_height > static_cast<long long>(height) * box_width)
    return {box_width, scaled_side(height, box_width, width)};
  return {scaled_side(width, box_height, height), box_height};
}

}  // namespace kestrune::imaging
