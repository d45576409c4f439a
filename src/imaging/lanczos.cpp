/*
 * Enlarges a picture along one axis with a three-lobed Lanczos kernel. The taps, meaning which
 * input samples each output sample reads and with what weights, are worked out once per output
 * position in double precision, then flattened into one table that every row or column shares.
 * Samples of 8 bits run through 32-bit fixed-point sums and stay 8-bit; every other format is cast
 * to float and comes back as float. The result is written to one packed buffer that libvips then
 * owns. A picture that grows both ways takes two calls, one for each direction.
 */
#include "imaging/lanczos.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <numbers>
#include <type_traits>

namespace kestrune::imaging {

namespace {

using vips::VImage;

// Reach of the kernel on each side of an output sample's centre, in input samples, so a sample
// away from the edges reads six inputs.
constexpr double SUPPORT = 3.0;
// Fixed-point weights for 8-bit samples: 22 fractional bits leave room for the
// sum of a few taps of 255 with negative lobes in a 32-bit accumulator.
constexpr int PRECISION_BITS = 22;

// At zero the quotient would be 0/0, a NaN that would spread through the whole weight sum, so the
// limit 1 is returned instead.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

// A sinc windowed by a wider sinc. It is 1 at distance 0, practically 0 at the other whole
// distances and negative between 1 and 2 (about -0.135 at 1.5), which is why sums can overshoot
// the range of the samples.
double lanczos3(double x) { return x > -SUPPORT && x < SUPPORT ? sinc(x) * sinc(x / SUPPORT) : 0.0; }

// The taps of every output sample in one flat table: sample i reads
// `count[i]` inputs from `first[i]` with the weights from `at[i]`.
template <typename Weight>
struct TapTable {
  std::vector<int> first, count;
  std::vector<std::size_t> at;
  std::vector<Weight> weights;
};

template <typename Weight>
TapTable<Weight> table_of(const std::vector<LanczosTaps>& taps) {
  TapTable<Weight> out;
  for (const LanczosTaps& t : taps) {
    out.first.push_back(t.first);
    out.count.push_back(static_cast<int>(t.weights.size()));
    // Taken before this sample's weights are appended, so it is the offset of the first of them:
    // samples with 3, 4 and 4 taps start at 0, 3 and 7.
    out.at.push_back(out.weights.size());
    for (double w : t.weights) {
      if constexpr (std::is_integral_v<Weight>)
        out.weights.push_back(static_cast<Weight>(std::lround(w * (1 << PRECISION_BITS))));
      else
        out.weights.push_back(static_cast<Weight>(w));
    }
  }
  return out;
}

// 8-bit samples sum in 32 bits: 255 times weights whose magnitudes add up to
// well under 2, in 22 fractional bits, starting from one half for rounding.
using Sum8 = std::int32_t;
constexpr Sum8 HALF = Sum8{1} << (PRECISION_BITS - 1);

// HALF is already in the sum, so the shift rounds to nearest: 100.6 becomes 101.1 and then 101.
// Clamping has to come before the narrowing, or an overshoot to 256 would wrap to 0 and a negative
// sum to a bright value.
std::uint8_t clip8(Sum8 sum) { return static_cast<std::uint8_t>(std::clamp<Sum8>(sum >> PRECISION_BITS, 0, 255)); }

// One row grown across; `Bands` fixed where it is known, so the band loop
// unrolls.
template <int Bands>
void grow_row(const std::uint8_t* in, std::uint8_t* out, int out_width, int bands,
              const TapTable<std::int32_t>& taps) {
  const int n = Bands > 0 ? Bands : bands;
  for (int x = 0; x < out_width; ++x) {
    const std::uint8_t* p = in + static_cast<std::size_t>(taps.first[static_cast<std::size_t>(x)]) * n;
    const std::int32_t* w = taps.weights.data() + taps.at[static_cast<std::size_t>(x)];
    const int count = taps.count[static_cast<std::size_t>(x)];
    Sum8 sums[4] = {HALF, HALF, HALF, HALF};
    // With a fixed band count one pass over the taps sums all bands together; `sums` has room for
    // four, the largest count instantiated. The other branch takes band after band with a single
    // sum, and so has no such limit.
    if (Bands > 0) {
      for (int k = 0; k < count; ++k, p += n)
        for (int b = 0; b < n; ++b) sums[b] += static_cast<Sum8>(p[b]) * w[k];
      for (int b = 0; b < n; ++b) *out++ = clip8(sums[b]);
    } else {
      for (int b = 0; b < n; ++b) {
        Sum8 sum = HALF;
        for (int k = 0; k < count; ++k) sum += static_cast<Sum8>(p[k * n + b]) * w[k];
        *out++ = clip8(sum);
      }
    }
  }
}

void grow_across(const std::uint8_t* in, int in_width, std::uint8_t* out, int out_width, int height, int bands,
                 const TapTable<std::int32_t>& taps) {
  const std::size_t in_row = static_cast<std::size_t>(in_width) * static_cast<std::size_t>(bands);
  const std::size_t out_row = static_cast<std::size_t>(out_width) * static_cast<std::size_t>(bands);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = in + static_cast<std::size_t>(y) * in_row;
    std::uint8_t* q = out + static_cast<std::size_t>(y) * out_row;
    // The band count is settled once per row, outside the pixel loop; anything above four bands
    // takes the general version.
    switch (bands) {
      case 1: grow_row<1>(row, q, out_width, bands, taps); break;
      case 2: grow_row<2>(row, q, out_width, bands, taps); break;
      case 3: grow_row<3>(row, q, out_width, bands, taps); break;
      case 4: grow_row<4>(row, q, out_width, bands, taps); break;
      default: grow_row<0>(row, q, out_width, bands, taps); break;
    }
  }
}

// Growing down, each output row is a weighted sum of whole input rows, which
// the compiler turns into vector code.
void grow_down(const std::uint8_t* in, std::size_t row_samples, std::uint8_t* out, int out_height,
               const TapTable<std::int32_t>& taps) {
  // One accumulator for each sample of a row, reused for every output row and therefore reset to
  // HALF each time.
  std::vector<Sum8> sums(row_samples);
  for (int y = 0; y < out_height; ++y) {
    std::fill(sums.begin(), sums.end(), HALF);
    const auto i = static_cast<std::size_t>(y);
    for (int k = 0; k < taps.count[i]; ++k) {
      const std::uint8_t* row = in + static_cast<std::size_t>(taps.first[i] + k) * row_samples;
      const Sum8 w = taps.weights[taps.at[i] + static_cast<std::size_t>(k)];
      for (std::size_t s = 0; s < row_samples; ++s) sums[s] += static_cast<Sum8>(row[s]) * w;
    }
    std::uint8_t* q = out + i * row_samples;
    for (std::size_t s = 0; s < row_samples; ++s) q[s] = clip8(sums[s]);
  }
}

// The float form needs neither rounding nor clamping, so overshoots stay in the result. `out`
// simply runs on from row to row, as the rows are packed without gaps.
void grow_across(const float* in, int in_width, float* out, int out_width, int height, int bands,
                 const TapTable<float>& taps) {
  const std::size_t in_row = static_cast<std::size_t>(in_width) * static_cast<std::size_t>(bands);
  for (int y = 0; y < height; ++y) {
    const float* row = in + static_cast<std::size_t>(y) * in_row;
    for (int x = 0; x < out_width; ++x) {
      const auto i = static_cast<std::size_t>(x);
      const float* p = row + static_cast<std::size_t>(taps.first[i]) * static_cast<std::size_t>(bands);
      const float* w = taps.weights.data() + taps.at[i];
      for (int b = 0; b < bands; ++b) {
        float sum = 0.0f;
        for (int k = 0; k < taps.count[i]; ++k) sum += p[k * bands + b] * w[k];
        *out++ = sum;
      }
    }
  }
}

void grow_down(const float* in, std::size_t row_samples, float* out, int out_height, const TapTable<float>& taps) {
  for (int y = 0; y < out_height; ++y) {
    const auto i = static_cast<std::size_t>(y);
    float* q = out + i * row_samples;
    // The sums build up in the output row itself, whose memory comes uninitialised from the
    // allocator.
    std::fill(q, q + row_samples, 0.0f);
    for (int k = 0; k < taps.count[i]; ++k) {
      const float* row = in + static_cast<std::size_t>(taps.first[i] + k) * row_samples;
      const float w = taps.weights[taps.at[i] + static_cast<std::size_t>(k)];
      for (std::size_t s = 0; s < row_samples; ++s) q[s] += row[s] * w;
    }
  }
}

// `Sample` has to match both `format` and the pixels of `source`, which must already lie in memory
// as packed rows, since they are read through a plain pointer.
template <typename Sample>
VImage enlarge_image(const VImage& source, int length, bool horizontal, const std::vector<LanczosTaps>& taps,
                     VipsBandFormat format) {
  using Weight = std::conditional_t<std::is_same_v<Sample, std::uint8_t>, std::int32_t, float>;
  const TapTable<Weight> table = table_of<Weight>(taps);
  const int bands = source.bands();
  const int out_width = horizontal ? length : source.width();
  const int out_height = horizontal ? source.height() : length;
  const std::size_t samples =
      static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height) * static_cast<std::size_t>(bands);
  // GLib's allocator, because libvips releases a stolen buffer with g_free. The "try" form returns
  // null where g_malloc would end the program; it also does so for zero bytes, so a `length` of 0
  // ends in bad_alloc.
  std::unique_ptr<void, void (*)(void*)> buffer(g_try_malloc(samples * sizeof(Sample)), g_free);
  if (!buffer) throw std::bad_alloc();
  const auto* in = static_cast<const Sample*>(source.data());
  auto* out = static_cast<Sample*>(buffer.get());
  if (horizontal)
    grow_across(in, source.width(), out, out_width, out_height, bands, table);
  else
    grow_down(in, static_cast<std::size_t>(out_width) * static_cast<std::size_t>(bands), out, out_height, table);
  const VImage image = VImage::new_from_memory_steal(buffer.release(), samples * sizeof(Sample), out_width, out_height,
                                                     bands, format);
  // An image made from bare memory knows nothing of its colours, so the interpretation is set
  // again on a copy that shares the pixels. Other metadata of the source is not carried over.
  return image.copy(VImage::option()->set("interpretation", source.interpretation()));
}

}  // namespace

