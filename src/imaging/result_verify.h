#pragma once
// The check a downloaded result passes before it counts as an image: the
// format its leading bytes announce, and the structure of that format read
// without decoding a pixel (PNG chunks with their checksums up to IEND, the
// JPEG segments up to the scan and its end marker, the GIF and WebP headers
// and the sizes they declare). A body that an interrupted transfer cut short,
// an error page served as 200, or an empty body fails it.
#include <string_view>

namespace kestrune {

// Throws imaging::ImageUnidentified (Kind::image_unidentified, so its error
// code is "E-RESULT-NOT-IMAGE") when the bytes are not a whole image.
void verify_result_image_bytes(std::string_view bytes);

}  // namespace kestrune
