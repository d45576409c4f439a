#include "service/credentials.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "core/error.h"
#include "platform/keystore.h"
#include "service/control_settings.h"

namespace kestrune::service {

std::string credential_env_name(const std::string& credential_key) {
  if (credential_key == "image") return "QVRN_IMAGE_API_KEY";
  if (credential_key == "image_rozuza") return "QVRN_ROZUZA_IMAGE_API_KEY";
  if (credential_key == "image_route5") return "QVRN_IMAGE_ROUTE5_API_KEY";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(credential_key.data()), credential_key.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02X}", b);
  return "QVRN_ROUTEKEY_" + hex + "_API_KEY";
}

bool image_key_present() {
  auto& store = platform::KeyStore::instance();
  if (!store.get("QVRN_IMAGE_API_KEY").empty() || !store.get("QVRN_ROZUZA_IMAGE_API_KEY").empty())
    return true;
  for (const auto& [name, value] : store.snapshot())
    if (name.rfind("QVRN_ROUTEKEY_", 0) == 0 && !value.empty()) return true;
  return false;
}

bool install_runtime_credentials(bool /*force_refresh*/) {
  if (!server_enabled()) return false;
  // The credential exchange with the control-plane service is not part of this
  // build yet; a configured service therefore cannot hand over keys.
  throw Error("服务器凭证接口暂未接入，无法获取安全凭证。", {.code = "E-CREDENTIALS"});
}

}  // namespace kestrune::service
