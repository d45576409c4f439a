/*
 * Makes demanding grey test pictures, computes a reference reduction of them in double precision
 * and scores another result against it in decibels. A pattern goes through exact_lanczos for the
 * reference, samples_of turns a reduced picture into the same row-major layout, and psnr_against
 * compares the two vectors. A separate pair covers colour: red_block_sources encodes one marked
 * picture in several colour spaces and depths, and reads_red checks the block's centre after
 * decoding.
 */
#include "images/fine_detail.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include <glib.h>

namespace kestrune::testing {

using vips::VImage;

// Fine detail up to the Nyquist rate: a zone plate (every frequency, the
// highest at the edges) and a knit-like weave of periods just over 2 samples.
VImage fine_pattern(int side, const char* kind) {
  std::vector<std::uint8_t> samples;
  samples.reserve(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
  // Any other name gives the weave; an unknown kind is not reported.
  const bool zone = std::string(kind) == "zone plate";
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Measured from the picture's middle to pixel centres, which makes the rings symmetrical.
      const double dx = x + 0.5 - side / 2.0, dy = y + 0.5 - side / 2.0;
      // The phase pi * r^2 / side rises by r / side cycles per sample, so at the middle of an
      // edge, r = side / 2, it reaches 0.5, the Nyquist rate. The plate spans 0.5 to 254.5 and the
      // weave stays within 7.5 to 247.5, so the clamp below cuts nothing off.
      const double v = zone ? 127.5 + 127.0 * std::cos(std::numbers::pi * (dx * dx + dy * dy) / side)
                            : 127.5 + 90.0 * std::sin(2.0 * std::numbers::pi * x / 2.2) *
                                          std::sin(2.0 * std::numbers::pi * (y + 0.3 * x) / 2.7) +
                                  30.0 * std::cos(x / 17.0 + y / 23.0);
      samples.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))));
    }
  // The copying constructor is needed because the samples vector is gone once the function
  // returns.
  return VImage(vips_image_new_from_memory_copy(samples.data(), samples.size(), side, side, 1, VIPS_FORMAT_UCHAR));
}

// A straight separable Lanczos-3 in double: each output sample centred on
// (i + 0.5) * factor, the window stretched by the whole factor, edge samples
// repeated. With `eight_bit`, each pass is rounded to 8 bits as an 8-bit
// two-pass resizer rounds it.
std::vector<double> exact_lanczos(const VImage& grey, int out_width, int out_height, bool eight_bit) {
  // The picture must be one band of 8 bits, as the samples are read by plain index. This copy owns
  // the memory behind the pointer and has to outlive both passes.
  const VImage memory = grey.copy_memory();
  const auto* in = static_cast<const std::uint8_t*>(memory.data());
  const int width = memory.width(), height = memory.height();
  auto window = [](double x) {
    // The formula below would be 0 / 0 here; 1 is its limit.
    if (x == 0.0) return 1.0;
    if (std::abs(x) >= 3.0) return 0.0;
    const double p = std::numbers::pi * x;
    return 3.0 * std::sin(p) * std::sin(p / 3.0) / (p * p);
  };
  // One axis of `lines` lines read through `at(line, k)`.
  auto pass = [&window](int length, int out_length, int lines, auto at, auto put) {
    const double factor = static_cast<double>(length) / out_length;
    for (int i = 0; i < out_length; ++i) {
      // Converts the centre to input index terms. Reducing 8 samples to 2 gives a factor of 4, and
      // output 0 is centred on 0.5 * 4 - 0.5 = 1.5, the middle of inputs 0 to 3. Its window then
      // runs from -11 to 14.
      const double centre = (i + 0.5) * factor - 0.5;
      const int lo = static_cast<int>(std::floor(centre - 3.0 * factor));
      const int hi = static_cast<int>(std::ceil(centre + 3.0 * factor));
      std::vector<double> w;
      double total = 0.0;
      // emplace_back returns the stored weight, so it is kept and added to the total in one step.
      for (int k = lo; k <= hi; ++k) total += w.emplace_back(window((k - centre) / factor));
      for (int line = 0; line < lines; ++line) {
        double sum = 0.0;
        // The sample index is clamped but the weight index is not, so a repeated edge sample still
        // gets the weight of each position it stands in for.
        for (int k = lo; k <= hi; ++k) sum += at(line, std::clamp(k, 0, length - 1)) * w[static_cast<std::size_t>(k - lo)];
        // Dividing by the total keeps a flat area at its own value, as the sampled weights need
        // not sum to one.
        put(line, i, sum / total);
      }
    }
  };
  // Down first, then across, as the reducer goes.
  std::vector<double> down(static_cast<std::size_t>(width) * static_cast<std::size_t>(out_height));
  // The lines of this pass are columns, so the result is as wide as the input and already has the
  // output height.
  pass(height, out_height, width, [&](int x, int y) { return static_cast<double>(in[static_cast<std::size_t>(y) * width + x]); },
       [&](int x, int y, double v) {
         down[static_cast<std::size_t>(y) * width + x] = eight_bit ? std::clamp(std::round(v), 0.0, 255.0) : v;
       });
  std::vector<double> out(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height));
  // Reads the first pass's result, so with rounding on, its rounding error is carried into this
  // pass as well.
  pass(width, out_width, out_height, [&](int y, int x) { return down[static_cast<std::size_t>(y) * width + x]; },
       [&](int y, int x, double v) {
         out[static_cast<std::size_t>(y) * out_width + x] = eight_bit ? std::clamp(std::round(v), 0.0, 255.0) : v;
       });
  return out;
}

