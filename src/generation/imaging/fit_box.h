#pragma once
// The size a picture takes inside a box with its proportions kept.
namespace kestrune {

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

namespace imaging {

// The largest size of a `width` x `height` picture inside the box with its
// proportions kept, smaller pictures enlarged: a picture relatively wider
// than the box takes the box's width, any other its height; the other side
// is rounded to the nearest pixel (a half to the even neighbour), at least 1.
PixelSize fit_inside(int width, int height, int box_width, int box_height);

}  // namespace imaging
}  // namespace kestrune
