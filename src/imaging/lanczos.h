#pragma once
// Lanczos-3 enlargement of one axis, the half of an exact resize that libvips
// does not do with Lanczos (it interpolates growing axes bicubically).
#include <vips/vips8>

#include <vector>

namespace kestrune::imaging {

// The taps of one output sample: input samples [first, first + weights.size())
// weighted by `weights`, which sum to 1.
struct LanczosTaps {
  int first = 0;
  std::vector<double> weights;
};

// The taps of every output sample when `in_length` samples grow to
// `out_length` (>= in_length). Output sample i is centred on input position
// (i + 0.5) * in_length / out_length; the Lanczos-3 window covers the input
// samples whose centres lie within three samples of it, cut at the edges and
// renormalised.
std::vector<LanczosTaps> lanczos_enlarge_taps(int in_length, int out_length);

// The Lanczos-3 window at `x` input samples from the centre: sinc(x) sinc(x/3)
// within three samples, 0 beyond.
double lanczos3_weight(double x);

// The picture with its width (`horizontal`) or height grown to `length` (not
// less than it is). 8-bit pictures are filtered in fixed point and rounded to
// the nearest level; other formats are filtered in floating point and come
// back as float. The picture is held whole in memory, input and output.
vips::VImage lanczos_enlarge(const vips::VImage& image, int length, bool horizontal);

}  // namespace kestrune::imaging
