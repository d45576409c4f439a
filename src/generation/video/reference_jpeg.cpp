/*
 * Presses one photo file into JPEG bytes that aim at a byte budget. The photo is decoded once, and
 * a single loop then encodes it, compares the size with the budget, and lowers first the quality
 * and then the pixel size. The loop ends at the first encoding that fits, or at the smallest side
 * with whatever size was reached.
 */
#include "generation/video/reference_jpeg.h"

#include <algorithm>

#include "core/error.h"
#include "imaging/fit_box.h"
#include "imaging/image_bytes.h"
#include "imaging/image_bytes_urls.h"

namespace kestrune {

namespace {

using vips::VImage;

std::string progressive_jpeg(const VImage& picture, int quality) {
  return std::string(imaging::encode_progressive_jpeg_bytes(picture, quality).view());
}

// The cast cuts the fraction, so 2560 becomes 2099; the minimum of 1 keeps a very thin picture
// from losing a side.
int shrunk(int side) { return std::max(1, static_cast<int>(side * REFERENCE_JPEG_SHRINK)); }

}  // namespace

std::string sd7_jpeg_bytes(const std::filesystem::path& path, int max_side, int quality, std::size_t max_bytes,
                           const ReferenceJpegEncoder& encoder) {
  const ReferenceJpegEncoder& encode = encoder ? encoder : ReferenceJpegEncoder(progressive_jpeg);
  // Declared before the pictures made from it: its lease covers them all.
  const imaging::DecodedPicture source = imaging::decode_image_resized(
      read_image_file(path),
      [max_side](int width, int height) {
        const PixelSize size = imaging::shrink_to_fit(width, height, max_side, max_side);
        return imaging::TargetSize{size.width, size.height};
      },
      imaging::USER_IMAGE_LIMITS, {.alpha = imaging::AlphaRule::flatten_on_white});
  try {
    VImage picture = source.image;
    for (;;) {
      std::string bytes = encode(picture, quality);
      if (bytes.size() <= max_bytes) return bytes;
      // Tested before the subtraction, so a start of 73 still drops to 67.
      if (quality > REFERENCE_JPEG_FLOOR_QUALITY) {
        quality -= REFERENCE_JPEG_QUALITY_STEP;
        continue;
      }
      if (std::max(picture.width(), picture.height()) <= REFERENCE_JPEG_SMALLEST_SIDE) return bytes;
      // copy_memory() renders the resize now; otherwise each further step would stack on an
      // unevaluated libvips pipeline. From 2560 the long side goes 2099, 1721, 1411, 1157.
      picture = imaging::resize_exact(picture, shrunk(picture.width()), shrunk(picture.height())).copy_memory();
    }
  } catch (const vips::VError& e) {
    vips_error_clear();
    throw Error(std::string("JPG 编码失败：") + e.what());
  }
}

}  // namespace kestrune
