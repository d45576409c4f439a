#include "imaging/lanczos_reduce.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "images/fine_detail.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"

namespace kestrune::imaging {
namespace {

using testing::exact_lanczos;
using testing::fine_pattern;
using testing::psnr_against;
using testing::samples_of;
using vips::VImage;

VImage grey_of(int width, int height, const std::vector<std::uint8_t>& samples, int bands = 1) {
  return VImage(vips_image_new_from_memory_copy(samples.data(), samples.size(), width, height, bands, VIPS_FORMAT_UCHAR));
}

// A picture whose every sample is worked out from its place, 1 to 4 bands.
VImage pattern(int width, int height, int bands, const char* kind) {
  std::vector<std::uint8_t> samples;
  samples.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(bands));
  const std::string what = kind;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < bands; ++b) {
        int v = 0;
        if (what == "checkers") v = ((x + y + b) & 1) ? 255 : 0;
        // Squares of 3: above the Nyquist rate of most of the factors below,
        // so the window's lobes ring up to the clipping.
        else if (what == "squares") v = (((x / 3) + (y / 3) + b) & 1) ? 255 : 0;
        // Steep ramps (about 3 levels a sample): a centre off by a sample is
        // several levels off.
        else if (what == "ramps") v = (x * 3 + y * 5 + b * 40) % 256;
        // Bright border, dark inside: what the edges do shows at once.
        else if (what == "frame") v = (x == 0 || y == 0 || x == width - 1 || y == height - 1) ? 255 : 20 * b;
        samples.push_back(static_cast<std::uint8_t>(v));
      }
  return grey_of(width, height, samples, bands);
}

