#include "imaging/lanczos_reduce.h"

#include <glib.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/lanczos.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kestrune::imaging {

namespace reduce_detail {

namespace {

using vips::VImage;

// Weights in 14 fractional bits: a single weight (at most a little over 1
// where the edge folds the window) and 255 times any pair of them stay within
// the int16 lanes and int32 sums of the vector multiply-add.
constexpr int WEIGHT_BITS = 14;
constexpr int ONE = 1 << WEIGHT_BITS;
// Between the passes samples keep 6 fractional bits, clipped to the 8-bit
// range as libvips' 8-bit intermediate is: 255 << 6 and the lobes' overshoot
// fit in int16, and the output is rounded once.
constexpr int MID_BITS = 6;
constexpr int MID_MAX = 255 << MID_BITS;
// int16 weights per 128-bit register: each output's weights are padded to a
// multiple of this with zeros.
constexpr int LANES = 8;
// libvips evaluates its window at 1/64 steps of the sub-sample position.
constexpr double PHASES = 64.0;
// Source rows asked of the decoder at once.
constexpr int STRIP = 16;

// The most source rows kept for the vertical taps to gather (a factor of
// about 64). The window spans six rows per factor; beyond this each source
// row is instead added into the few output rows whose windows hold it as it
// arrives, so what is held stays a handful of rows at any factor.
constexpr int GATHERED_ROWS = 390;

// How one axis goes from `in_length` samples to `out_length`: the taps of each
// output sample over the source samples, edges already folded onto the first
// and last sample.
struct Axis {
  int in_length = 0;
  int out_length = 0;
  bool identity = true;  // no taps: out_length samples are the source's
  int stride = 0;        // weights per output sample, a multiple of LANES
  int widest = 0;        // the largest count
  std::vector<int> first, count;
  std::vector<std::int16_t> weights;  // out_length * stride
};

Axis plan_axis(int in_length, int out_length) {
  Axis axis;
  axis.in_length = in_length;
  axis.out_length = out_length;
  if (out_length >= in_length) return axis;
  // The whole window at every factor: a box average first (as libvips' and
  // Pillow's reducers offer, to save taps) folds the detail just under the
  // source's Nyquist rate back into the picture as moiré, on fabric, mesh or
  // knit as on a zone plate, and with the vector loops below it saves no time.
  const double residual = static_cast<double>(in_length) / out_length;
  axis.identity = false;
  const double offset = -0.5;
  const int points = 2 * static_cast<int>(std::rint(3.0 * residual)) + 1;
  const int reach = points / 2;
  axis.stride = (points + LANES - 1) / LANES * LANES;
  axis.first.resize(static_cast<std::size_t>(out_length));
  axis.count.resize(static_cast<std::size_t>(out_length));
  axis.weights.assign(static_cast<std::size_t>(out_length) * static_cast<std::size_t>(axis.stride), 0);
  std::vector<double> window(static_cast<std::size_t>(points));
  std::vector<double> folded;
  const int last = in_length - 1;
  for (int i = 0; i < out_length; ++i) {
    // The centre, in source samples whose first spans [0, 1).
    const double centre = (i + 0.5) * residual - 0.5 - offset;
    const int whole = static_cast<int>(centre);
    const double phase = std::floor((centre - whole) * PHASES + 0.5) / PHASES;
    const double half = phase + points / 2.0 - 1.0;
    double total = 0.0;
    for (int k = 0; k < points; ++k) {
      window[static_cast<std::size_t>(k)] = lanczos3_weight((k - half) / residual);
      total += window[static_cast<std::size_t>(k)];
    }
    // Samples beyond an edge repeat the edge sample: their weights fold onto it.
    const int from = whole - reach;
    const int lo = std::clamp(from, 0, last);
    const int hi = std::clamp(from + points - 1, 0, last);
    folded.assign(static_cast<std::size_t>(hi - lo + 1), 0.0);
    for (int k = 0; k < points; ++k)
      folded[static_cast<std::size_t>(std::clamp(from + k, 0, last) - lo)] += window[static_cast<std::size_t>(k)] / total;
    // Round each weight, then give what the rounding lost or added to the
    // largest, so that a flat source stays exactly flat.
    std::int16_t* w = axis.weights.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(axis.stride);
    int sum = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < folded.size(); ++k) {
      w[k] = static_cast<std::int16_t>(std::lround(folded[k] * ONE));
      sum += w[k];
      if (std::abs(folded[k]) > std::abs(folded[largest])) largest = k;
    }
    w[largest] = static_cast<std::int16_t>(w[largest] + (ONE - sum));
    axis.first[static_cast<std::size_t>(i)] = lo;
    axis.count[static_cast<std::size_t>(i)] = static_cast<int>(folded.size());
    axis.widest = std::max(axis.widest, static_cast<int>(folded.size()));
  }
  return axis;
}

// The source's rows in increasing order, asked of libvips a strip at a time.
// With `premultiplied` the colour bands of each strip are multiplied by its
// last band as it arrives, rounded to 8 bits.
class SourceRows {
 public:
  SourceRows(const VImage& image, bool premultiplied)
      : region_(vips::VRegion::new_from_image(image)),
        width_(image.width()),
        height_(image.height()),
        bands_(image.bands()),
        premultiplied_(premultiplied && bands_ > 1) {}

