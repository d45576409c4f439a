#include "core/route_protocols.h"

namespace kestrune {

const RouteProtocol* find_route_protocol(std::string_view name) {
  for (const RouteProtocol& protocol : ROUTE_PROTOCOLS)
    if (protocol.name == name) return &protocol;
  return nullptr;
}

const RouteProtocol& route_protocol_or_fallback(std::string_view name) {
  const RouteProtocol* found = find_route_protocol(name);
  return found ? *found : FALLBACK_ROUTE_PROTOCOL;
}

std::string_view journal_protocol(std::string_view model_lower, std::string_view family) {
  // The model speaks first: a Midjourney model on the relay ran as a relay task
  // whatever family the journal was filed under.
  for (const RouteProtocol& protocol : ROUTE_PROTOCOLS)
    if (!protocol.journal_model.empty() && protocol.journal_model == model_lower) return protocol.name;
  for (const RouteProtocol& protocol : ROUTE_PROTOCOLS)
    if (!protocol.journal_family.empty() && protocol.journal_family == family) return protocol.name;
  return {};
}

}  // namespace kestrune