// What libvips' own reducer makes of the picture at exactly that size, with
// the whole window at every factor (no box average first).
VImage libvips_reduced(const VImage& image, int width, int height) {
  VImage out = image.resize(static_cast<double>(width) / image.width(),
                            VImage::option()
                                ->set("vscale", static_cast<double>(height) / image.height())
                                ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                ->set("gap", 0.0));
  if (out.width() != width || out.height() != height) {
    out = out.crop(0, 0, std::min(width, out.width()), std::min(height, out.height()));
    out = out.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return out.copy_memory();
}

struct Difference {
  double worst = 0.0;
  double mean = 0.0;
};

Difference difference(const VImage& a, const VImage& b) {
  const VImage d = (a.cast(VIPS_FORMAT_INT) - b.cast(VIPS_FORMAT_INT)).abs();
  return {d.max(), d.avg()};
}

struct Case {
  const char* kind;
  int bands;
  int width, height;
  int out_width, out_height;
};

// Factors from just under 1 down to about 1/12, one axis or both, odd sizes,
// tiny pictures, and the extremes of 0 and 255 side by side.
const Case CASES[] = {
    {"ramps", 1, 301, 199, 300, 198},  {"ramps", 3, 301, 199, 150, 100}, {"ramps", 4, 301, 199, 101, 67},
    {"ramps", 2, 301, 199, 77, 199},   {"ramps", 3, 301, 199, 301, 57},  {"ramps", 3, 997, 613, 83, 51},
    {"ramps", 3, 640, 480, 213, 160},  {"ramps", 1, 1000, 9, 333, 3},    {"checkers", 1, 101, 103, 50, 51},
    {"checkers", 3, 255, 257, 99, 31}, {"checkers", 4, 97, 89, 8, 89},  {"checkers", 2, 600, 11, 50, 1},
    {"squares", 3, 301, 199, 160, 99}, {"squares", 4, 731, 517, 61, 43}, {"squares", 1, 120, 120, 119, 37},
    {"frame", 3, 64, 48, 21, 16},      {"frame", 1, 203, 107, 17, 9},    {"frame", 4, 33, 35, 32, 34},
    {"frame", 3, 3, 3, 1, 1},          {"frame", 1, 3, 2, 2, 1},         {"checkers", 3, 2, 3, 1, 2},
    {"checkers", 1, 1, 3, 1, 1},       {"ramps", 3, 3, 1, 2, 1},
};

std::string name_of(const Case& c) {
  return std::string(c.kind) + " " + std::to_string(c.bands) + " bands " + std::to_string(c.width) + "x" +
         std::to_string(c.height) + " -> " + std::to_string(c.out_width) + "x" + std::to_string(c.out_height);
}

// The exact filter, each band as an 8-bit two-pass convolution in double
// makes it: within three levels everywhere (the window is placed at 1/64
// sample steps, as libvips places it) and, on ramps and frames, a small
// fraction of a level on average. A centre off by a sample, edges that do not
// repeat the edge sample or weights that do not sum to one are far off there.
// (Checkers and squares overshoot the 8-bit range between the passes, where
// fixed and floating point clip a level apart.)
TEST(LanczosReduce, MatchesAnExactConvolution) {
  ensure_image_library();
  for (const Case& c : CASES) {
    SCOPED_TRACE(name_of(c));
    const VImage source = pattern(c.width, c.height, c.bands, c.kind);
    const VImage ours = lanczos_reduce(source, c.out_width, c.out_height);
    ASSERT_EQ(ours.width(), c.out_width);
    ASSERT_EQ(ours.height(), c.out_height);
    ASSERT_EQ(ours.bands(), c.bands);
    ASSERT_EQ(ours.format(), VIPS_FORMAT_UCHAR);
    double worst = 0.0, total = 0.0;
    for (int b = 0; b < c.bands; ++b) {
      const std::vector<double> exact = exact_lanczos(source[b], c.out_width, c.out_height, true);
      const std::vector<double> got = samples_of(ours[b]);
      for (std::size_t i = 0; i < exact.size(); ++i) {
        worst = std::max(worst, std::abs(got[i] - exact[i]));
        total += std::abs(got[i] - exact[i]);
      }
    }
    EXPECT_LE(worst, 3.0);
    const std::string kind = c.kind;
    if (kind == "ramps" || kind == "frame") {
      EXPECT_LE(total / (static_cast<double>(c.out_width) * c.out_height * c.bands), 0.35);
    }
  }
}

// libvips' reducer with its window whole too (a reducing gap of 0): within two
// levels everywhere, and a small fraction of a level on average below a
// factor of 4, where its masks are as fine as ours.
TEST(LanczosReduce, MatchesTheLibraryReducer) {
  ensure_image_library();
  for (const Case& c : CASES) {
    SCOPED_TRACE(name_of(c));
    const VImage source = pattern(c.width, c.height, c.bands, c.kind);
    const Difference d = difference(lanczos_reduce(source, c.out_width, c.out_height),
                                    libvips_reduced(source, c.out_width, c.out_height));
    EXPECT_LE(d.worst, 2.0);
    if (c.width < 4 * c.out_width && c.height < 4 * c.out_height) {
      EXPECT_LE(d.mean, 0.35);
    }
  }
}

// The vector loops (AVX2 where the processor has it, SSE2) and the plain ones
// give the same bytes, noise of every band count included.
TEST(LanczosReduce, VectorLoopsGiveThePlainLoopsBytes) {
  ensure_image_library();
  std::vector<VImage> sources;
  for (const Case& c : CASES) sources.push_back(pattern(c.width, c.height, c.bands, c.kind));
  for (int bands = 1; bands <= 4; ++bands) sources.push_back(testing::noise(211, 97, bands, bands % 2 == 0));
  for (const VImage& source : sources) {
    for (const double factor : {0.97, 0.5, 0.31, 0.24, 0.09}) {
      const int width = std::max(1, static_cast<int>(source.width() * factor));
      const int height = std::max(1, static_cast<int>(source.height() * factor));
      SCOPED_TRACE(std::to_string(source.width()) + "x" + std::to_string(source.height()) + " -> " +
                   std::to_string(width) + "x" + std::to_string(height));
      const VImage plain = lanczos_reduce(source, width, height, ReduceLoops::plain);
      EXPECT_EQ(difference(lanczos_reduce(source, width, height, ReduceLoops::vector), plain).worst, 0.0);
      EXPECT_EQ(difference(lanczos_reduce(source, width, height, ReduceLoops::sse2), plain).worst, 0.0);
    }
  }
}

// A flat picture stays exactly flat at every factor and at the edges: the
// rounded weights of each output sample sum to exactly one.
TEST(LanczosReduce, FlatPicturesStayFlat) {
  ensure_image_library();
  for (const std::vector<double>& colour : std::vector<std::vector<double>>{{0}, {255}, {1, 254}, {255, 0, 128}, {7, 255, 0, 255}}) {
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{99, 7}, std::pair{12, 40}, std::pair{299, 151}}) {
      SCOPED_TRACE(std::to_string(colour.size()) + " bands to " + std::to_string(width) + "x" + std::to_string(height));
      const VImage out = lanczos_reduce(testing::solid(300, 152, colour), width, height);
      for (int b = 0; b < out.bands(); ++b) {
        EXPECT_EQ(out[b].min(), colour[static_cast<std::size_t>(b)]);
        EXPECT_EQ(out[b].max(), colour[static_cast<std::size_t>(b)]);
      }
    }
  }
}

