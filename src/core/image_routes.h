#pragma once
// The image routes the program carries: which routes exist, the protocol
// (core/route_protocols.h), key, endpoints, models, tiers and level overrides
// of each, the route in force until a configuration names another, and the
// route whose protocol and key follow the hosts of its endpoints. The
// runtime configuration's built-in record takes its `routes` from here; the
// model families' routes (generation/client/image_client_family.h) are laid
// over whichever route is active.
#include <string_view>

#include "core/json_text.h"

namespace kestrune {

// The key of the route in force when no configuration names one.
inline constexpr std::string_view DEFAULT_ACTIVE_ROUTE = "ruruzode_standard";
// The display name of that route.
inline constexpr std::string_view DEFAULT_IMAGE_ROUTE_NAME = "线路1·苍原标准";
// The route whose protocol and key follow the hosts of its endpoints.
inline constexpr std::string_view ROUTE6_KEY = "route6_rozuza_ruruzode";

// The six built-in routes by key, in their order: "ruruzode_standard",
// "ruruzode_tier", "rozuza", "ruruzode_fixed", "route5_mixed",
// "route6_rozuza_ruruzode". A new record each call.
ojson builtin_image_routes();

// The protocol and credential key that the hosts of a route's endpoints imply:
// {"protocol": "ruruzode_async", "credential_key": "image"} when both point at
// the Ruruzode relay, {"protocol": "rozuza_image", "credential_key":
// "image_rozuza"} when both point at ROZuza hosts, else an empty object. The
// hosts are read by core/address_host.h's reader, as the connection reads them.
ojson route6_profile(const ojson& route);

}  // namespace kestrune
