#pragma once
// Fine detail for the reduction tests and benchmarks, and the exact
// convolution they are measured against.
#include <vips/vips8>

#include <string>
#include <vector>

namespace kestrune::testing {

// An 8-bit grey square of detail up to the Nyquist rate: "zone plate" (every
// frequency, the highest at the edges) or "weave" (a knit-like pattern of
// periods just over 2 samples).
vips::VImage fine_pattern(int side, const char* kind);

// A straight separable Lanczos-3 in double of a one-band 8-bit picture, down
// first, then across: each output sample centred on (i + 0.5) * factor, the
// window stretched by the whole factor, edge samples repeated. With
// `eight_bit`, each pass is rounded to 8 bits as an 8-bit two-pass resizer
// rounds it. Row-major samples.
std::vector<double> exact_lanczos(const vips::VImage& grey, int out_width, int out_height, bool eight_bit = false);

// PSNR in dB of `samples` against `reference`, both of the same length.
double psnr_against(const std::vector<double>& reference, const std::vector<double>& samples);

// The first band's samples, row-major.
std::vector<double> samples_of(const vips::VImage& picture);

// Pictures in other colour spaces and depths than 8-bit sRGB, each of a light
// grey ground with a pure red block over [16, 48) x [12, 36) of 64 x 48.
struct ColourSource {
  const char* name;
  const char* suffix;
  std::string bytes;
};
std::vector<ColourSource> red_block_sources();

// Whether the pixel at the block's centre reads as the red it was (whatever
// the conversion's gamut makes of it) and opaque.
bool reads_red(const vips::VImage& picture);

}  // namespace kestrune::testing
