/*
 * Derives the route record for each image-model family by laying a family profile over a copy of
 * the active route, and maps model ids, family names and request models to one another.
 * family_route picks the branch by position in FAMILIES; the branch takes its profile from the
 * route's `families` entry or a built-in default. For the overlaid families the credential key and
 * level overrides are written last, so they win over whatever route or profile held. The functions
 * share no mutable state and leave their arguments unchanged. The title-model migration at the end
 * is independent of the routes.
 */
#include "generation/client/image_client_family.h"

#include <algorithm>

#include "core/builtin_hosts.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/route_protocols.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "net/url.h"

namespace kestrune {

using midjourney::LEGACY_MODELS;

namespace {

// Paired by index with kUrlKeys: 0 is generation, 1 is edit. move_to_direct_host uses one index
// for both arrays, so reordering just one would send edits to the generation path.
constexpr std::string_view kImagePaths[] = {"/v1/images/generations", "/v1/images/edits"};
constexpr std::string_view kUrlKeys[] = {"generation_url", "edit_url"};

// A member that is an object, else nullptr: a record of another kind means
// nothing to a family.
const ojson* object_member(const ojson& record, std::string_view key) {
  const ojson* m = settings_value(record, key);
  return m && m->is_object() ? m : nullptr;
}

ojson same_model_at_every_level(std::string_view model) {
  ojson models = ojson::object();
  for (std::string_view level : LEVELS) models[std::string(level)] = model;
  return models;
}

// The family's entry of the route's `families` map, nullptr when the map or
// the entry is missing or no object.
const ojson* family_entry(const ojson& route, std::string_view family) {
  const ojson* families = object_member(route, "families");
  return families ? object_member(*families, family) : nullptr;
}

std::string_view extra_key(std::string_view family) {
  for (const auto& [name, key] : EXTRA_KEYS)
    if (name == family) return key;
  throw Error("模型系列没有对应的凭证：" + std::string(family));
}

// Each field of `profile` replaces the field of the same name as a whole.
void overlay(ojson& record, const ojson& profile) {
  // For example, route models {1K: a, 2K: b} under profile models {2K: c} end as {2K: c}; the 1K
  // entry is gone, not merged.
  for (const auto& [key, value] : profile.items()) record[key] = value;
}

// The profile's level overrides, the ones that are objects, each with the
// credential key set; the route's own overrides never come through.
ojson profile_overrides(const ojson& profile, std::string_view credential_key) {
  // Starts as an empty object and is returned even when the profile has no overrides, because the
  // callers assign it unconditionally and that is what clears the route's own.
  ojson out = ojson::object();
  if (const ojson* overrides = object_member(profile, "level_overrides")) {
    for (const auto& [level, entry] : overrides->items()) {
      if (!entry.is_object()) continue;
      ojson o = entry;
      // Set after the copy, so a credential key written inside the override loses to the family's.
      o["credential_key"] = credential_key;
      out[level] = std::move(o);
    }
  }
  return out;
}

// A Midjourney address on an ROZuza host or the public relay host moves to the
// direct host (its path is not kept); any other address stays.
void move_to_direct_host(ojson& record) {
  for (std::size_t i = 0; i < std::size(kUrlKeys); ++i) {
    auto it = record.find(kUrlKeys[i]);
    // A missing address stays missing; nothing is created here.
    if (it == record.end()) continue;
    const std::optional<std::string> host = net::url_host(json_text_form(*it));
    if (host && (is_rozuza_host(*host) || *host == RURUZODE_PUBLIC_HOST))
      *it = std::string(RURUZODE_DIRECT_BASE) + std::string(kImagePaths[i]);
  }
}

bool is_midjourney_model(const ojson& model) {
  const std::string low = text::lower(json_text_form(model));
  return std::find(LEGACY_MODELS.begin(), LEGACY_MODELS.end(), low) != LEGACY_MODELS.end();
}

void adjust_midjourney_profile(ojson& profile) {
  move_to_direct_host(profile);
  profile["protocol"] = RELAY_ASYNC_PROTOCOL;
  // The model map is rebuilt even when the profile gives none. The empty object then replaces the
  // route's models in the overlay, so they never show through.
  ojson models = ojson::object();
  if (const ojson* given = object_member(profile, "models")) {
    for (const auto& [level, model] : given->items())
      models[level] = is_midjourney_model(model) ? ojson(MIDJOURNEY_MODEL) : model;
  }
  profile["models"] = std::move(models);
}

ojson extra_family_route(ojson record, std::string_view family) {
  const ojson* entry = family_entry(record, family);
  // An empty entry falls back to the built-in profile here, unlike in sunburst_route. The profile
  // is a copy because `entry` points into `record`, which the overlay is about to change.
  ojson profile = entry && !entry->empty() ? *entry : default_extra_family(family, record);
  const bool midjourney = family == MIDJOURNEY_FAMILY;
  if (midjourney) adjust_midjourney_profile(profile);
  // Must precede the credential key and override writes below, since the profile may carry fields
  // of the same names.
  overlay(record, profile);
  const std::string_view key = extra_key(family);
  record["credential_key"] = key;
  ojson overrides = profile_overrides(profile, key);
  if (midjourney) {
    for (auto& o : overrides) {
      // Model and protocol are set even where the override named neither, while at the top level a
      // model id outside LEGACY_MODELS is kept.
      o["model"] = MIDJOURNEY_MODEL;
      o["protocol"] = RELAY_ASYNC_PROTOCOL;
      move_to_direct_host(o);
    }
  }
  record["level_overrides"] = std::move(overrides);
  return record;
}

ojson sunburst_route(ojson record) {
  // An empty entry is a profile too: the route's own protocol, endpoints and
  // models under the family's key.
  const ojson* entry = family_entry(record, FAMILIES[1]);
  // Copied, or built from the still unchanged route, before the overlay writes to `record`.
  const ojson profile = entry ? *entry : default_sunburst(record);
  overlay(record, profile);
  record["level_overrides"] = profile_overrides(profile, SUNBURST_KEY);
  record["credential_key"] = SUNBURST_KEY;
  return record;
}

}  // namespace

std::string model_family_for(std::string_view model) {
  const std::string low = text::lower(model);
  if (std::find(LEGACY_MODELS.begin(), LEGACY_MODELS.end(), low) != LEGACY_MODELS.end())
    return std::string(MIDJOURNEY_FAMILY);
  if (std::find(FAMILIES.begin(), FAMILIES.end(), model) != FAMILIES.end()) return std::string(model);
  // Reached only when the id is no family name: "gpt-image-2.6-sunburst" matches here, while
  // "GPT-IMAGE-2.6" falls through to the default family.
  if (text::contains(model, "gpt-image-2.6")) return std::string(FAMILIES[1]);
  return std::string(DEFAULT_MODEL_FAMILY);
}

ojson family_route(const ojson& route, std::string_view family) {
  const ojson empty = ojson::object();
  // Binds without copying, so `empty` has to outlive `source`. A route that is no object is
  // treated as {}, and the default family then returns {}.
  const ojson& source = route.is_object() ? route : empty;
  if (family == FAMILIES[2]) {
    // The profile alone: nothing of the route is copied.
    const ojson* entry = family_entry(source, family);
    return rozuza_family_profile(source, entry ? *entry : empty);
  }
  if (family == FAMILIES[3] || family == FAMILIES[4]) return extra_family_route(source, family);
  if (family == FAMILIES[1]) return sunburst_route(source);
  return source;
}

ojson rozuza_family_profile(const ojson&, const ojson& endpoints) {
  auto endpoint = [&](std::string_view key, std::string_view fallback_path) {
    const ojson* given = settings_value(endpoints, key);
    // A falsy value counts as not given, and each endpoint falls back on its own.
    return given && json_truthy(*given) ? text::strip(json_text_form(*given))
                                        : std::string(ROZUZA_URL) + std::string(fallback_path);
  };
  return ojson{{"protocol", ROZUZA_IMAGE_PROTOCOL},
               {"credential_key", ROZUZA_KEY},
               {"edit_url", endpoint("edit_url", "/edits")},
               {"generation_url", endpoint("generation_url", "/generations")},
               {"models", same_model_at_every_level("gpt-image-2")}};
}

ojson default_sunburst(const ojson& route) {
  const ojson* protocol = settings_value(route, "protocol");
  // The sunburst model takes no tier: a tiered route's family asks the plain relay.
  const bool plain =
      !protocol || (protocol->is_string() && route_protocol_or_fallback(protocol->get_ref<const std::string&>()).tiered);
  auto endpoint = [&](std::size_t i) {
    const ojson* url = settings_value(route, kUrlKeys[i]);
    return url ? *url : ojson(std::string(RURUZODE_DIRECT_BASE) + std::string(kImagePaths[i]));
  };
  return ojson{{"protocol", plain ? ojson(RELAY_ASYNC_PROTOCOL) : *protocol},
               {"credential_key", SUNBURST_KEY},
               {"edit_url", endpoint(1)},
               {"generation_url", endpoint(0)},
               {"models", same_model_at_every_level("gpt-image-2.6-sunburst")}};
}

ojson default_extra_family(std::string_view family, const ojson&) {
  // Looked up first, so an unsupported family throws before a profile is built.
  const std::string_view key = extra_key(family);
  const bool midjourney = family == MIDJOURNEY_FAMILY;
  const std::string base(midjourney ? RURUZODE_DIRECT_BASE : RURUZODE_PUBLIC_BASE);
  return ojson{{"protocol", RELAY_ASYNC_PROTOCOL},
               {"credential_key", key},
               {"generation_url", base + std::string(kImagePaths[0])},
               {"edit_url", base + std::string(kImagePaths[1])},
               {"models", same_model_at_every_level(midjourney ? MIDJOURNEY_MODEL : "gpt-image-2")}};
}

std::vector<std::string_view> client_model_families() {
  std::vector<std::string_view> out;
  for (auto family : FAMILIES)
    if (SHOW_MIDJOURNEY_IN_CLIENT || family != MIDJOURNEY_FAMILY) out.push_back(family);
  return out;
}

std::string normalize_client_family(std::string_view family) {
  const auto offered = client_model_families();
  if (std::find(offered.begin(), offered.end(), family) != offered.end()) return std::string(family);
  // With SHOW_MIDJOURNEY_IN_CLIENT false, "midjourney" also ends here and becomes "gpt image2".
  return std::string(DEFAULT_MODEL_FAMILY);
}

std::string model_for_family(std::string_view family) {
  if (family == FAMILIES[1]) return "gpt-image-2.6-sunburst";
  // Returning the name itself lets model_family_for find the same family again; "gpt-image-2"
  // would lead back to "gpt image2".
  if (family == FAMILIES[2] || family == FAMILIES[3]) return std::string(family);
  if (family == MIDJOURNEY_FAMILY) return std::string(MIDJOURNEY_MODEL);
  return "gpt-image-2";
}

ojson migrate_title_models(const ojson& models) {
  ojson out = ojson::array();
  if (!models.is_array()) return out;
  for (const ojson& entry : models) {
    if (!entry.is_object()) continue;
    ojson copy = entry;
    const ojson* provider = settings_value(copy, "provider");
    const ojson* model = settings_value(copy, "model");
    // Taken as a separate string for the comparison only: " GPT-6.1-Sol " matches, yet an entry
    // that is not migrated keeps its original spelling.
    const std::string model_text = model ? text::lower(text::strip(json_text_form(*model))) : std::string();
    if (provider && provider->is_string() && *provider == "openai" && model_text == "gpt-6.1-sol") {
      // `provider` and `model` point into `copy` and are not used after these writes, which may
      // move its members. The other fields stay as they were.
      copy["model"] = "gpt-5.6-sol";
      copy["name"] = "OpenAI · GPT-5.6 Sol";
    }
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace kestrune
