/*
 * Turns a route's base address, in whichever form it was given, into the address of one endpoint.
 * The choose functions all go through endpoint(), which keeps an address already ending in the
 * wanted path and otherwise appends that path to the result of openai_batch_root(), so the rules
 * for finding the root live in one place.
 */
#include "generation/formats/image_client_endpoints.h"

#include <array>

#include "core/text.h"

namespace kestrune {

namespace {

std::string trimmed(std::optional<std::string_view> base_url) { return text::strip(base_url.value_or("")); }

std::string endpoint(std::optional<std::string_view> base_url, std::string_view suffix, bool drop_slashes) {
  std::string text = trimmed(base_url);
  if (drop_slashes) text = without_trailing_slashes(std::move(text));
  if (text::ends_with(text, suffix)) return text;
  return without_trailing_slashes(openai_batch_root(base_url)) + std::string(suffix);
}

}  // namespace

std::string without_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

std::string openai_batch_root(std::optional<std::string_view> base_url) {
  std::string text = without_trailing_slashes(trimmed(base_url));
  static constexpr std::array<std::string_view, 3> kImagePaths = {"/images/edits", "/images/generations",
                                                                  "/images/variations"};
  for (std::string_view suffix : kImagePaths) {
    if (text::ends_with(text, suffix)) {
      text.resize(text.size() - suffix.size());
      break;
    }
  }
  if (text::ends_with(text, "/v1")) return text;
  if (const size_t at = text.find("/v1/"); at != std::string::npos) return text.substr(0, at) + "/v1";
  // Must come before the append below, which would turn an empty address into a bare "/v1".
  if (text.empty()) return std::string(DEFAULT_OPENAI_API_ROOT);
  return without_trailing_slashes(std::move(text)) + "/v1";
}

std::string choose_openai_edit_endpoint(std::optional<std::string_view> base_url) {
  return endpoint(base_url, "/images/edits", false);
}

std::string choose_openai_generation_endpoint(std::optional<std::string_view> base_url) {
  return endpoint(base_url, "/images/generations", false);
}

std::string choose_openai_responses_endpoint(std::optional<std::string_view> base_url) {
  return endpoint(base_url, "/responses", false);
}

std::string choose_openai_media_generate_endpoint(std::optional<std::string_view> base_url) {
  return endpoint(base_url, "/media/generate", true);
}

}  // namespace kestrune
