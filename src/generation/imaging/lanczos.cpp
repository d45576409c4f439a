/*
 * Enlarges a picture along one axis with a Lanczos-3 filter. lanczos_enlarge first works out, for
 * each output position, which source samples count and by how much; enlarge_image then allocates
 * the result and enlarge fills it by weighted sums. 8-bit pictures go through integer weights,
 * every other format through float, so 16-bit input comes back as float. Growing both axes takes
 * two calls, one for each value of `horizontal`.
 */
#include "generation/imaging/lanczos.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <numbers>

namespace kestrune::imaging {

namespace {

using vips::VImage;

constexpr double SUPPORT = 3.0;
// Fixed-point weights for 8-bit samples: 22 fractional bits leave room for the
// sum of a few taps of 255 with negative lobes in a 32-bit accumulator.
constexpr int PRECISION_BITS = 22;

// The limit at zero is returned directly, since the division would be 0/0 there.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

// Zero at every whole distance except 0, so a source sample that lies exactly on the centre passes
// through practically unchanged.
double lanczos3(double x) { return x > -SUPPORT && x < SUPPORT ? sinc(x) * sinc(x / SUPPORT) : 0.0; }

std::uint8_t clip8(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); }

struct FixedTaps {
  int first = 0;
  std::vector<std::int32_t> weights;
};

// Each weight is rounded on its own, so six of them can miss the exact total by about 3 units in
// 4194304. Times 255 that is far below half a grey level, and a flat area keeps its value.
std::vector<FixedTaps> fixed_point(const std::vector<LanczosTaps>& taps) {
  std::vector<FixedTaps> out(taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) {
    out[i].first = taps[i].first;
    for (double w : taps[i].weights)
      out[i].weights.push_back(static_cast<std::int32_t>(std::lround(w * (1 << PRECISION_BITS))));
  }
  return out;
}

// One output sample of 8-bit data: `at` points at the first tap's sample,
// `stride` bytes apart.
std::uint8_t filtered(const std::uint8_t* at, std::size_t stride, const FixedTaps& taps) {
  // Starts at half a unit so that the shift rounds to nearest instead of down. The negative lobes
  // can push the sum below 0 or above 255 next to hard edges, hence clip8.
  std::int64_t sum = std::int64_t{1} << (PRECISION_BITS - 1);
  for (std::int32_t w : taps.weights) {
    sum += static_cast<std::int64_t>(*at) * w;
    at += stride;
  }
  return clip8(sum >> PRECISION_BITS);
}

// No clamping here: overshoot beside an edge stays in the float result.
float filtered(const float* at, std::size_t stride, const LanczosTaps& taps) {
  double sum = 0.0;
  for (double w : taps.weights) {
    sum += static_cast<double>(*at) * w;
    at += stride;
  }
  return static_cast<float>(sum);
}

// Fills `out` (out_width x out_height, `bands` samples a pixel) from `in`,
// growing one axis with the taps given.
template <typename Sample, typename Taps>
void enlarge(const Sample* in, int in_width, Sample* out, int out_width, int out_height, int bands, bool horizontal,
             const std::vector<Taps>& taps) {
  // Row lengths are counted in samples, not pixels. They assume rows packed without padding, which
  // holds for the memory copies lanczos_enlarge passes in.
  const std::size_t in_row = static_cast<std::size_t>(in_width) * static_cast<std::size_t>(bands);
  const std::size_t out_row = static_cast<std::size_t>(out_width) * static_cast<std::size_t>(bands);
  for (int y = 0; y < out_height; ++y) {
    Sample* q = out + static_cast<std::size_t>(y) * out_row;
    if (horizontal) {
      const Sample* row = in + static_cast<std::size_t>(y) * in_row;
      for (int x = 0; x < out_width; ++x) {
        const Taps& t = taps[static_cast<std::size_t>(x)];
        const Sample* first = row + static_cast<std::size_t>(t.first) * static_cast<std::size_t>(bands);
        for (int b = 0; b < bands; ++b) *q++ = filtered(first + b, static_cast<std::size_t>(bands), t);
      }
    } else {
      // One set of taps serves the whole output row; stepping by in_row stays in the same column
      // and band.
      const Taps& t = taps[static_cast<std::size_t>(y)];
      const Sample* first = in + static_cast<std::size_t>(t.first) * in_row;
      for (std::size_t i = 0; i < out_row; ++i) *q++ = filtered(first + i, in_row, t);
    }
  }
}

template <typename Sample, typename Taps>
VImage enlarge_image(const VImage& source, int length, bool horizontal, const std::vector<Taps>& taps,
                     VipsBandFormat format) {
  const int bands = source.bands();
  const int out_width = horizontal ? length : source.width();
  const int out_height = horizontal ? source.height() : length;
  const std::size_t samples =
      static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height) * static_cast<std::size_t>(bands);
  // Allocated with GLib because the image takes the buffer over and releases it with g_free; until
  // then the unique_ptr frees it if anything throws.
  std::unique_ptr<void, void (*)(void*)> buffer(g_try_malloc(samples * sizeof(Sample)), g_free);
  if (!buffer) throw std::bad_alloc();
  enlarge(static_cast<const Sample*>(source.data()), source.width(), static_cast<Sample*>(buffer.get()), out_width,
          out_height, bands, horizontal, taps);
  const VImage out = VImage::new_from_memory_steal(buffer.release(), samples * sizeof(Sample), out_width, out_height,
                                                   bands, format);
  // An image built from raw memory does not know the source's colour interpretation, so it is
  // carried over.
  return out.copy(VImage::option()->set("interpretation", source.interpretation()));
}

}  // namespace

// The window stays three source samples to each side whatever the scale, which suits only an axis
// that grows. From 100 to 200, output 100 has its centre at 50.25 and reads samples 47 to 52. A
// length of zero or less gives an empty list.
std::vector<LanczosTaps> lanczos_enlarge_taps(int in_length, int out_length) {
  std::vector<LanczosTaps> out(static_cast<std::size_t>(std::max(0, out_length)));
  const double scale = static_cast<double>(in_length) / out_length;
  for (int i = 0; i < out_length; ++i) {
    const double centre = (i + 0.5) * scale;
    const int first = std::max(0, static_cast<int>(std::floor(centre - SUPPORT + 0.5)));
    const int end = std::min(in_length, static_cast<int>(std::floor(centre + SUPPORT + 0.5)));
    LanczosTaps& taps = out[static_cast<std::size_t>(i)];
    taps.first = first;
    double total = 0.0;
    for (int k = first; k < end; ++k) {
      const double w = lanczos3(k + 0.5 - centre);
      taps.weights.push_back(w);
      total += w;
    }
    // Near the borders the window is cut off, so the remaining weights are scaled back to a sum of
    // 1; otherwise the edges would change brightness.
    if (total != 0.0)
      for (double& w : taps.weights) w /= total;
  }
  return out;
}

VImage lanczos_enlarge(const VImage& image, int length, bool horizontal) {
  const int in_length = horizontal ? image.width() : image.height();
  const std::vector<LanczosTaps> taps = lanczos_enlarge_taps(in_length, length);
  if (image.format() == VIPS_FORMAT_UCHAR)
    return enlarge_image<std::uint8_t>(image.copy_memory(), length, horizontal, fixed_point(taps), VIPS_FORMAT_UCHAR);
  const VImage source = (image.format() == VIPS_FORMAT_FLOAT ? image : image.cast(VIPS_FORMAT_FLOAT)).copy_memory();
  return enlarge_image<float>(source, length, horizontal, taps, VIPS_FORMAT_FLOAT);
}

}  // namespace kestrune::imaging
