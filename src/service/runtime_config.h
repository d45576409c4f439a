#pragma once
// The runtime configuration (RuntimeConfig): the image routes, the route in use,
// the failure limit, the video defaults and the title writer's model list that
// the control-plane service publishes. It carries no provider key; a route
// names its key only through `credential_key`.
//
// The effective configuration is built afresh on every request from three
// layers: DEFAULT_RUNTIME_CONFIG, the local "runtime_api_config.json", and the
// service's last validated configuration from the sealed per-user cache, which
// counts only when its version is not below that of the first two merged.
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/json_text.h"

namespace kestrune::service {

namespace fs = std::filesystem;

inline constexpr const char* RUNTIME_CACHE_FILE = "runtime_config.bin";

// A configuration that failed validation; the message names the first rule
// that failed.
KESTRUNE_ERROR_CLASS(InvalidRuntimeConfig, Error);

// The built-in record, version 1: six routes with "ruruzode_standard" active,
// failure limit 10, the KEIK video relay. Built once, never changed.
const ojson& DEFAULT_RUNTIME_CONFIG();

// Checks a configuration received from the service. Returns when every rule
// holds; otherwise throws InvalidRuntimeConfig with the message of the first
// rule that fails, in this order: the record is an object; its version is at
// least 1; the active route is a key of `routes`; then, for every route and
// every family of a route (as "<route>/<family>", laid over its route without
// the route's level overrides): protocol, https endpoints, the three level
// models, each level override (level, protocol, endpoints, model), the tiers of
// a tier route; an https video endpoint; last, each address of the
// `endpoints` block (video_url, yman_video_url, chat_url, image_host_url)
// https or http to an exact loopback host. Changes nothing.
void validate_runtime_config(const ojson& value);

// Records merge key by key at every depth; any other value of `override`
// replaces the one of `base` whole (lists included; null too). Keys keep the
// order of `base`, new keys follow in the order of `override`. Neither input
// is changed.
ojson merge_runtime_config(const ojson& base, const ojson& override_layer);

// The version of a configuration as a whole number: absent, null, false, 0 and
// "" are 0, fractions are cut, true is 1, a text must hold a whole number.
// Throws kestrune::Error for anything else.
long long runtime_version(const ojson& config);

// "runtime_config.bin" in "KestruneAI/运行配置" of the local per-user folder;
// the folders are created first (private), which may throw.
fs::path runtime_cache_path();

// The service's layer from the sealed cache; an empty object when there is no
// usable cache (missing, foreign, damaged, not a JSON object). Never throws.
ojson read_runtime_cache();
// Replaces the cache with `remote` (compact UTF-8 JSON, sealed), atomically.
// Throws on failure; the previous cache then stays.
void write_runtime_cache(const ojson& remote);

// DEFAULT_RUNTIME_CONFIG with the local file laid over it.
ojson bundled_runtime_config(const fs::path& root);
ojson bundled_runtime_config();

// The effective configuration. Throws only when the local layers' version
// cannot be read as a whole number.
ojson active_runtime_config(const fs::path& root);
ojson active_runtime_config();

}  // namespace kestrune::service