// The source is read from the top down only, as a JPEG opened for one
// sequential read serves it, and its fields (the interpretation, the
// resolution, a colour profile) stay with the reduced picture.
TEST(LanczosReduce, ReadsOnceFromTheTopAndKeepsTheFields) {
  ensure_image_library();
  const std::string jpeg = testing::jpeg_of(testing::textured(1200, 900, 3), 92);
  const VImage sequential = VImage::new_from_buffer(jpeg.data(), jpeg.size(), "",
                                                    VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  const VImage random = VImage::new_from_buffer(jpeg.data(), jpeg.size(), "").copy_memory();
  VImage marked = random.copy(VImage::option()->set("xres", 5.0)->set("yres", 6.0));
  marked.set("kestrune-test-field", "kept");
  const VImage ours = lanczos_reduce(sequential, 413, 301);
  EXPECT_EQ(difference(ours, lanczos_reduce(random, 413, 301)).worst, 0.0);
  const VImage with_fields = lanczos_reduce(marked, 413, 301);
  EXPECT_EQ(with_fields.interpretation(), VIPS_INTERPRETATION_sRGB);
  EXPECT_EQ(with_fields.xres(), 5.0);
  EXPECT_EQ(with_fields.yres(), 6.0);
  EXPECT_EQ(std::string(with_fields.get_string("kestrune-test-field")), "kept");
}

// resize_exact shrinks 8-bit pictures without alpha with this reducer and so
// still lands on libvips' pixels, within the rounding.
TEST(LanczosReduce, ResizeExactShrinksWithIt) {
  ensure_image_library();
  const VImage photo = testing::textured(901, 601, 5);
  const VImage shrunk = resize_exact(photo, 307, 205).copy_memory();
  EXPECT_EQ(difference(shrunk, lanczos_reduce(photo, 307, 205)).worst, 0.0);
  EXPECT_LE(difference(shrunk, libvips_reduced(photo, 307, 205)).worst, 2.0);
}

// What the float path makes of a picture with alpha: premultiplied,
// libvips' reducer, the premultiplied values rounded to 8 bits, divided back.
VImage libvips_reduced_with_alpha(const VImage& image, int width, int height) {
  VImage out = libvips_reduced(image.premultiply(), width, height).rint().cast(VIPS_FORMAT_UCHAR);
  out = out.unpremultiply().rint().cast(VIPS_FORMAT_UCHAR);
  return (out[out.bands() - 1] == 0).ifthenelse(std::vector<double>(static_cast<std::size_t>(out.bands()), 0.0), out);
}

// Compared as they show: premultiplied, so that a colour under an alpha near 0
// (which one level of the premultiplied value moves a lot) counts as little as
// it shows.
Difference shown_difference(const VImage& a, const VImage& b) {
  return difference(a.premultiply().rint().cast(VIPS_FORMAT_UCHAR), b.premultiply().rint().cast(VIPS_FORMAT_UCHAR));
}

// A smooth alpha over a picture: waves across it, with fully transparent and
// fully opaque stretches.
VImage with_waves_of_alpha(const VImage& image) {
  const VImage waves = (VImage::xyz(image.width(), image.height())[0] * (6.28 / 90.0)).sin().linear(200.0, 128.0);
  return image.bandjoin(waves.cast(VIPS_FORMAT_UCHAR)).copy_memory();
}

// An 8-bit picture with alpha written as PNG shrinks through the program's own
// reducer with its colour premultiplied: within the rounding of the float path
// of libvips, at factors of one axis or both, for grey and colour with alpha.
// (On noise and hard edges the two part further where the lobes overshoot:
// the 8-bit passes clip between them, as libvips' 8-bit reducer does, and the
// float path does not.)
TEST(LanczosReduce, PicturesWithAlphaShrinkPremultiplied) {
  ensure_image_library();
  struct Source {
    const char* name;
    VImage image;
  };
  const Source sources[] = {
      {"photo with alpha", with_waves_of_alpha(testing::textured(301, 199, 3))},
      {"grey photo with alpha", with_waves_of_alpha(testing::textured(199, 301, 4).colourspace(VIPS_INTERPRETATION_B_W))},
  };
  for (const Source& source : sources) {
    for (const auto& [wf, hf] : {std::pair{0.5, 0.5}, std::pair{0.31, 1.0}, std::pair{1.0, 0.09}, std::pair{0.97, 0.24}}) {
      const int width = std::max(1, static_cast<int>(source.image.width() * wf));
      const int height = std::max(1, static_cast<int>(source.image.height() * hf));
      SCOPED_TRACE(std::string(source.name) + " -> " + std::to_string(width) + "x" + std::to_string(height));
      const VImage ours = resize_exact(source.image, width, height, VIPS_KERNEL_LANCZOS3, true).copy_memory();
      ASSERT_EQ(ours.width(), width);
      ASSERT_EQ(ours.height(), height);
      ASSERT_EQ(ours.bands(), source.image.bands());
      ASSERT_EQ(ours.format(), VIPS_FORMAT_UCHAR);
      const VImage theirs = libvips_reduced_with_alpha(source.image, width, height);
      const Difference d = shown_difference(ours, theirs);
      EXPECT_LE(d.worst, 3.0);
      EXPECT_LE(d.mean, 0.5);
      // The alpha itself is filtered as any band.
      EXPECT_LE(difference(ours[ours.bands() - 1], theirs[theirs.bands() - 1]).worst, 2.0);
      // Nothing fully transparent keeps a colour.
      EXPECT_EQ(((ours[ours.bands() - 1] == 0) & (ours[0] != 0)).max(), 0.0);
    }
  }
}

// The colour of fully transparent pixels does not bleed into their visible
// neighbours: red under alpha 0 beside opaque blue leaves the blue pure.
TEST(LanczosReduce, TransparentColourDoesNotBleed) {
  ensure_image_library();
  const VImage left = testing::solid(60, 40, {255, 0, 0, 0});
  const VImage right = testing::solid(60, 40, {0, 0, 255, 255});
  const VImage seam = left.join(right, VIPS_DIRECTION_HORIZONTAL);
  const VImage out = resize_exact(seam, 37, 13, VIPS_KERNEL_LANCZOS3, true).copy_memory();
  const VImage visible = (out[3] > 0);
  EXPECT_EQ((visible & (out[0] > 1)).max(), 0.0) << "red bled into the visible pixels";
  EXPECT_EQ((visible & (out[2] < 254)).max(), 0.0) << "the blue was darkened by the transparent red";
}

// Fine detail reduced by the factors of the program's outputs, through the
// reducer itself and through the decoders as the program reads a PNG or a
// JPEG for a size, stays within 0.5 dB PSNR of an 8-bit full Lanczos-3
// convolution of the full decode, both measured against the exact (double)
// convolution. A box average or a reduced JPEG decode first folds the
// pattern into moiré rings, 10 to 30 dB further off.
TEST(LanczosReduce, FineDetailStaysWithinTheFullConvolution) {
  ensure_image_library();
  enum class Path { reducer, png_decode, jpeg_decode };
  struct Reduction {
    const char* kind;
    Path path;
    int side;
    int factor;
  };
  const Reduction reductions[] = {
      {"zone plate", Path::reducer, 512, 4},     {"zone plate", Path::reducer, 512, 8},
      {"zone plate", Path::reducer, 512, 6},     {"weave", Path::reducer, 512, 4},
      {"weave", Path::reducer, 512, 8},          {"zone plate", Path::png_decode, 512, 4},
      {"zone plate", Path::jpeg_decode, 512, 4}, {"zone plate", Path::jpeg_decode, 1024, 8},
      {"weave", Path::jpeg_decode, 1024, 16},    {"zone plate", Path::reducer, 1024, 100},
  };
  for (const Reduction& r : reductions) {
    const char* paths[] = {"reducer", "PNG decode", "JPEG decode"};
    SCOPED_TRACE(std::string(r.kind) + " " + std::to_string(r.side) + " by " + std::to_string(r.factor) + " through " +
                 paths[static_cast<int>(r.path)]);
    const int out = r.side / r.factor;
    VImage source = fine_pattern(r.side, r.kind);
    VImage ours;
    if (r.path == Path::reducer) {
      ours = lanczos_reduce(source, out, out);
    } else {
      const std::string bytes = r.path == Path::png_decode ? testing::png_of(source) : testing::jpeg_of(source, 95);
      // The reference is made of the full decode.
      source = testing::load(bytes).extract_band(0);
      ours = decode_image_resized(bytes, [out](int, int) { return TargetSize{out, out}; }).image;
    }
    ASSERT_EQ(ours.width(), out);
    ASSERT_EQ(ours.height(), out);
    const std::vector<double> exact = exact_lanczos(source, out, out);
    const double full = psnr_against(exact, exact_lanczos(source, out, out, true));
    const double got = psnr_against(exact, samples_of(ours));
    EXPECT_GE(got, full - 0.5) << "full convolution at 8 bits " << full << " dB";
  }
}

}  // namespace
}  // namespace kestrune::imaging
