#include "service/credentials.h"

#include "core/credential_env.h"
#include "core/error.h"
#include "platform/keystore.h"
#include "service/control_settings.h"

namespace kestrune::service {

std::string credential_env_name(const std::string& credential_key) {
  return kestrune::credential_env_name(credential_key);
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