  const std::uint8_t* row(int y) {
    const std::size_t samples = static_cast<std::size_t>(width_) * static_cast<std::size_t>(bands_);
    if (y < top_ || y >= top_ + rows_) {
      top_ = y;
      rows_ = std::min(STRIP, height_ - y);
      region_.prepare(0, top_, width_, rows_);
      if (premultiplied_) {
        strip_.resize(samples * static_cast<std::size_t>(rows_));
        for (int r = 0; r < rows_; ++r)
          premultiply(region_.addr(0, top_ + r), strip_.data() + static_cast<std::size_t>(r) * samples);
      }
    }
    if (premultiplied_) return strip_.data() + static_cast<std::size_t>(y - top_) * samples;
    return region_.addr(0, y);
  }

 private:
  void premultiply(const std::uint8_t* in, std::uint8_t* out) const {
    const int colours = bands_ - 1;
    for (int x = 0; x < width_; ++x, in += bands_, out += bands_) {
      const unsigned alpha = in[colours];
      for (int b = 0; b < colours; ++b) {
        // round(c * a / 255) for every pair of 8-bit values.
        const unsigned t = in[b] * alpha + 128;
        out[b] = static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
      }
      out[colours] = static_cast<std::uint8_t>(alpha);
    }
  }

  vips::VRegion region_;
  int width_, height_, bands_;
  bool premultiplied_;
  int top_ = 0, rows_ = 0;
  std::vector<std::uint8_t> strip_;
};

// The rows of the source kept in a ring of the last `capacity`.
class KeptRows {
 public:
  KeptRows(SourceRows& source, std::size_t samples, int capacity)
      : source_(source),
        samples_(samples),
        capacity_(capacity),
        ring_(samples * static_cast<std::size_t>(capacity)) {}

  // Rows are asked for in non-decreasing order; `j` is at most `capacity`
  // rows behind the latest.
  const std::uint8_t* row(int j) {
    for (; made_ <= j; ++made_) make(made_);
    return slot(j);
  }

 private:
  std::uint8_t* slot(int j) {
    return ring_.data() + static_cast<std::size_t>(j % capacity_) * samples_;
  }

  void make(int j) { std::memcpy(slot(j), source_.row(j), samples_); }

