/*
 * Turns image bytes into a PNG with alpha. The decoded RGBA picture's alpha band picks the path:
 * existing transparency is simply re-encoded, while an opaque picture has its backdrop colour
 * sampled, each pixel's distance from it reduced to one grey level, and its alpha looked up in
 * KEY_TABLE. An exception on either path leads to the input being returned.
 */
#include "imaging/transparent_png.h"

#include <vector>

#include "imaging/image_bytes.h"

namespace kestrune {

namespace {

using vips::VImage;

constexpr std::array<std::uint8_t, 256> KEY_TABLE = transparent_key_table();

// ITU-R 601-2 luma of a three-band picture of whole numbers 0-255, rounded to
// the nearest whole number: (299 R + 587 G + 114 B + 500) div 1000. Every step
// stays an exact integer in single precision (at most 255500).
VImage luma_601(const VImage& rgb) {
  VImage weighted = rgb[0] * 299.0 + rgb[1] * 587.0 + rgb[2] * 114.0 + 500.0;
  return (weighted / 1000.0).floor().cast(VIPS_FORMAT_UCHAR);
}

std::string key_out_backdrop(const VImage& rgba) {
  const VImage rgb = rgba.extract_band(0, VImage::option()->set("n", 3));
  const int width = rgb.width(), height = rgb.height();
  const int ix = transparent_sample_inset(width), iy = transparent_sample_inset(height);
  const int xs[4] = {ix, width - 1 - ix, ix, width - 1 - ix};
  const int ys[4] = {iy, iy, height - 1 - iy, height - 1 - iy};
  int sums[3] = {0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const std::vector<double> pixel = rgb.getpoint(xs[i], ys[i]);
    for (int c = 0; c < 3; ++c) sums[c] += static_cast<int>(pixel[static_cast<std::size_t>(c)]);
  }
  const std::vector<double> backdrop = {static_cast<double>(sums[0] / 4), static_cast<double>(sums[1] / 4),
                                        static_cast<double>(sums[2] / 4)};
  // Against a backdrop of 255, 255, 255, a pixel of 255, 205, 255 differs by 50 in green alone:
  // luma 29, so alpha 77.
  const VImage distance = luma_601((rgb - backdrop).abs());
  // libvips wraps this memory without copying it, so the table must outlive the lazy pipeline;
  // KEY_TABLE has static storage.
  const VImage table = VImage::new_from_memory(const_cast<std::uint8_t*>(KEY_TABLE.data()), KEY_TABLE.size(),
                                               static_cast<int>(KEY_TABLE.size()), 1, 1, VIPS_FORMAT_UCHAR);
  const VImage alpha = distance.maplut(table);
  return imaging::encode_png(rgb.bandjoin(alpha).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)),
                             9);
}

}  // namespace

std::string ensure_transparent_png_bytes(std::string_view image_bytes) {
  try {
    const imaging::DecodedPicture picture = imaging::decode_image_bytes(image_bytes, imaging::PROVIDER_RESULT_LIMITS);
    // Held in memory because the minimum scan, the point reads and the encoding each read the
    // pixels again.
    const VImage rgba = imaging::to_rgba8(picture.image).copy_memory();
    if (rgba[3].min() < 255.0) return imaging::encode_png(rgba, 9);
    return key_out_backdrop(rgba);
  } catch (...) {
    vips_error_clear();
  }
  return std::string(image_bytes);
}

}  // namespace kestrune
