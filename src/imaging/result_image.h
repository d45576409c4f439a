#pragma once
// The last step before a generated image is written: bring it to the pixel size
// the task asked for and re-encode it in the format that will be saved.
#include <optional>
#include <string>
#include <string_view>

#include "core/image_tables.h"
#include "imaging/fit_box.h"
#include "imaging/image_bytes.h"

namespace kestrune {

// Largest explicit target: four times the 4K pixel budget, the largest result
// a provider may send. A larger size text is scaled down to it, proportions
// kept, before anything is resized.
inline constexpr long long MAX_RESULT_TARGET_PIXELS = imaging::MAX_RESULT_PIXELS;

// The target of a size text: "<w>x<h>" (also with "X" or "×", blanks around the
// parts, any Unicode decimal digits) gives that size, each side at least 1 and
// the area capped at MAX_RESULT_TARGET_PIXELS; a ratio "<a>:<b>" or "<a>/<b>"
// gives 1024x1024, 1024x1536 (portrait) or 1536x1024 (landscape) by its
// orientation alone; "auto", empty and anything else give no target.
std::optional<PixelSize> resolve_output_resize_size(std::string_view size_text);

// The message of the failure raised when a GIF was asked for and the bytes are
// not one.
inline constexpr std::string_view INVALID_GIF_RESULT_MESSAGE = "服务未返回有效GIF动画，请检查模型与线路是否支持GIF。";

// The bytes to save for `output_format` ("png", "jpg", "jpeg", "webp", "gif" as
// the user wrote it):
// - "gif" (any case, not trimmed): GIF bytes come back untouched, unless their
//   header declares too large an animation (the failure below); anything else
//   throws Error with INVALID_GIF_RESULT_MESSAGE.
// - otherwise the picture is turned upright, stretched to the target when it has
//   another size (Lanczos) and re-encoded: JPEG quality 95 over white, WebP
//   quality 95 method 6, PNG (empty format: PNG; any other name: PNG without
//   mode conversion).
// The picture streams from decoder through resizer to encoder, never held
// whole unless its orientation or an enlarged axis needs it. With a target, a
// JPEG, PNG or WebP still above imaging::PROVIDER_RESULT_LIMITS (up to three
// times imaging::MAX_RESULT_PIXELS) is resized too, as it streams.
// Bytes that do not decode as a picture (unknown format, corrupt, damaged or
// truncated data), and a picture whose header declares more than
// imaging::PROVIDER_RESULT_LIMITS allow (refused before a pixel is decoded),
// throw Error with Kind::image_unidentified and code "E-RESULT-NOT-IMAGE", so
// that nothing that is not an answer to the request is saved under an image
// name and the result stays to be fetched again. A picture that decodes but
// cannot be resized or encoded comes back as the bytes received.
std::string resize_generated_image_bytes(std::string_view image_bytes, std::string_view target_size_text,
                                         std::string_view output_format);

}  // namespace kestrune