  SourceRows& source_;
  std::size_t samples_;
  int capacity_;
  std::vector<std::uint8_t> ring_;
  int made_ = 0;
};

constexpr int MID_ROUND = 1 << (WEIGHT_BITS - MID_BITS - 1);
constexpr int OUT_SHIFT = WEIGHT_BITS + MID_BITS;
constexpr int OUT_ROUND = 1 << (OUT_SHIFT - 1);

// One intermediate row: the weighted sum of `count` source rows.
void vertical_plain(const std::uint8_t* const* rows, const std::int16_t* w, int count, std::size_t from,
                    std::size_t samples, std::int16_t* mid) {
  for (std::size_t s = from; s < samples; ++s) {
    std::int32_t sum = MID_ROUND;
    for (int k = 0; k < count; ++k) sum += static_cast<std::int32_t>(rows[k][s]) * w[k];
    mid[s] = static_cast<std::int16_t>(std::clamp(sum >> (WEIGHT_BITS - MID_BITS), 0, MID_MAX));
  }
}

// One output sample of one band: the taps over a plane of intermediate samples.
std::uint8_t horizontal_sample(const std::int16_t* plane, const std::int16_t* w, int count) {
  std::int32_t sum = OUT_ROUND;
  for (int k = 0; k < count; ++k) sum += static_cast<std::int32_t>(plane[k]) * w[k];
  return static_cast<std::uint8_t>(std::clamp(sum >> OUT_SHIFT, 0, 255));
}

#if defined(__SSE2__)

// Sixteen samples at a time, two rows per multiply-add: the bytes of both rows
// interleaved and widened to int16 pairs meet the pair of their weights.
std::size_t vertical_sse2(const std::uint8_t* const* rows, const std::int16_t* w, int count, std::size_t from,
                          std::size_t samples, std::int16_t* mid) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(MID_ROUND);
  const __m128i top = _mm_set1_epi16(static_cast<std::int16_t>(MID_MAX));
  std::size_t s = from;
  for (; s + 16 <= samples; s += 16) {
    __m128i acc0 = round, acc1 = round, acc2 = round, acc3 = round;
    // Rows in pairs; an odd last row pairs with itself at weight 0.
    for (int k = 0; k < count; k += 2) {
      const bool pair = k + 1 < count;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + s));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[pair ? k + 1 : k] + s));
      const __m128i weights = _mm_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(w[k])) |
                                             (pair ? static_cast<int>(static_cast<std::uint16_t>(w[k + 1])) << 16 : 0));
      const __m128i lo = _mm_unpacklo_epi8(a, b);
      const __m128i hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), weights));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), weights));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), weights));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), weights));
    }
    constexpr int shift = WEIGHT_BITS - MID_BITS;
    __m128i first = _mm_packs_epi32(_mm_srai_epi32(acc0, shift), _mm_srai_epi32(acc1, shift));
    __m128i second = _mm_packs_epi32(_mm_srai_epi32(acc2, shift), _mm_srai_epi32(acc3, shift));
    first = _mm_min_epi16(_mm_max_epi16(first, zero), top);
    second = _mm_min_epi16(_mm_max_epi16(second, zero), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + s), first);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(mid + s + 8), second);
  }
  return s;
}

#if defined(__x86_64__)

