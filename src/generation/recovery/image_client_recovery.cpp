/*
 * Checks a recovery record against the known routes before its addresses and key are used. The
 * record is first resolved by load_recovery_record; hosts and credential keys are then collected
 * from the built-in service's routes, its active route and the client's own. Two tests follow: the
 * record's addresses must be allowed by the combined host list, and each host used must share a
 * route with the record's key. A failed test throws, so a record that is returned has passed both.
 */
#include "generation/recovery/image_client_recovery.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "net/url.h"
#include "records/result_recovery.h"

namespace kestrune {

namespace {

// The hosts a route's addresses point at and the credential keys it names.
struct RouteKeys {
  std::vector<std::string> hosts;
  std::vector<std::string> credentials;
};

void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::string host_of(std::string_view url) {
  const auto origin = net::url_origin(text::strip(url));
  return origin ? origin->host : std::string();
}

// One route record, its level overrides and its family entries (with theirs).
void collect(const ojson& record, RouteKeys& keys, int depth) {
  // The route itself is depth 0; entries down to depth 3 are read and deeper ones ignored, which
  // bounds the recursion.
  if (!record.is_object() || depth > 3) return;
  for (std::string_view member : {"edit_url", "generation_url", "base_url"}) {
    if (auto it = record.find(member); it != record.end() && it->is_string()) {
      // An address without a readable origin gives an empty host and is left out of the list.
      if (std::string host = host_of(it->get<std::string>()); !host.empty()) add_unique(keys.hosts, host);
    }
  }
  if (auto it = record.find("credential_key"); it != record.end() && json_truthy(*it))
    add_unique(keys.credentials, text::strip(json_text_or_empty(*it)));
  // Nested entries write into the same two lists, so a key named in one of them counts for the
  // hosts of the whole route.
  for (std::string_view nested : {"level_overrides", "families"}) {
    if (auto it = record.find(nested); it != record.end() && it->is_object()) {
      for (const auto& [name, entry] : it->items()) collect(entry, keys, depth + 1);
    }
  }
}

RouteKeys route_keys(const ojson& route) {
  RouteKeys keys;
  collect(route, keys, 0);
  // A route that names no key at its top uses the credential "image".
  auto top = route.is_object() ? route.find("credential_key") : route.end();
  // The default is added beside the keys found in nested entries, not instead of them.
  if (!route.is_object() || top == route.end() || !json_truthy(*top)) add_unique(keys.credentials, "image");
  return keys;
}

std::vector<RouteKeys> known_routes(const ojson& client_route) {
  std::vector<RouteKeys> routes;
  const auto values = builtin_service();
  if (auto it = values->image_cfg.find("routes"); it != values->image_cfg.end() && it->is_object()) {
    for (const auto& [name, route] : it->items()) routes.push_back(route_keys(route));
  }
  if (json_truthy(values->route.cfg)) routes.push_back(route_keys(values->route.cfg));
  // An empty route is skipped; route_keys would turn it into one that names "image" and has no
  // hosts.
  if (json_truthy(client_route)) routes.push_back(route_keys(client_route));
  return routes;
}

std::string stripped_record_text(const ojson& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() ? std::string() : text::strip(json_text_or_empty(*it));
}

[[noreturn]] void refuse(const char* message) { throw Error(message); }

}  // namespace

ojson checked_recovery_record(const ojson& given, const ojson& client_route) {
  if (!given.is_object()) refuse("原任务恢复记录无效，禁止重新提交生成");
  ojson record = load_recovery_record(given);
  // The resolved journal takes the place of the given record, so the type is tested again.
  if (!record.is_object()) refuse("原任务恢复记录无效，禁止重新提交生成");

  const std::vector<RouteKeys> routes = known_routes(client_route);
  std::vector<std::string> all_hosts;
  for (const RouteKeys& route : routes)
    for (const std::string& host : route.hosts) add_unique(all_hosts, host);

  std::vector<std::string> used_hosts;
  for (std::string_view member : {"create_url", "base_url"}) {
    const std::string url = stripped_record_text(record, member);
    if (url.empty()) continue;
    if (!journal_address_allowed(url, all_hosts)) refuse("原任务记录的服务地址不属于当前线路配置，禁止重新提交生成");
    add_unique(used_hosts, host_of(url));
  }

  std::string credential = stripped_record_text(record, "credential_key");
  // The same default as in route_keys, so a record without a key matches a route without one.
  if (credential.empty()) credential = "image";
  auto route_has = [&](const RouteKeys& route, const std::string& host) {
    const bool names_key =
        std::find(route.credentials.begin(), route.credentials.end(), credential) != route.credentials.end();
    // An empty host asks only whether the route names the key.
    return names_key && (host.empty() || std::find(route.hosts.begin(), route.hosts.end(), host) != route.hosts.end());
  };
  if (used_hosts.empty()) {
    // Without addresses of its own the record is fetched over the client's
    // route, so its key must be one that route names.
    if (!route_has(route_keys(client_route), "")) refuse("原任务所用的图片凭证不属于该线路，禁止重新提交生成");
  } else {
    for (const std::string& host : used_hosts) {
      // Key and host must meet in one route. If route A has host a and key x, and route B has host
      // b and key y, a record with host a and key y passes the address test above and is refused
      // here.
      if (std::none_of(routes.begin(), routes.end(), [&](const RouteKeys& r) { return route_has(r, host); }))
        refuse("原任务所用的图片凭证不属于该线路，禁止重新提交生成");
    }
  }
  return record;
}

}  // namespace kestrune