double psnr_against(const std::vector<double>& reference, const std::vector<double>& samples) {
  double squares = 0.0;
  // Runs over the reference's length, so the samples must be at least as many.
  for (std::size_t i = 0; i < reference.size(); ++i) squares += (samples[i] - reference[i]) * (samples[i] - reference[i]);
  // The floor on the mean square keeps identical inputs finite, at about 168 dB instead of
  // infinity.
  return 10.0 * std::log10(255.0 * 255.0 / std::max(squares / static_cast<double>(reference.size()), 1e-12));
}

std::vector<double> samples_of(const VImage& grey) {
  const VImage memory = grey.extract_band(0).copy_memory();
  const auto* p = static_cast<const std::uint8_t*>(memory.data());
  return {p, p + static_cast<std::size_t>(memory.width()) * static_cast<std::size_t>(memory.height())};
}

std::vector<ColourSource> red_block_sources() {
  const VImage ground = VImage::black(64, 48, VImage::option()->set("bands", 3)).linear({0.0}, {235.0});
  const VImage red = VImage::black(32, 24, VImage::option()->set("bands", 3)).linear({0.0}, {255.0, 0.0, 0.0});
  // The arithmetic above yields floats, so the picture is brought back to 8 bits and tagged sRGB
  // before the colour conversion.
  const VImage marked = ground.insert(red, 16, 12).cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  // CMYK through libvips' CMYK profile, which the picture then carries.
  const VImage cmyk = marked.icc_transform("cmyk", VImage::option()->set("input_profile", "srgb")).copy_memory();
  // The profile is removed from a copy, leaving the first CMYK picture with its own.
  VImage bare = cmyk.copy();
  bare.remove(VIPS_META_ICC_NAME);
  auto saved = [](const VImage& image, const char* suffix, vips::VOption* options) {
    void* data = nullptr;
    std::size_t length = 0;
    image.write_to_buffer(suffix, &data, &length, options);
    std::string bytes(static_cast<const char*>(data), length);
    // libvips hands over a GLib allocation, which must be released with g_free once the bytes are
    // copied.
    g_free(data);
    return bytes;
  };
  // 257 stretches 8 bits over the full 16-bit range: 255 becomes 65535 and the ground's 235
  // becomes 60395.
  const VImage wide = (marked.cast(VIPS_FORMAT_USHORT) * 257)
                          .cast(VIPS_FORMAT_USHORT)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  return {
      {"CMYK JPEG with its profile", ".jpg", saved(cmyk, ".jpg", VImage::option()->set("Q", 95))},
      {"CMYK JPEG without a profile", ".jpg", saved(bare, ".jpg", VImage::option()->set("Q", 95))},
      {"CMYK TIFF", ".tif", saved(cmyk, ".tif", VImage::option())},
      {"16-bit RGB PNG", ".png", saved(wide, ".png", VImage::option()->set("bitdepth", 16))},
  };
}

bool reads_red(const VImage& picture) {
  // Settles the band count first, so reading a fourth value below is valid whenever it happens.
  if (picture.bands() != 3 && picture.bands() != 4) return false;
  const std::vector<double> p = picture.getpoint(32, 24);
  const bool opaque = picture.bands() == 3 || p[3] >= 255.0;
  // The wide margins allow for what CMYK and JPEG do to pure red, while the light grey ground
  // fails on green and blue.
  return opaque && p[0] >= 180.0 && p[1] <= 80.0 && p[2] <= 80.0;
}

}  // namespace kestrune::testing
