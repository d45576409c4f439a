#pragma once
// The background and output-format rules every image run applies to the user's
// two choices: which background mode is meant, which format is asked of the
// provider, which format the saved file gets, and the prompt instruction of a
// transparent run. No state, no files, no logging.
#include <string>
#include <string_view>

namespace kestrune {

inline constexpr std::string_view BACKGROUND_OPAQUE = "opaque";
inline constexpr std::string_view BACKGROUND_AUTO = "auto";
inline constexpr std::string_view BACKGROUND_TRANSPARENT = "transparent";

// Appended to the prompt of a transparent run.
inline constexpr std::string_view TRANSPARENT_BACKGROUND_INSTRUCTION =
    "强制输出要求：只保留主体，背景必须为真实透明 Alpha 通道；不要白底、灰底、黑底、棋盘格或任何背景色，边缘干净，以 PNG 返回。";

// "opaque", "auto" or "transparent" from the interface choices ("正常", "自动",
// "透明背景", also "透明") or the mode names, trimmed and compared in lower
// case; anything else is "opaque".
std::string normalize_image_background(std::string_view value);

// The format to ask of the provider: "gif" for a GIF choice (any case, not
// trimmed), "png" in auto and transparent mode, else the choice unchanged, or
// "jpg" when there is none.
std::string image_request_output_format(std::string_view selected_format, std::string_view background);

// The format of the saved file once the result is known: "gif" for a GIF
// choice, "png" in transparent mode, "png" in auto mode when the bytes carry
// real transparency (decoded only then), else the choice unchanged or "jpg".
std::string effective_image_output_format(std::string_view selected_format, std::string_view background,
                                          std::string_view image_bytes);

// True when the bytes, a provider's result, decode to a picture with an alpha
// band (a palette picture's transparent entry counts, a single transparent
// colour of an RGB or grey picture does not) in which some pixel is below full
// opacity. False for anything else, bytes that do not decode or that declare
// more than imaging::PROVIDER_RESULT_LIMITS allow included. Never throws.
bool image_bytes_has_transparency(std::string_view image_bytes);

// The prompt without trailing white space, two line feeds and
// TRANSPARENT_BACKGROUND_INSTRUCTION.
std::string transparent_background_prompt(std::string_view prompt);

}  // namespace kestrune
