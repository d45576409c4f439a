/*
 * Chooses between two PNG encoders by sample format and band count, at one shared compression
 * level; only the filtered encoder receives the thread count.
 */
#include "tools/fileops/png_parallel.h"

#include "imaging/image_bytes.h"
#include "imaging/png_filtered.h"

namespace kestrune::tools {

namespace {
constexpr int LEVEL = 6;
}  // namespace

std::string encode_png_in_parallel(const vips::VImage& image, int threads) {
  if (image.format() != VIPS_FORMAT_UCHAR || image.bands() < 1 || image.bands() > 4) return imaging::encode_png(image, LEVEL);
  return imaging::encode_filtered_png(image, LEVEL, threads);
}

}  // namespace kestrune::tools
