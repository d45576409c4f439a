/*
 * Decides an image's format twice from the same two choices: once for the request, once for the
 * saved file. Both decisions normalise the background first and let a GIF choice win; they part in
 * auto mode, where the request is png but the saved format depends on the decoded pixels. A result
 * that cannot be decoded counts as opaque, so the user's choice stands.
 */
#include "imaging/image_bytes_format.h"

#include <array>
#include <utility>

#include "core/module_records.h"
#include "core/text.h"
#include "imaging/image_bytes.h"

namespace kestrune {

namespace {

// The interface's choices (transparent, normal, automatic), a short form and
// the mode names themselves.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> BACKGROUND_INPUTS = {{
    {IMAGE_BACKGROUND_OPTIONS[1], BACKGROUND_OPAQUE},
    {BACKGROUND_OPAQUE, BACKGROUND_OPAQUE},
    {IMAGE_BACKGROUND_OPTIONS[2], BACKGROUND_AUTO},
    {BACKGROUND_AUTO, BACKGROUND_AUTO},
    {IMAGE_BACKGROUND_OPTIONS[0], BACKGROUND_TRANSPARENT},
    {"透明", BACKGROUND_TRANSPARENT},
    {BACKGROUND_TRANSPARENT, BACKGROUND_TRANSPARENT},
}};
// The table above picks the options by index, so reordering them would silently swap modes; this
// stops the build instead.
static_assert(IMAGE_BACKGROUND_OPTIONS[0] == "透明背景" && IMAGE_BACKGROUND_OPTIONS[1] == "正常" &&
              IMAGE_BACKGROUND_OPTIONS[2] == "自动");

bool is_gif_choice(std::string_view selected_format) { return text::lower(selected_format) == "gif"; }

std::string chosen_or_jpg(std::string_view selected_format) {
  return selected_format.empty() ? std::string("jpg") : std::string(selected_format);
}

}  // namespace

std::string normalize_image_background(std::string_view value) {
  const std::string key = text::lower(text::strip(value));
  for (const auto& [input, mode] : BACKGROUND_INPUTS)
    if (key == input) return std::string(mode);
  return std::string(BACKGROUND_OPAQUE);
}

std::string image_request_output_format(std::string_view selected_format, std::string_view background) {
  if (is_gif_choice(selected_format)) return "gif";
  const std::string mode = normalize_image_background(background);
  // JPEG has no alpha channel, so auto asks for png even when "jpg" was chosen; an opaque result
  // is still saved as "jpg" later.
  if (mode == BACKGROUND_AUTO || mode == BACKGROUND_TRANSPARENT) return "png";
  return chosen_or_jpg(selected_format);
}

std::string effective_image_output_format(std::string_view selected_format, std::string_view background,
                                          std::string_view image_bytes) {
  const std::string mode = normalize_image_background(background);
  if (is_gif_choice(selected_format)) return "gif";
  if (mode == BACKGROUND_TRANSPARENT) return "png";
  if (mode == BACKGROUND_AUTO && image_bytes_has_transparency(image_bytes)) return "png";
  return chosen_or_jpg(selected_format);
}

bool image_bytes_has_transparency(std::string_view image_bytes) {
  try {
    // One streaming read of the alpha band; a provider's result only.
    const imaging::DecodedPicture picture = imaging::open_image_bytes(image_bytes, imaging::PROVIDER_RESULT_LIMITS);
    if (!imaging::has_alpha_band(picture.image)) return false;
    // Eight bits per band make 255 full opacity whatever the source depth. Alpha is the last band,
    // and one pixel at 254 is enough.
    const vips::VImage rgba = imaging::to_srgb8(picture.image);
    return rgba[rgba.bands() - 1].min() < 255.0;
  } catch (...) {
    // libvips keeps its error text in a shared buffer, where it would otherwise turn up in a later
    // failure's message.
    vips_error_clear();
    return false;
  }
}

std::string transparent_background_prompt(std::string_view prompt) {
  std::string out = text::rstrip(prompt);
  out += "\n\n";
  out += TRANSPARENT_BACKGROUND_INSTRUCTION;
  return out;
}

}  // namespace kestrune
