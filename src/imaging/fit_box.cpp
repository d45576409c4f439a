/*
 * Computes whole-pixel sizes from plain integers, holding no state. fit_within passes oversized
 * pictures to fit_inside, which rounds through scaled_side; shrink_to_fit weighs both neighbouring
 * whole numbers by ratio error instead, so the two can differ by a pixel.
 */
#include "imaging/fit_box.h"

#include <algorithm>
#include <cmath>

#include "core/rounding.h"

namespace kestrune::imaging {

namespace {

// The cast comes first so the division keeps its fraction; 1000 x 1 in 100 x 100 gives 0.1, raised
// to 1.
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

PixelSize fit_within(int width, int height, int box_width, int box_height) {
  // Must precede fit_inside, which would enlarge a small picture.
  if (width <= box_width && height <= box_height) return {std::max(1, width), std::max(1, height)};
  return fit_inside(width, height, box_width, box_height);
}

PixelSize shrink_to_fit(int width, int height, int box_width, int box_height) {
  box_width = std::max(1, box_width);
  box_height = std::max(1, box_height);
  // Also keeps a zero height out of the division below.
  if (width <= 0 || height <= 0 || (box_width >= width && box_height >= height)) return {width, height};
  const double aspect = static_cast<double>(width) / height;
  // Of the two whole numbers around `exact`, the one whose ratio error is
  // smaller; the lower one when both are equally close.
  auto closer = [](double exact, auto error) {
    const double low = std::floor(exact), high = std::ceil(exact);
    const double pick = error(high) < error(low) ? high : low;
    return static_cast<int>(std::max(1.0, pick));
  };
  if (static_cast<double>(box_width) / box_height >= aspect) {
    const int w = closer(box_height * aspect, [&](double n) { return std::abs(aspect - n / box_height); });
    return {w, box_height};
  }
  // Height 1.45 for 100 x 29 in 5 x 5 becomes 2: ratio 2.5 lies nearer 3.45 than 5 does. Zero
  // avoids division by n, and closer lifts it to 1.
  const int h = closer(box_width / aspect, [&](double n) { return n == 0 ? 0.0 : std::abs(aspect - box_width / n); });
  return {box_width, h};
}

}  // namespace kestrune::imaging