double lanczos3_weight(double x) { return lanczos3(x); }

// The kernel keeps its width whatever the scale, which suits enlarging only. From 4 samples to 8,
// output 0 has its centre at 0.25 and would read inputs -3 to 2; cut off at the edge, it reads 0
// to 2, at distances 0.25, 1.25 and 2.25.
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
    // Weights are scaled to add up to 1, also where the edge cut some off, so a flat area keeps
    // its value right up to the border. With no taps the total is 0 and there is nothing to
    // divide.
    if (total != 0.0)
      for (double& w : taps.weights) w /= total;
  }
  return out;
}

VImage lanczos_enlarge(const VImage& image, int length, bool horizontal) {
  const int in_length = horizontal ? image.width() : image.height();
  const std::vector<LanczosTaps> taps = lanczos_enlarge_taps(in_length, length);
  if (image.format() == VIPS_FORMAT_UCHAR)
    return enlarge_image<std::uint8_t>(image.copy_memory(), length, horizontal, taps, VIPS_FORMAT_UCHAR);
  // Formats other than 8-bit are not cast back: a 16-bit picture returns as float, and the caller
  // converts it if needed.
  const VImage source = (image.format() == VIPS_FORMAT_FLOAT ? image : image.cast(VIPS_FORMAT_FLOAT)).copy_memory();
  return enlarge_image<float>(source, length, horizontal, taps, VIPS_FORMAT_FLOAT);
}

}  // namespace kestrune::imaging