// The same as vertical_sse2, 32 samples at a time. The 256-bit unpacks and
// packs work within each 128-bit half, so the halves of the two packed
// results are put back in order on the way out.
__attribute__((target("avx2"))) std::size_t vertical_avx2(const std::uint8_t* const* rows, const std::int16_t* w,
                                                           int count, std::size_t samples, std::int16_t* mid) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i round = _mm256_set1_epi32(MID_ROUND);
  const __m256i top = _mm256_set1_epi16(static_cast<std::int16_t>(MID_MAX));
  std::size_t s = 0;
  for (; s + 32 <= samples; s += 32) {
    __m256i acc0 = round, acc1 = round, acc2 = round, acc3 = round;
    for (int k = 0; k < count; k += 2) {
      const bool pair = k + 1 < count;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + s));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[pair ? k + 1 : k] + s));
      const __m256i weights = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint16_t>(w[k])) |
                                                (pair ? static_cast<int>(static_cast<std::uint16_t>(w[k + 1])) << 16 : 0));
      const __m256i lo = _mm256_unpacklo_epi8(a, b);
      const __m256i hi = _mm256_unpackhi_epi8(a, b);
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(_mm256_unpacklo_epi8(lo, zero), weights));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(_mm256_unpackhi_epi8(lo, zero), weights));
      acc2 = _mm256_add_epi32(acc2, _mm256_madd_epi16(_mm256_unpacklo_epi8(hi, zero), weights));
      acc3 = _mm256_add_epi32(acc3, _mm256_madd_epi16(_mm256_unpackhi_epi8(hi, zero), weights));
    }
    constexpr int shift = WEIGHT_BITS - MID_BITS;
    // Samples 0-7 and 16-23, then 8-15 and 24-31.
    __m256i first = _mm256_packs_epi32(_mm256_srai_epi32(acc0, shift), _mm256_srai_epi32(acc1, shift));
    __m256i second = _mm256_packs_epi32(_mm256_srai_epi32(acc2, shift), _mm256_srai_epi32(acc3, shift));
    first = _mm256_min_epi16(_mm256_max_epi16(first, zero), top);
    second = _mm256_min_epi16(_mm256_max_epi16(second, zero), top);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mid + s), _mm256_permute2x128_si256(first, second, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mid + s + 16), _mm256_permute2x128_si256(first, second, 0x31));
  }
  return s;
}

bool has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool has_ssse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// The byte shuffles that take band `band` of eight three-band pixels out of
// the 16-bit samples of register `part` (samples 8 part to 8 part + 7) into
// its places among the eight, 0x80 (zero) elsewhere.
struct ThreeBandShuffles {
  alignas(16) std::uint8_t masks[3][3][16];
  ThreeBandShuffles() {
    for (int band = 0; band < 3; ++band)
      for (int part = 0; part < 3; ++part)
        for (int x = 0; x < 8; ++x) {
          const int sample = 3 * x + band - 8 * part;
          const bool here = sample >= 0 && sample < 8;
          masks[band][part][2 * x] = here ? static_cast<std::uint8_t>(2 * sample) : 0x80;
          masks[band][part][2 * x + 1] = here ? static_cast<std::uint8_t>(2 * sample + 1) : 0x80;
        }
  }
};

// The three bands of an intermediate row into their planes, eight pixels at
// a time; returns the pixels done.
__attribute__((target("ssse3"))) int split_three_ssse3(const std::int16_t* row, int width, std::int16_t* first,
                                                       std::int16_t* second, std::int16_t* third) {
  static const ThreeBandShuffles shuffles;
  std::int16_t* planes[3] = {first, second, third};
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const std::int16_t* at = row + static_cast<std::size_t>(3 * x);
    const __m128i parts[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16))};
    for (int band = 0; band < 3; ++band) {
      __m128i out = _mm_setzero_si128();
      for (int part = 0; part < 3; ++part)
        out = _mm_or_si128(out, _mm_shuffle_epi8(parts[part], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                                   shuffles.masks[band][part]))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[band] + x), out);
    }
  }
  return x;
}

#endif

__m128i dot_sse2(const std::int16_t* plane, const std::int16_t* w, int stride) {
  __m128i acc = _mm_setzero_si128();
  for (int k = 0; k < stride; k += LANES)
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + k)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k))));
  return acc;
}

