#pragma once
// A JPEG written again as JPEG at the same size straight through libjpeg, a
// strip of rows at a time, with the settings the libvips path uses: the same
// pixels and the same bytes, without that path's buffers between the codecs.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::imaging {

// Baseline JPEG bytes at `quality` (standard tables, 4:2:0 chroma, no
// metadata) of the JPEG `bytes`, or nothing when this path does not apply:
// another format, an EXIF orientation that turns the picture, colours other
// than YCbCr, RGB or grey, or data the decoder warns about (cut short,
// damaged), which the libvips path reports as it always has. The header is
// held against USER_IMAGE_LIMITS first, throwing as decoding it would.
std::optional<std::string> jpeg_at_quality(std::string_view bytes, int quality);

}  // namespace kestrune::imaging
