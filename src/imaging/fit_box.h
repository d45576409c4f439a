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

// The size of a `width` x `height` picture shrunk to fit the box with its
// proportions kept; a picture that already fits keeps its size (nothing is
// enlarged). The side that does not reach the box becomes whichever of its two
// nearest whole numbers keeps the proportions closer (the smaller one on a
// tie), at least 1: 2000 x 3000 in 2048 x 2048 gives 1365 x 2048. A box side
// under 1 counts as 1.
PixelSize shrink_to_fit(int width, int height, int box_width, int box_height);

// A `width` x `height` picture fitted into the box with its proportions kept,
// never enlarged: a picture within the box keeps its size (sides under 1 count
// as 1), a larger one gets fit_inside.
PixelSize fit_within(int width, int height, int box_width, int box_height);

}  // namespace imaging
}  // namespace kestrune
