#pragma once
// Provider credentials from the control-plane service.
#include <string>

namespace kestrune::service {

// The variable name that carries a credential key's provider key.
std::string credential_env_name(const std::string& credential_key);

// Installs the provider keys from the service into the key store. False at
// once when the service is not configured; otherwise true when an image key is
// present afterwards. Throws kestrune::Error with a Chinese sentence when the
// service cannot be reached or gives no usable credentials.
bool install_runtime_credentials(bool force_refresh = false);

// Whether the key store holds an image key.
bool image_key_present();

}  // namespace kestrune::service
