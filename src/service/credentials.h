#pragma once
// Provider credentials from the control-plane service.
//
// The service issues the provider keys on demand; the last valid reply is kept
// in the sealed credential cache (service/credential_cache.h) and its keys are
// handed to the rest of the program only through the in-process key store
// (platform/keystore.h), under their QVRN_ variable names. Nothing here writes
// the process environment: setenv is not safe while other threads read it, and
// child processes must not inherit keys.
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/credential_env.h"  // FAMILY_ROUTE_CREDENTIAL_KEYS
#include "core/json_text.h"
#include "service/client_context.h"

namespace kestrune::service {

inline constexpr const char* CREDENTIALS_PATH = "/api/v1/client/credentials";
inline constexpr double DEFAULT_CREDENTIAL_TIMEOUT = 15;
// How long past its `expires_at` a cached reply still stands in for a service
// that cannot be asked.
inline constexpr std::chrono::seconds STALE_CREDENTIAL_GRACE{43200};

// The fixed credential keys and their variables, in installation order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> FIXED_CREDENTIAL_VARIABLES = {{
    {"image", "QVRN_IMAGE_API_KEY"},
    {"image_rozuza", "QVRN_ROZUZA_IMAGE_API_KEY"},
    {"image_route5", "QVRN_IMAGE_ROUTE5_API_KEY"},
    {"video_keik", "QVRN_KEIK_VIDEO_API_KEY"},
    {"video_yman", "QVRN_YMAN_VIDEO_API_KEY"},
    {"chat", "QVRN_CHAT_API_KEY"},
    {"title_openai", "QVRN_TITLE_OPENAI_API_KEY"},
    {"title_volcengine", "QVRN_TITLE_VOLCENGINE_API_KEY"},
    {"freeimage", "QVRN_FREEIMAGE_API_KEY"},
}};
inline constexpr std::string_view ROUTE_KEY_VARIABLE_PREFIX = "QVRN_ROUTEKEY_";

// The variable name that carries a credential key's provider key: the three
// image keys have fixed names, every other key (the six other fixed keys
// included) "QVRN_ROUTEKEY_" + upper-case hex SHA-256 + "_API_KEY".
std::string credential_env_name(const std::string& credential_key);

// The variable table of one reply's `keys`: the nine fixed pairs, the four
// family route keys, then every member name of `keys` that begins with
// "route_" in the reply's order (a name already listed keeps its place).
std::vector<std::pair<std::string, std::string>> credential_variable_mapping(const ojson& keys);

// Asks the service for the provider keys, stores the reply in the cache and
// returns it whole. Connect time-out 8 s, read time-out the whole seconds of
// `timeout` but at least 8 s. Throws:
// - "尚未配置安全凭证服务器地址。" when there is no base address;
// - the transport's failure unchanged;
// - ClientUpdateRequired "当前版本已停止使用，请更新客户端。" on status 426;
// - the service's `detail` or `message`, else the first 300 characters of the
//   body, else "服务器返回HTTP <status>" on another status of 400 or above;
// - the JSON reader's error for a body that is not JSON;
// - "服务器没有返回有效的安全凭证。" when the reply or its `keys` is no object;
// - the cache's write failure.
// The cache changes only when everything else succeeded.
ojson fetch_credentials(double timeout = DEFAULT_CREDENTIAL_TIMEOUT);
ojson fetch_credentials_with(const ServiceClientContext& context, double timeout = DEFAULT_CREDENTIAL_TIMEOUT);

// Puts the provider keys into the key store; returns whether a non-empty image
// or route key is present afterwards. False at once, with nothing read or
// changed, when the service is not enabled. Takes the fresh cache unless
// `force_refresh`; otherwise asks the service, and when that fails for any
// reason but ClientUpdateRequired, falls back to a cache at most 12 hours past
// its expiry; else the failure is thrown and no key changes.
//
// Every variable of the reply's table is set to its trimmed key or removed
// when the key is empty; route variables that the reply does not carry are
// removed too, so a key the service withdrew does not linger. New values are
// set before anything is removed, so a reader never finds a key missing that
// the old and the new reply both carry.
bool install_runtime_credentials(bool force_refresh = false);
bool install_runtime_credentials_with(const ServiceClientContext& context, bool force_refresh = false);

// Deletes the credential cache. Never throws; the key store is not touched.
void clear_cached_credentials();

// Whether the key store holds a non-empty image key (QVRN_IMAGE_API_KEY,
// QVRN_ROZUZA_IMAGE_API_KEY) or route key.
bool image_key_present();

}  // namespace kestrune::service
