#pragma once
// The runtime-configuration refresh: asks the service for its current runtime
// configuration and stores what is newer, without applying anything. Callers
// apply a stored configuration themselves before new tasks start, so a running
// task never sees its routes change.
//
// On the way it renews the title writer's model list when the service's is
// newer, and the credential cache when the service announces another key
// revision; these effects stay even when the configuration itself is then
// refused.
#include <optional>
#include <string>

#include "core/json_text.h"
#include "service/client_context.h"

namespace kestrune::service {

inline constexpr const char* RUNTIME_CONFIG_PATH = "/api/v1/client/runtime-config";
inline constexpr double DEFAULT_REFRESH_TIMEOUT = 12;

// What a refresh did. `config_updated`, `credentials_updated` and `version`
// are set only when the service's reply was examined (`checked`).
struct RuntimeRefreshResult {
  bool checked = false;
  bool updated = false;  // a new configuration, new credentials or new title models were stored
  std::optional<bool> config_updated;
  std::optional<bool> credentials_updated;
  std::optional<long long> version;  // the version of the service's configuration
  std::string error;                 // "" unless the refresh failed

  // {"checked", "updated", "config_updated", "credentials_updated", "version",
  // "error"} in this order, the unset members left out.
  ojson to_json() const;
};

// Refreshes against the service named in runtime_api_config.json. Without a
// base address: not checked, no error, nothing sent. Connect time-out 5 s,
// read time-out the whole seconds of `timeout` but at least 8 s. The order:
//   1. the request ({identity fields, client_version, runtime_version});
//   2. a reply without a `config` record fails ("服务器没有返回有效运行配置。");
//   3. a `title_config` with models and a version above both copies is stored;
//   4. a `key_revision` (absent counts as 1) other than the cached one
//      (absent as 0) fetches the credentials; a failure here reads
//      "API Key小更新失败：" and its cause;
//   5. a reply older than the effective configuration, equal to it, or equal
//      to it once laid over the local layers is "not new": nothing more;
//   6. otherwise it is validated alone, then sealed into runtime_config.bin.
// Throws only when the effective configuration cannot be read; every later
// failure comes back in `error` with `checked` false, and whatever steps 3 and
// 4 stored stays stored.
RuntimeRefreshResult refresh_runtime_config(double timeout = DEFAULT_REFRESH_TIMEOUT);
RuntimeRefreshResult refresh_runtime_config_with(const ServiceClientContext& context,
                                                 double timeout = DEFAULT_REFRESH_TIMEOUT);

}  // namespace kestrune::service
