#pragma once
// The image-model families the window offers for choice.
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Midjourney stays a family of the image client, but the window does not
// offer it.
inline constexpr bool SHOW_MIDJOURNEY_IN_CLIENT = false;

// FAMILIES in their order, "midjourney" left out unless it is shown.
std::vector<std::string_view> client_model_families();

// The family when the window offers it, else the first family "gpt image2".
std::string normalize_client_family(std::string_view family);

}  // namespace kestrune