// Four output samples of one band at a time: four dot products over the padded
// weights, their lanes summed by a transpose.
int horizontal_sse2(const std::int16_t* plane, const Axis& axis, int bands, int from, std::uint8_t* out) {
  const int stride = axis.stride;
  const __m128i round = _mm_set1_epi32(OUT_ROUND);
  int x = from;
  for (; x + 4 <= axis.out_length; x += 4) {
    __m128i acc[4];
    for (int j = 0; j < 4; ++j) {
      const auto i = static_cast<std::size_t>(x + j);
      acc[j] = dot_sse2(plane + axis.first[i], axis.weights.data() + i * static_cast<std::size_t>(stride), stride);
    }
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(acc[0], acc[1]), _mm_unpackhi_epi32(acc[0], acc[1]));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(acc[2], acc[3]), _mm_unpackhi_epi32(acc[2], acc[3]));
    __m128i sums = _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
    sums = _mm_srai_epi32(_mm_add_epi32(sums, round), OUT_SHIFT);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sums, sums), sums);
    const auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
    for (int j = 0; j < 4; ++j) out[static_cast<std::size_t>((x + j) * bands)] = static_cast<std::uint8_t>(four >> (8 * j));
  }
  return x;
}

#if defined(__x86_64__)

// The same as horizontal_sse2 for weights in whole multiples of 16, eight
// output samples at a time: one multiply-add covers 16 taps, and the eight
// sums are gathered by two rounds of pairwise adds.
__attribute__((target("avx2"))) int horizontal_avx2(const std::int16_t* plane, const Axis& axis, int bands,
                                                    std::uint8_t* out) {
  const int stride = axis.stride;
  if (stride % 16 != 0) return 0;
  const __m256i round = _mm256_set1_epi32(OUT_ROUND);
  int x = 0;
  for (; x + 8 <= axis.out_length; x += 8) {
    __m256i acc[8];
    for (int j = 0; j < 8; ++j) {
      const auto i = static_cast<std::size_t>(x + j);
      const std::int16_t* p = plane + axis.first[i];
      const std::int16_t* w = axis.weights.data() + i * static_cast<std::size_t>(stride);
      __m256i sum = _mm256_setzero_si256();
      for (int k = 0; k < stride; k += 16)
        sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k)),
                                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + k))));
      acc[j] = sum;
    }
    // Within each 128-bit half: the first four outputs' sums over that half,
    // then the last four's; the halves added give all eight in order.
    const __m256i first = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[0], acc[1]), _mm256_hadd_epi32(acc[2], acc[3]));
    const __m256i last = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[4], acc[5]), _mm256_hadd_epi32(acc[6], acc[7]));
    __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(first, last, 0x20),
                                    _mm256_permute2x128_si256(first, last, 0x31));
    sums = _mm256_srai_epi32(_mm256_add_epi32(sums, round), OUT_SHIFT);
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    const __m128i bytes = _mm_packus_epi16(words, words);
    std::uint8_t eight[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(eight), bytes);
    for (int j = 0; j < 8; ++j) out[static_cast<std::size_t>((x + j) * bands)] = eight[j];
  }
  return x;
}

#endif

#endif

class Reducer {
 public:
  Reducer(const VImage& image, int width, int height, ReduceLoops loops, bool premultiplied)
      : across_(plan_axis(image.width(), width)),
        down_(plan_axis(image.height(), height)),
        bands_(image.bands()),
        in_samples_(static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(bands_)),
        loops_(loops),
        source_(image, premultiplied),
        scattered_(down_.widest > GATHERED_ROWS),
        rows_(source_, in_samples_, scattered_ ? 1 : std::max(down_.widest, 1) + 1),
        mid_(in_samples_ + 16),
        planes_(static_cast<std::size_t>(bands_) * plane_length()) {
    if (scattered_) {
      open_slots_ = most_open_rows();
      sums_.resize(static_cast<std::size_t>(open_slots_) * in_samples_);
    }
  }

