/*
 * Carries out one exchange with the service: it sends the version in force, then handles title
 * models, credentials and configuration in that order. Each part is stored as soon as it is
 * accepted, and no later failure undoes it. Failures inside the exchange become an error text in
 * the result rather than an exception. The configuration counts as new only when storing it would
 * change what active_runtime_config returns.
 */
#include "service/runtime_refresh.h"

#include "core/error.h"
#include "core/json_equal.h"
#include "core/settings_values.h"
#include "net/http.h"
#include "service/control_settings.h"
#include "service/credential_cache.h"
#include "service/credentials.h"
#include "service/runtime_config.h"
#include "service/title_models.h"

namespace kestrune::service {

namespace {

// Renews the credential cache when the service issues keys under another
// revision than the cached ones. Returns whether it did.
bool renew_credentials(const ServiceClientContext& context, const ojson& reply, double timeout) {
  try {
    const ojson cached = load_cache(false, context.current_time());
    const ojson* announced = settings_value(reply, "key_revision");
    const ojson* held = settings_value(cached, "key_revision");
    const long long new_revision = announced ? json_count(*announced, 1, "key_revision") : 1;
    const long long old_revision = held ? json_count(*held, 0, "key_revision") : 0;
    // Tests for difference, not for a higher number, so a step back from 5 to 4 also fetches. With
    // no cached revision the comparison is 1 against 0 at the least, which makes a first run
    // fetch.
    if (new_revision == old_revision) return false;
    fetch_credentials_with(context, timeout);
    return true;
  } catch (...) {
    // The rethrown error ends the whole refresh, so a new configuration in the same reply is not
    // stored until a later refresh succeeds.
    throw Error("API Key小更新失败：" + failure_text(std::current_exception()));
  }
}

}  // namespace

ojson RuntimeRefreshResult::to_json() const {
  ojson out = ojson::object();
  out["checked"] = checked;
  out["updated"] = updated;
  if (config_updated) out["config_updated"] = *config_updated;
  if (credentials_updated) out["credentials_updated"] = *credentials_updated;
  if (version) out["version"] = *version;
  out["error"] = error;
  return out;
}

RuntimeRefreshResult refresh_runtime_config(double timeout) {
  return refresh_runtime_config_with(default_client_context(), timeout);
}

RuntimeRefreshResult refresh_runtime_config_with(const ServiceClientContext& context, double timeout) {
  RuntimeRefreshResult result;
  const std::string base_url = control_base_url(context.root);
  if (base_url.empty()) return result;
  // Stands before the try block, so an unreadable local version is thrown to the caller instead of
  // landing in `error`.
  const ojson local = active_runtime_config(context.root);
  ojson body = client_request_body(context);
  body["runtime_version"] = runtime_version(local);

  try {
    net::Request options;
    options.json(body);
    options.timeout = net::Timeouts{5, control_read_timeout(timeout)};
    const net::Response response = context.control().post(base_url + RUNTIME_CONFIG_PATH, std::move(options));
    net::raise_for_status(response);
    const ojson reply = response.json();
    const ojson* config = settings_value(reply, "config");
    if (!config || !config->is_object()) throw Error("服务器没有返回有效运行配置。");
    const ojson& remote = *config;

    bool titles_written = false;
    if (const ojson* titles = settings_value(remote, "title_config"); titles && titles->is_object())
      titles_written = store_newer_title_models(*titles, context.root);
    const bool credentials_renewed = renew_credentials(context, reply, timeout);

    const long long remote_version = runtime_version(remote);
    const long long local_version = runtime_version(local);
    // The reply may hold only part of the record, so it is also compared as it would look over the
    // local layers. An equal version with different content still counts as new: 5 against 5 with
    // another active route is stored.
    const bool not_new = remote_version < local_version || json_equal(remote, local) ||
                         json_equal(merge_runtime_config(bundled_runtime_config(context.root), remote), local);
    result.checked = true;
    result.credentials_updated = credentials_renewed;
    result.version = remote_version;
    if (not_new) {
      result.updated = credentials_renewed || titles_written;
      result.config_updated = false;
      return result;
    }
    // Checked without the local layers, so a reply lacking `image` is refused even though they
    // would supply it. Validation must precede the write, because the cache is not validated again
    // when it is read.
    validate_runtime_config(remote);
    write_runtime_cache(remote);
    result.updated = true;
    result.config_updated = true;
    return result;
  } catch (...) {
    // A fresh result is returned because `result` may already say `checked` when validation or the
    // write fails.
    RuntimeRefreshResult failed;
    failed.error = failure_text(std::current_exception());
    return failed;
  }
}

}  // namespace kestrune::service
