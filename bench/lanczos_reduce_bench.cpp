// The shrink of an 8-bit picture on this thread: the program's own Lanczos-3
// reducer (with its widest vector loops and with SSE2 only) beside libvips'
// reducer with the same kernel, on a photo-like RGB picture in memory, to the
// sizes the upload copies, result resizes and previews ask for. Median
// milliseconds of the runs, and the largest difference from libvips' pixels.
// Then the same picture with an alpha band, as the size task shrinks an RGBA
// PNG: premultiplied at 8 bits through the own reducer (resize_exact) beside
// libvips' float path (premultiplied, reduced, rounded to 8 bits, divided back).
// Last, fine detail: a zone plate reduced by the reducer and decoded for a size
// from a JPEG, each time beside its PSNR against an exact (double) Lanczos-3
// of the full picture, with an 8-bit full convolution's and libvips' default
// resize (a box average first) for the scale.
//
//   lanczos_reduce_bench [runs] [width height]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "images/fine_detail.h"
#include "images/image_fixtures.h"
#include "imaging/image_bytes.h"
#include "imaging/lanczos_reduce.h"
#include "smoke.h"

namespace kestrune::bench::lanczos_reduce_bench {

namespace {

using vips::VImage;

VImage libvips_reduced(const VImage& image, int width, int height) {
  return image
      .resize(static_cast<double>(width) / image.width(),
              VImage::option()
                  ->set("vscale", static_cast<double>(height) / image.height())
                  ->set("kernel", VIPS_KERNEL_LANCZOS3))
      .copy_memory();
}

template <class Reduce>
double median_ms(int runs, Reduce reduce) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const Clock::time_point start = Clock::now();
    reduce();
    times.push_back(ms(start, Clock::now()));
  }
  return median(times);
}

}  // namespace

int lanczos_reduce_bench_main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : full_or_smoke(7, 1);
  const int width = argc > 3 ? std::atoi(argv[2]) : full_or_smoke(6000, 300);
  const int height = argc > 3 ? std::atoi(argv[3]) : full_or_smoke(4000, 200);
  imaging::ensure_image_library();
  const VImage source = testing::textured(width, height, 11).copy_memory();
  std::printf("source %dx%d RGB, %d runs each, milliseconds (median)\n", width, height, runs);
  std::printf("%-12s %10s %10s %10s %8s %8s\n", "target", "own", "own sse2", "libvips", "ratio", "max diff");
  for (const double scale : {0.5, 0.3413, 0.2, 0.0853}) {
    const int w = std::max(1, static_cast<int>(width * scale));
    const int h = std::max(1, static_cast<int>(height * scale));
    VImage own, theirs;
    const double best = median_ms(runs, [&] { own = imaging::lanczos_reduce(source, w, h); });
    const double sse2 = median_ms(runs, [&] { imaging::lanczos_reduce(source, w, h, imaging::ReduceLoops::sse2); });
    const double library = median_ms(runs, [&] { theirs = libvips_reduced(source, w, h); });
    const double worst = theirs.width() == w && theirs.height() == h
                             ? (own.cast(VIPS_FORMAT_INT) - theirs.cast(VIPS_FORMAT_INT)).abs().max()
                             : -1.0;
    const std::string target = std::to_string(w) + "x" + std::to_string(h);
    std::printf("%-12s %10.1f %10.1f %10.1f %8.2f %8.0f\n", target.c_str(), best, sse2, library, library / best, worst);
  }
  // Alpha falling off in waves across the picture, fully transparent and
  // fully opaque stretches included.
  const VImage alpha = (VImage::xyz(width, height)[0] * (6.28 / 700.0)).sin().linear(200.0, 128.0).cast(VIPS_FORMAT_UCHAR);
  const VImage with_alpha = source.bandjoin(alpha).copy_memory();
  std::printf("source %dx%d RGBA, %d runs each, milliseconds (median)\n", width, height, runs);
  std::printf("%-12s %10s %10s %8s %8s\n", "target", "own", "libvips", "ratio", "max diff");
  auto shown = [](const VImage& image) { return image.premultiply().rint().cast(VIPS_FORMAT_INT); };
  for (const double scale : {0.5, 0.3413, 0.2, 0.0853}) {
    const int w = std::max(1, static_cast<int>(width * scale));
    const int h = std::max(1, static_cast<int>(height * scale));
    VImage own, theirs;
    const double best = median_ms(runs, [&] {
      own = imaging::resize_exact(with_alpha, w, h, VIPS_KERNEL_LANCZOS3, true).copy_memory();
    });
    const double library = median_ms(runs, [&] {
      theirs = libvips_reduced(with_alpha.premultiply(), w, h).rint().cast(VIPS_FORMAT_UCHAR);
      theirs = theirs.unpremultiply().rint().cast(VIPS_FORMAT_UCHAR).copy_memory();
    });
    const double worst =
        theirs.width() == w && theirs.height() == h ? (shown(own) - shown(theirs)).abs().max() : -1.0;
    const std::string target = std::to_string(w) + "x" + std::to_string(h);
    std::printf("%-12s %10.1f %10.1f %8.2f %8.0f\n", target.c_str(), best, library, library / best, worst);
  }
  const int side = full_or_smoke(2048, 256);
  const VImage zone = testing::fine_pattern(side, "zone plate").copy_memory();
  const std::string zone_jpeg = testing::jpeg_of(zone, 95);
  const VImage zone_decoded = testing::load(zone_jpeg).extract_band(0).copy_memory();
  std::printf("zone plate %dx%d grey, %d runs each, milliseconds (median) and dB against an exact Lanczos-3\n", side,
              side, runs);
  std::printf("%-8s %-10s %8s %8s %10s %8s %12s %8s\n", "factor", "target", "own", "own dB", "8-bit full", "box dB",
              "JPEG decode", "dB");
  for (const double factor : {2.5, 4.0, 8.0, 16.0, 64.0}) {
    const int out = std::max(1, static_cast<int>(side / factor));
    VImage own, decoded;
    const double best = median_ms(runs, [&] { own = imaging::lanczos_reduce(zone, out, out).copy_memory(); });
    const double jpeg = median_ms(runs, [&] {
      decoded = imaging::decode_image_resized(zone_jpeg, [out](int, int) { return imaging::TargetSize{out, out}; }).image;
    });
    const std::vector<double> exact = testing::exact_lanczos(zone, out, out);
    const double full = testing::psnr_against(exact, testing::exact_lanczos(zone, out, out, true));
    const VImage boxed = libvips_reduced(zone, out, out);
    const double box = boxed.width() == out && boxed.height() == out
                           ? testing::psnr_against(exact, testing::samples_of(boxed))
                           : -1.0;
    const double jpeg_db =
        testing::psnr_against(testing::exact_lanczos(zone_decoded, out, out), testing::samples_of(decoded));
    const std::string target = std::to_string(out) + "x" + std::to_string(out);
    std::printf("%-8.1f %-10s %8.1f %8.1f %10.1f %8.1f %12.1f %8.1f\n", factor, target.c_str(), best,
                testing::psnr_against(exact, testing::samples_of(own)), full, box, jpeg, jpeg_db);
  }
  return 0;
}

}  // namespace kestrune::bench::lanczos_reduce_bench