  // Output row `y` (width * bands samples) into `out`.
  void row(int y, std::uint8_t* out) {
    vertical(y);
    if (across_.identity) {
      const std::size_t samples = static_cast<std::size_t>(across_.out_length) * static_cast<std::size_t>(bands_);
      for (std::size_t s = 0; s < samples; ++s)
        out[s] = static_cast<std::uint8_t>((mid_[s] + (1 << (MID_BITS - 1))) >> MID_BITS);
      return;
    }
    split_into_planes();
    for (int b = 0; b < bands_; ++b) horizontal(plane(b), out + b);
  }

 private:
  std::size_t plane_length() const {
    return static_cast<std::size_t>(across_.in_length) + static_cast<std::size_t>(across_.stride) + LANES;
  }
  std::int16_t* plane(int b) { return planes_.data() + static_cast<std::size_t>(b) * plane_length(); }

  // How many output rows' windows hold one source row at most.
  int most_open_rows() const {
    int most = 1;
    for (int t = 0, u = 0; t < down_.out_length; ++t) {
      const int end = down_.first[static_cast<std::size_t>(t)] + down_.count[static_cast<std::size_t>(t)];
      u = std::max(u, t);
      while (u + 1 < down_.out_length && down_.first[static_cast<std::size_t>(u + 1)] < end) ++u;
      most = std::max(most, u - t + 1);
    }
    return most;
  }

  std::int32_t* sums_of(int t) {
    return sums_.data() + static_cast<std::size_t>(t % open_slots_) * in_samples_;
  }

  // Output row `y` of the vertical pass by scattering: the source rows up to
  // the end of its window are added into every open row they reach. The sums
  // are those the gathering loops make, so the bytes are the same.
  void vertical_scattered(int y) {
    const auto at = [](int t) { return static_cast<std::size_t>(t); };
    const int end = down_.first[at(y)] + down_.count[at(y)];
    for (; next_source_ < end; ++next_source_) {
      for (; started_ < down_.out_length && down_.first[at(started_)] <= next_source_; ++started_) {
        std::int32_t* sums = sums_of(started_);
        std::fill(sums, sums + in_samples_, std::int32_t{MID_ROUND});
      }
      const std::uint8_t* row = source_.row(next_source_);
      for (int t = y; t < started_; ++t) {
        const int k = next_source_ - down_.first[at(t)];
        if (k >= down_.count[at(t)]) continue;
        const std::int32_t w = down_.weights[at(t) * static_cast<std::size_t>(down_.stride) + at(k)];
        std::int32_t* sums = sums_of(t);
        for (std::size_t s = 0; s < in_samples_; ++s) sums[s] += static_cast<std::int32_t>(row[s]) * w;
      }
    }
    const std::int32_t* sums = sums_of(y);
    for (std::size_t s = 0; s < in_samples_; ++s)
      mid_[s] = static_cast<std::int16_t>(std::clamp(sums[s] >> (WEIGHT_BITS - MID_BITS), 0, MID_MAX));
  }

  void vertical(int y) {
    if (scattered_) {
      vertical_scattered(y);
      return;
    }
    if (down_.identity) {
      const std::uint8_t* in = rows_.row(y);
      for (std::size_t s = 0; s < in_samples_; ++s) mid_[s] = static_cast<std::int16_t>(in[s] << MID_BITS);
      return;
    }
    const auto i = static_cast<std::size_t>(y);
    const int count = down_.count[i];
    const std::int16_t* w = down_.weights.data() + i * static_cast<std::size_t>(down_.stride);
    std::uint8_t const* rows[64];
    std::vector<const std::uint8_t*> many;
    const std::uint8_t** at = rows;
    if (count > 64) {
      many.resize(static_cast<std::size_t>(count));
      at = many.data();
    }
    for (int k = 0; k < count; ++k) at[k] = rows_.row(down_.first[i] + k);
    std::size_t done = 0;
#if defined(__x86_64__)
    if (loops_ == ReduceLoops::vector && has_avx2()) done = vertical_avx2(at, w, count, in_samples_, mid_.data());
#endif
#if defined(__SSE2__)
    if (loops_ != ReduceLoops::plain) done = vertical_sse2(at, w, count, done, in_samples_, mid_.data());
#endif
    vertical_plain(at, w, count, done, in_samples_, mid_.data());
  }

