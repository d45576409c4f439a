#pragma once
// JPEG pictures decoded into memory and encoded from memory straight through
// libjpeg, with the settings of the libvips loader and saver: the same pixels
// and the same bytes, without libvips' worker threads, whose hand-overs cost
// a small picture more than its codec work does.
#include <vips/vips8>

#include <functional>
#include <optional>
#include <string_view>

#include "imaging/image_bytes.h"

namespace kestrune::imaging {

// The pixels of the JPEG `bytes` at their stored size, as libvips' loader
// gives them (8-bit sRGB, three bands) in memory of their own, their share of
// image_pixel_budget() in `lease`; or nothing when this path does not apply:
// no JPEG, colours other than YCbCr or RGB, more than `max_pixels`, an EXIF
// block for which `upright` (asked only then) says the picture turns, or data
// the decoder warns about. The libvips path then reads the picture and
// reports what it finds, as it always has.
std::optional<vips::VImage> decode_jpeg_in_memory(std::string_view bytes, long long max_pixels, PixelLease& lease,
                                                  const std::function<bool()>& upright);

// encode_jpeg_bytes' (and encode_standard_jpeg_bytes') bytes of a picture
// whose pixels are in memory already (8-bit sRGB, three bands), or nothing
// for any other picture.
std::optional<EncodedBytes> encode_jpeg_from_memory(const vips::VImage& image, int quality, bool optimise);

// Whether `bytes` is a JPEG of `width` x `height` by its header; nothing when
// libjpeg cannot read that header without a warning or an error, which the
// libvips loader then judges.
std::optional<bool> jpeg_header_is(std::string_view bytes, int width, int height);

}  // namespace kestrune::imaging
