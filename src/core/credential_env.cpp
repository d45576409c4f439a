/*
 * Names the key-store variable of a credential key: three keys match exactly, any other goes
 * through its digest.
 */
#include "core/credential_env.h"

#include <openssl/sha.h>

#include <fmt/format.h>

namespace kestrune {

std::string credential_env_name(std::string_view credential_key) {
  if (credential_key == "image") return "QVRN_IMAGE_API_KEY";
  if (credential_key == "image_rozuza") return "QVRN_ROZUZA_IMAGE_API_KEY";
  if (credential_key == "image_route5") return "QVRN_IMAGE_ROUTE5_API_KEY";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(credential_key.data()), credential_key.size(), digest);
  std::string hex;
  // Zero padding gives each byte two digits, so the 32 bytes become 64 characters.
  for (unsigned char b : digest) hex += fmt::format("{:02X}", b);
  return "QVRN_ROUTEKEY_" + hex + "_API_KEY";
}

}  // namespace kestrune
