#pragma once
// The name of the key-store variable that carries the provider key of a
// credential key, and the credential keys of the model-family routes.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// "image" gives QVRN_IMAGE_API_KEY, "image_rozuza" QVRN_ROZUZA_IMAGE_API_KEY,
// "image_route5" QVRN_IMAGE_ROUTE5_API_KEY; any other key QVRN_ROUTEKEY_, the
// upper-case hexadecimal SHA-256 of its UTF-8 bytes and _API_KEY.
std::string credential_env_name(std::string_view credential_key);

// A model family that has a route of its own, and the credential key of that
// route; their variables are always the digest form.
struct FamilyCredentialKey {
  std::string_view family;
  std::string_view credential_key;
};
// In the order the credential install lists them. "gpt image2" has none: it
// takes the active route's own key.
inline constexpr std::array<FamilyCredentialKey, 4> FAMILY_ROUTE_CREDENTIAL_KEYS = {{
    {"gpt image2-2", "route_image2_2"},
    {"gpt image2.6", "route_image26"},
    {"gpt image2-3", "route_image2_3"},
    {"midjourney", "route_midjourney"},
}};

// The credential key of a family's route (exact comparison); nullopt for
// "gpt image2" and for a name that is no family.
constexpr std::optional<std::string_view> family_route_credential_key(std::string_view family) {
  for (const auto& entry : FAMILY_ROUTE_CREDENTIAL_KEYS)
    if (entry.family == family) return entry.credential_key;
  return std::nullopt;
}

}  // namespace kestrune
