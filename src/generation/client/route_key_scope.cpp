#include "generation/client/route_key_scope.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "core/credential_env.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "net/session.h"
#include "records/client_messages.h"

namespace kestrune {

namespace {

// A member as trimmed text; "" when absent, null or no text.
std::string route_text(const ojson& record, std::string_view key) {
  const ojson* value = settings_value(record, key);
  return value && value->is_string() ? text::strip(value->get<std::string>()) : std::string();
}

const ojson* route_object(const ojson& record, std::string_view key) {
  const ojson* value = settings_value(record, key);
  return value && value->is_object() ? value : nullptr;
}

// The key variable a record's requests carry: its credential key, else the
// one it inherits.
std::string key_variable(const ojson& record, const std::string& inherited) {
  const std::string key = route_text(record, "credential_key");
  return key.empty() ? inherited : credential_env_name(key);
}

// One way a record sends its key: the variable and the addresses it goes to.
struct KeyUse {
  std::string variable;
  std::vector<std::string> addresses;
};

// The uses of a record as the client reads it: the record's own key and
// endpoints, and each level override's key and endpoints, an override's
// missing member taken from the record.
std::vector<KeyUse> key_uses(const ojson& record) {
  const std::string variable = key_variable(record, credential_env_name("image"));
  const std::string edit = route_text(record, "edit_url");
  const std::string generation = route_text(record, "generation_url");
  std::vector<KeyUse> uses{{variable, {edit, generation}}};
  if (const ojson* overrides = route_object(record, "level_overrides")) {
    for (const auto& [level, entry] : overrides->items()) {
      if (!entry.is_object()) continue;
      const std::string own_edit = route_text(entry, "edit_url");
      const std::string own_generation = route_text(entry, "generation_url");
      uses.push_back({key_variable(entry, variable),
                      {own_edit.empty() ? edit : own_edit, own_generation.empty() ? generation : own_generation}});
    }
  }
  return uses;
}

// Every address the route names itself, its family entries included.
std::vector<std::string> own_addresses(const ojson& route) {
  std::vector<std::string> addresses;
  collect_route_addresses(route, addresses);
  if (const ojson* families = route_object(route, "families")) {
    for (const auto& [name, entry] : families->items())
      if (entry.is_object()) collect_route_addresses(entry, addresses);
  }
  return addresses;
}

}  // namespace

std::optional<std::string> foreign_address_refusal(const ojson& route, const ojson& family_record,
                                                   std::string_view family, std::string_view model,
                                                   std::string_view route_name) {
  if (!route.is_object() || !family_record.is_object()) return std::nullopt;
  std::set<std::string> route_variables;
  for (const KeyUse& use : key_uses(route)) route_variables.insert(use.variable);
  const std::vector<net::UrlOrigin> owners = net::origins_of(own_addresses(route));

  for (const KeyUse& use : key_uses(family_record)) {
    if (!route_variables.contains(use.variable)) continue;
    for (const net::UrlOrigin& origin : net::origins_of(use.addresses)) {
      if (std::find(owners.begin(), owners.end(), origin) != owners.end()) continue;
      std::string name(text::strip(route_name));
      if (name.empty()) name = route_text(route, "name");
      // The route's own word for itself would be taken for a provider's
      // route name by the public wording: the sentence is the program's own.
      return own_line(fmt::format(
          "“{}”的密钥只发往它自己的地址，而它的模型“{}”属于“{}”系列，要发往内置服务的地址，因此没有发送任何请求。"
          "请在它的 families 中为“{}”写上自己的地址，或改用其它模型。",
          name, model, family, family));
    }
  }
  return std::nullopt;
}

}  // namespace kestrune