  // The intermediate row as one plane of int16 per band. What lies past the
  // row's samples is read only against zero weights.
  void split_into_planes() {
    const int width = across_.in_length;
    int done = 0;
#if defined(__x86_64__)
    if (bands_ == 3 && loops_ == ReduceLoops::vector && has_ssse3())
      done = split_three_ssse3(mid_.data(), width, plane(0), plane(1), plane(2));
#endif
    if (done == width) return;
    for (int b = 0; b < bands_; ++b) {
      std::int16_t* p = plane(b);
      const std::int16_t* in = mid_.data() + b;
      for (int x = done; x < width; ++x) p[x] = in[static_cast<std::size_t>(x * bands_)];
    }
  }

  void horizontal(const std::int16_t* p, std::uint8_t* out) {
    if (across_.identity) {
      for (int x = 0; x < across_.out_length; ++x)
        out[static_cast<std::size_t>(x * bands_)] =
            static_cast<std::uint8_t>((p[x] + (1 << (MID_BITS - 1))) >> MID_BITS);
      return;
    }
    int x = 0;
#if defined(__x86_64__)
    if (loops_ == ReduceLoops::vector && has_avx2()) x = horizontal_avx2(p, across_, bands_, out);
#endif
#if defined(__SSE2__)
    if (loops_ != ReduceLoops::plain) x = horizontal_sse2(p, across_, bands_, x, out);
#endif
    for (; x < across_.out_length; ++x) {
      const auto i = static_cast<std::size_t>(x);
      out[static_cast<std::size_t>(x * bands_)] = horizontal_sample(
          p + across_.first[i], across_.weights.data() + i * static_cast<std::size_t>(across_.stride), across_.count[i]);
    }
  }

  Axis across_, down_;
  int bands_;
  std::size_t in_samples_;
  ReduceLoops loops_;
  SourceRows source_;
  bool scattered_;
  KeptRows rows_;
  int open_slots_ = 1;
  std::vector<std::int32_t> sums_;
  int next_source_ = 0, started_ = 0;
  std::vector<std::int16_t> mid_;
  std::vector<std::int16_t> planes_;
};

}  // namespace

}  // namespace reduce_detail

bool lanczos_reducible(const vips::VImage& image) {
  return image.format() == VIPS_FORMAT_UCHAR && image.bands() >= 1 && image.bands() <= 4 &&
         image.coding() == VIPS_CODING_NONE;
}

namespace {

vips::VImage reduced(const vips::VImage& image, int width, int height, ReduceLoops loops, bool premultiplied) {
  width = std::clamp(width, 1, image.width());
  height = std::clamp(height, 1, image.height());
  // An image of libvips' own making, with every field of the source (as its
  // operations copy them), sized and filled here.
  VipsImage* made = vips_image_new_memory();
  vips::VImage out(made);
  if (vips_image_pipelinev(made, VIPS_DEMAND_STYLE_THINSTRIP, image.get_image(), nullptr) != 0)
    throw vips::VError();
  made->Xsize = width;
  made->Ysize = height;
  if (vips_image_write_prepare(made) != 0) throw vips::VError();
  reduce_detail::Reducer reducer(image, width, height, loops, premultiplied);
  for (int y = 0; y < height; ++y) reducer.row(y, VIPS_IMAGE_ADDR(made, 0, y));
  return out;
}

}  // namespace

vips::VImage lanczos_reduce(const vips::VImage& image, int width, int height, ReduceLoops loops) {
  return reduced(image, width, height, loops, false);
}

vips::VImage lanczos_reduce_premultiplied(const vips::VImage& image, int width, int height, ReduceLoops loops) {
  return reduced(image, width, height, loops, true);
}

}  // namespace kestrune::imaging
