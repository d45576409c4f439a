/*
 * Builds the snapshot of built-in endpoints, keys and the active image route, and swaps it in as a
 * whole. Start-up goes through derive_builtin_service, which lays a configuration over the literal
 * defaults and falls back to them on failure. A later change goes through applied_builtin_service,
 * which works on a copy of the current snapshot and lets errors out before anything is swapped.
 * Both resolve the route with active_image_route, take its key from the key store and finish with
 * the endpoints block. The slot is the one state the readers share; the image tables are updated
 * after it.
 */
#include "core/builtin_service.h"

#include "core/shared_snapshot.h"

#include <mutex>
#include <optional>

#include "core/credential_env.h"
#include "core/error.h"
#include "core/image_tables.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "platform/keystore.h"

namespace kestrune {

namespace {

// Never destroyed: daemon threads may read it while the process ends.
SharedSnapshot<BuiltinServiceValues>& slot() {
  // The first call fills the slot with the defaults, which read the key store, so a reader finds a
  // whole snapshot even before initialization.
  static auto* s = new SharedSnapshot<BuiltinServiceValues>(
      std::make_shared<const BuiltinServiceValues>(builtin_service_defaults()));
  return *s;
}

// A member that counts as given: present and not empty-like.
const ojson* given(const ojson& record, const char* key) {
  const ojson* m = settings_value(record, key);
  return m && json_truthy(*m) ? m : nullptr;
}

// The first given member of the names, in order.
const ojson* first_given(const ojson& record, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (const ojson* m = given(record, k)) return m;
  return nullptr;
}

std::string trimmed_text(const ojson& v) { return text::strip(json_text_form(v)); }

// A mapping member that is given; a given value of another kind fails.
std::optional<ojson> given_object(const ojson& record, const char* key) {
  // An empty-like value of the wrong kind is already dropped by given, so it reads as missing and
  // does not throw.
  const ojson* m = given(record, key);
  if (!m) return std::nullopt;
  if (!m->is_object()) throw Error(std::string("运行配置的") + key + "不是对象。", {.kinds = kinds_of(Kind::wrong_type)});
  return *m;
}

// A section of the configuration: an empty object when it is missing or
// empty-like; a section of another kind fails.
ojson config_section(const ojson& config, const char* key) {
  if (!config.is_object()) return ojson::object();
  return given_object(config, key).value_or(ojson::object());
}

// The flag tells the two callers apart: the defaults clear a key whose variable is unset, while a
// later apply keeps the one in force. The route's api_key is left out because it depends on the
// active route and comes from route_key_of.
void read_fixed_keys(BuiltinServiceValues& v, bool keep_when_unset) {
  auto& store = platform::KeyStore::instance();
  auto read = [&](std::string& field, const char* name) {
    if (auto value = store.find(name)) {
      field = *value;
    } else if (!keep_when_unset) {
      field.clear();
    }
  };
  read(v.freeimage_api_key, FREEIMAGE_API_KEY_VAR);
  read(v.keik_video_api_key, KEIK_VIDEO_API_KEY_VAR);
  read(v.yman_video_api_key, YMAN_VIDEO_API_KEY_VAR);
  read(v.video_api_key, VIDEO_API_KEY_VAR);
  read(v.chat_api_key, CHAT_API_KEY_VAR);
  read(v.title_openai_api_key, TITLE_OPENAI_API_KEY_VAR);
  read(v.title_volcengine_api_key, TITLE_VOLCENGINE_API_KEY_VAR);
}

// A route without a credential_key uses the key named "image", so it reads QVRN_IMAGE_API_KEY, the
// variable the defaults use too.
std::string route_key_of(const ojson& route) {
  const ojson* key = given(route, "credential_key");
  return platform::KeyStore::instance().get(credential_env_name(key ? json_text_form(*key) : "image"));
}

// The generation endpoint beside an edit endpoint.
std::string generation_url_beside(const std::string& edit_url) {
  const size_t at = edit_url.rfind("/images/");
  return (at == std::string::npos ? edit_url : edit_url.substr(0, at)) + "/images/generations";
}

// Start-up must not fail over a bad limit, so an unreadable number gives the fallback here;
// applied_builtin_service lets the same error through.
long long failure_threshold_of(const ojson& image_cfg, long long fallback) {
  const ojson* value = given(image_cfg, "failure_threshold");
  if (!value) return fallback;
  try {
    return json_whole_number(*value, "failure_threshold");
  } catch (const Error&) {
    return fallback;
  }
}

// The route values of `config` over `base`, as at start-up.
BuiltinServiceValues with_route_block(BuiltinServiceValues v, const ojson& config) {
  v.runtime_api_config = config;
  v.image_cfg = config_section(config, "image");
  v.video_cfg = config_section(config, "video");
  const ojson route = active_image_route(v.image_cfg);
  if (!route.is_object()) throw Error("图片线路配置不是对象。", {.kinds = kinds_of(Kind::wrong_type)});
  v.active_route_cfg = route;

  // The edit address has to be settled before the generation address, which may be derived from
  // it. With neither member given, the one from the base values stays.
  if (const ojson* edit = first_given(route, {"edit_url", "base_url"})) v.edit_url = trimmed_text(*edit);
  v.edit_url = text::strip(v.edit_url);
  if (const ojson* generation = given(route, "generation_url")) {
    v.generation_url = trimmed_text(*generation);
  } else {
    // Deriving from the edit address, not keeping the base value, holds both endpoints on the same
    // relay when a route names only one.
    v.generation_url = text::strip(generation_url_beside(v.edit_url));
  }
  // The mapping is replaced, not merged: a route that names only "1K" loses the default "2K" and
  // "4K" entries.
  if (auto models = given_object(route, "models")) v.image_models = *models;
  const ojson* protocol = given(route, "protocol");
  v.image_protocol = protocol ? trimmed_text(*protocol) : std::string(DEFAULT_IMAGE_PROTOCOL);
  v.image_tiers = given_object(route, "tiers").value_or(ojson::object());
  const ojson* name = given(route, "name");
  v.route = ActiveRoute{name ? trimmed_text(*name) : std::string(UNNAMED_IMAGE_ROUTE), route};
  v.api_key = route_key_of(route);
  // Reads the mapping set above, so this must follow it; the route's own "model" counts only when
  // that mapping has no "1K".
  if (const ojson* model = given(v.image_models, "1K")) {
    v.model = trimmed_text(*model);
  } else if (const ojson* old_model = given(route, "model")) {
    v.model = trimmed_text(*old_model);
  } else {
    v.model = text::strip(v.model);
  }
  if (const ojson* video_url = first_given(v.video_cfg, {"default_url", "base_url"})) {
    // An address of blanks alone trims to nothing and leaves the default in place.
    if (std::string url = trimmed_text(*video_url); !url.empty()) v.keik_video_url = url;
  }
  const ojson* video_model = first_given(v.video_cfg, {"default_model", "model"});
  v.admin_video_model = video_model ? trimmed_text(*video_model) : std::string();
  return v;
}

}  // namespace

std::shared_ptr<const BuiltinServiceValues> builtin_service() { return slot().load(); }

// A reader that already holds the previous snapshot keeps it alive through its pointer, so a swap
// never changes values under it.
void replace_builtin_service(BuiltinServiceValues values) {
  slot().store(std::make_shared<const BuiltinServiceValues>(std::move(values)));
}

BuiltinServiceValues builtin_service_defaults() {
  BuiltinServiceValues v;
  v.api_key = platform::KeyStore::instance().get(IMAGE_API_KEY_VAR);
  v.edit_url = std::string(RURUZODE_EDIT_URL);
  v.generation_url = std::string(RURUZODE_GENERATION_URL);
  v.keik_video_url = std::string(KEIK_VIDEO_DEFAULT_URL);
  v.video_url = std::string(BUILTIN_VIDEO_URL);
  v.yman_video_url = std::string(YMAN_VIDEO_URL);
  v.chat_url = std::string(BUILTIN_CHAT_URL);
  v.image_host_url = std::string(IMAGE_HOST_URL);
  read_fixed_keys(v, false);
  v.model = std::string(DEFAULT_BUILTIN_MODEL);
  v.image_models = ojson{{"1K", "gpt-image-2"}, {"2K", "gpt-image-2-2k"}, {"4K", "gpt-image-2-4k"}};
  v.image_protocol = std::string(DEFAULT_IMAGE_PROTOCOL);
  v.image_tiers = ojson::object();
  v.route = ActiveRoute{std::string(DEFAULT_IMAGE_ROUTE_NAME), ojson::object()};
  v.fallback_failure_threshold = DEFAULT_FAILURE_THRESHOLD;
  return v;
}

void apply_endpoint_block(BuiltinServiceValues& values, const ojson& runtime_config) {
  const ojson* block = runtime_config.is_object() ? settings_value(runtime_config, "endpoints") : nullptr;
  if (!block || !block->is_object()) return;
  // Pairing each name with a pointer to its field puts all four addresses under the same rule. A
  // member of another kind is skipped, not raised as an error.
  for (auto [key, field] : {std::pair{"video_url", &values.video_url}, std::pair{"yman_video_url", &values.yman_video_url},
                            std::pair{"chat_url", &values.chat_url}, std::pair{"image_host_url", &values.image_host_url}}) {
    const ojson* member = settings_value(*block, key);
    if (!member || !member->is_string()) continue;
    if (std::string url = text::strip(member->get_ref<const std::string&>()); !url.empty()) *field = std::move(url);
  }
}

ojson active_image_route(const ojson& image_section) {
  if (const ojson* routes = given(image_section, "routes"); routes && routes->is_object()) {
    const ojson* active = given(image_section, "active_route");
    const std::string key = active ? trimmed_text(*active) : std::string();
    // Without an active_route the key is empty text, which normally matches no route and leads to
    // the whole-section fallback below.
    auto it = routes->find(key);
    if (it != routes->end() && it->is_object()) {
      ojson route = *it;
      if (key == ROUTE6_KEY) {
        // The profile is computed from the untouched copy before its members are written over it;
        // where both have a member, the profile's wins.
        const ojson profile = route6_profile(route);
        for (const auto& [k, v] : profile.items()) route[k] = v;
      }
      return route;
    }
  }
  return json_truthy(image_section) ? image_section : ojson::object();
}

BuiltinServiceValues derive_builtin_service(const std::function<ojson()>& read_runtime_config) {
  const BuiltinServiceValues defaults = builtin_service_defaults();
  std::optional<ojson> image_cfg;
  ojson config;
  BuiltinServiceValues result = defaults;
  try {
    config = read_runtime_config();
    // Taken before the route values so that it outlives a failure in them: with failure_threshold
    // 5 and a "models" member of the wrong kind, the route returns to its defaults but the limit
    // is still 5.
    image_cfg = config_section(config, "image");
    result = with_route_block(defaults, config);
  } catch (...) {
    // The route values stay whole at their defaults rather than half taken
    // from a configuration that could not be read.
    result = defaults;
    if (image_cfg) result.image_cfg = *image_cfg;
  }
  result.fallback_failure_threshold =
      image_cfg ? failure_threshold_of(*image_cfg, DEFAULT_FAILURE_THRESHOLD) : DEFAULT_FAILURE_THRESHOLD;
  // The outside addresses do not hang on the image routes: a broken route
  // section leaves them as the configuration names them.
  apply_endpoint_block(result, config);
  return result;
}

void initialize_builtin_service(const std::function<ojson()>& read_runtime_config) {
  BuiltinServiceValues values = derive_builtin_service(read_runtime_config);
  // Copied first, because the move below leaves the values unusable.
  const std::string edit_url = values.edit_url;
  replace_builtin_service(std::move(values));
  initialize_image_tables(edit_url);
}

BuiltinServiceValues applied_builtin_service(const BuiltinServiceValues& current, const ojson& runtime_config) {
  BuiltinServiceValues v = current;
  // Passing true keeps a key whose variable is unset.
  read_fixed_keys(v, true);
  v.image_cfg = config_section(runtime_config, "image");
  v.video_cfg = config_section(runtime_config, "video");
  const ojson route = active_image_route(v.image_cfg);
  if (!route.is_object()) throw Error("图片线路配置不是对象。", {.kinds = kinds_of(Kind::wrong_type)});

  if (const ojson* edit = given(route, "edit_url")) v.edit_url = trimmed_text(*edit);
  if (const ojson* generation = given(route, "generation_url")) v.generation_url = trimmed_text(*generation);
  if (auto models = given_object(route, "models")) v.image_models = *models;
  // Protocol, tiers and name return to their defaults when the route omits them, so nothing of the
  // previous route's carries over.
  const ojson* protocol = given(route, "protocol");
  v.image_protocol = protocol ? json_text_form(*protocol) : std::string(DEFAULT_IMAGE_PROTOCOL);
  v.image_tiers = given_object(route, "tiers").value_or(ojson::object());
  const ojson* name = given(route, "name");
  v.route = ActiveRoute{name ? json_text_form(*name) : std::string(UNNAMED_IMAGE_ROUTE), route};
  // Assigned even when the new route's variable is unset, so the previous route's key does not go
  // to another relay.
  v.api_key = route_key_of(route);
  if (const ojson* model = given(v.image_models, "1K")) v.model = json_text_form(*model);
  if (const ojson* threshold = given(v.image_cfg, "failure_threshold")) {
    // A limit that cannot be read throws and abandons the whole apply; a missing one keeps the
    // current limit.
    v.fallback_failure_threshold = json_whole_number(*threshold, "failure_threshold");
  }
  if (const ojson* video_url = given(v.video_cfg, "default_url")) v.keik_video_url = json_text_form(*video_url);
  apply_endpoint_block(v, runtime_config);
  return v;
}

void apply_runtime_route_values(const ojson& runtime_config) {
  // Everything that can reject the configuration runs here, before the swap, so a throw leaves
  // both the snapshot and the provider table as they were.
  BuiltinServiceValues next = applied_builtin_service(*builtin_service(), runtime_config);
  const std::string edit_url = next.edit_url;
  const std::string model = next.model;
  replace_builtin_service(std::move(next));
  set_relay_provider_defaults(edit_url, model);
}

}  // namespace kestrune
