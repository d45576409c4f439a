#pragma once
// Where the keys of the active image route may go once a model family's
// profile has been laid over it. A family profile may name built-in addresses
// that the route itself never named (the Midjourney family's direct host, the
// ROZuza and public relay bases); the route's own key must never travel there.
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace kestrune {

// The sentence that refuses a client before anything is sent, when
// `family_record` (family_route of `route` for `family`) would send a key
// variable that `route` itself names (its `credential_key`, "image" when it
// has none, or one of its level overrides') to an origin that none of the
// route's own addresses (its endpoints, its level overrides' and its
// `families` entries') has. nullopt when every key stays on its own addresses:
// a family profile on a built-in host then carries only the family's own key.
// The sentence names the route (`route_name`, else its "name"), the model and
// the family.
std::optional<std::string> foreign_address_refusal(const ojson& route, const ojson& family_record,
                                                   std::string_view family, std::string_view model,
                                                   std::string_view route_name = {});

}  // namespace kestrune
