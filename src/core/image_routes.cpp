/*
 * Builds the built-in image routes as JSON records and derives a protocol and key from endpoint
 * hosts. Small helpers make the level map, the record and the level overrides;
 * builtin_image_routes puts them together in a fresh object, adding tiers or overrides once the
 * base record is in place. route6_profile is independent of that table: it reads the two URLs of
 * whatever route it is given and compares their hosts.
 */
#include "core/image_routes.h"

#include <optional>
#include <set>
#include <string>

#include "core/address_host.h"
#include "core/builtin_hosts.h"
#include "core/json_truth.h"
#include "core/route_protocols.h"
#include "core/settings_values.h"

namespace kestrune {

namespace {

ojson builtin_route_levels(std::string_view m1, std::string_view m2, std::string_view m4) {
  return ojson{{"1K", m1}, {"2K", m2}, {"4K", m4}};
}

ojson builtin_route_record(std::string name, std::string_view protocol, std::string_view credential_key,
                           std::string_view edit_url, std::string_view generation_url, ojson models) {
  return ojson{{"name", std::move(name)},        {"protocol", protocol},
               {"credential_key", credential_key}, {"edit_url", edit_url},
               {"generation_url", generation_url}, {"models", std::move(models)}};
}

// Both mixed routes send 2K and 4K tasks to the Ruruzode relay.
ojson builtin_relay_level_overrides() {
  ojson out = ojson::object();
  for (auto [level, model] : {std::pair{"2K", "gpt-image-2-2k"}, std::pair{"4K", "gpt-image-2-4k"}}) {
    // Protocol, key and URLs are repeated beside the model because the mixed routes' own records
    // point at other endpoints.
    out[level] = ojson{{"protocol", RELAY_ASYNC_PROTOCOL},
                       {"credential_key", "image"},
                       {"edit_url", RURUZODE_EDIT_URL},
                       {"generation_url", RURUZODE_GENERATION_URL},
                       {"model", model}};
  }
  return out;
}

// A member that counts as given: present and not empty-like.
const ojson* given_route_member(const ojson& record, const char* key) {
  const ojson* m = settings_value(record, key);
  return m && json_truthy(*m) ? m : nullptr;
}

}  // namespace

ojson builtin_image_routes() {
  const ojson standard = builtin_route_levels("gpt-image-2", "gpt-image-2-2k", "gpt-image-2-4k");
  ojson routes = ojson::object();
  routes[std::string(DEFAULT_ACTIVE_ROUTE)] =
      builtin_route_record(std::string(DEFAULT_IMAGE_ROUTE_NAME), RELAY_ASYNC_PROTOCOL, "image", RURUZODE_EDIT_URL,
                           RURUZODE_GENERATION_URL, standard);
  routes["ruruzode_tier"] =
      builtin_route_record("线路2·苍原动态档位", TIER_ASYNC_PROTOCOL, "image", RURUZODE_EDIT_URL,
                           RURUZODE_GENERATION_URL, builtin_route_levels("gpt-image-2-x", "gpt-image-2-x", "gpt-image-2-x"));
  // All three levels name the same model above, so the tier is what tells them apart: "web" for
  // 1K, "2k" for 2K, "4k" for 4K.
  routes["ruruzode_tier"]["tiers"] = builtin_route_levels("web", "2k", "4k");
  routes["rozuza"] = builtin_route_record("线路3·ROZuza", ROZUZA_IMAGE_PROTOCOL, "image_rozuza", ROZUZA_EDIT_URL,
                                          ROZUZA_GENERATION_URL,
                                          builtin_route_levels("gpt-image-2", "gpt-image-2", "gpt-image-2"));
  routes["ruruzode_fixed"] =
      builtin_route_record("线路4·苍原固定模型", RELAY_ASYNC_PROTOCOL, "image", RURUZODE_EDIT_URL,
                           RURUZODE_GENERATION_URL, builtin_route_levels("gpt-image-2-1k", "gpt-image-2-2k", "gpt-image-2-4k"));
  routes["route5_mixed"] =
      builtin_route_record("线路5·" + std::string(ROUTE5_RELAY_NAME) + "混合线路", OPENAI_IMAGE_PROTOCOL,
                           "image_route5", ROUTE5_EDIT_URL, ROUTE5_GENERATION_URL, standard);
  // 1K has no override, so the record's own protocol, key and URLs are the ones left for it. This
  // must follow the assignment above, which replaces the whole record.
  routes["route5_mixed"]["level_overrides"] = builtin_relay_level_overrides();
  routes[std::string(ROUTE6_KEY)] = builtin_route_record("线路6·ROZuza/苍原混合线路", ROZUZA_IMAGE_PROTOCOL,
                                                         "image_rozuza", ROZUZA_EDIT_URL, ROZUZA_GENERATION_URL, standard);
  routes[std::string(ROUTE6_KEY)]["level_overrides"] = builtin_relay_level_overrides();
  return routes;
}

ojson route6_profile(const ojson& route) {
  std::set<std::optional<std::string>> hosts;
  for (const char* key : {"edit_url", "generation_url"}) {
    const ojson* url = given_route_member(route, key);
    // A missing URL goes in as nullopt instead of being skipped: a route with only one URL, at the
    // relay, gives two elements and so fails the one-host comparison below.
    hosts.insert(url ? address_host(json_text_form(*url)) : std::nullopt);
  }
  if (hosts == std::set<std::optional<std::string>>{std::string(RURUZODE_HOST)})
    return ojson{{"protocol", RELAY_ASYNC_PROTOCOL}, {"credential_key", "image"}};
  bool all_rozuza = true;
  // Unlike the relay test, this accepts two different hosts if both pass is_rozuza_host. The set
  // always has at least one element, so the initial true cannot stand unchecked.
  for (const auto& h : hosts) all_rozuza = all_rozuza && h && is_rozuza_host(*h);
  if (all_rozuza) return ojson{{"protocol", ROZUZA_IMAGE_PROTOCOL}, {"credential_key", "image_rozuza"}};
  return ojson::object();
}

}  // namespace kestrune
