#pragma once
// The name of the key-store variable that carries the provider key of a
// credential key.
#include <string>
#include <string_view>

namespace kestrune {

// "image" gives QVRN_IMAGE_API_KEY, "image_rozuza" QVRN_ROZUZA_IMAGE_API_KEY,
// "image_route5" QVRN_IMAGE_ROUTE5_API_KEY; any other key QVRN_ROUTEKEY_, the
// upper-case hexadecimal SHA-256 of its UTF-8 bytes and _API_KEY.
std::string credential_env_name(std::string_view credential_key);

}  // namespace kestrune
