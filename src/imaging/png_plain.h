#pragma once
// The common PNGs (8-bit grey, grey and alpha, RGB, RGBA, not interlaced)
// decoded here: the whole stream inflated at once by libdeflate and the rows
// unfiltered with vector code, where libpng inflates in pieces with zlib and
// undoes the Paeth filter byte by byte. The pixels are the same: PNG is
// lossless.
#include <optional>
#include <string_view>

#include "imaging/image_bytes.h"

namespace kestrune::imaging {

// The picture of `bytes`, held whole (its lease taken from
// image_pixel_budget()), or nothing when this decoder does not apply: another
// format or layout (palette, 16-bit, interlaced), an EXIF chunk (whose
// orientation libvips applies), or data that does not hold together (a CRC,
// the stream's length). libvips then decodes it and reports what is wrong as
// before. A colour key (tRNS) is left out, as the libvips path drops it. The
// header is held against USER_IMAGE_LIMITS first, throwing as decoding would.
std::optional<DecodedPicture> decode_plain_png(std::string_view bytes);

// The same decoding, an RGBA picture blended onto white where its rows are:
// the bytes flatten_on_white makes of it, without a second picture and a
// pass in floating point. Other layouts come as decode_plain_png gives them.
std::optional<DecodedPicture> decode_plain_png_on_white(std::string_view bytes);

}  // namespace kestrune::imaging
