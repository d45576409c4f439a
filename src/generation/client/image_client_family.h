#pragma once
// The image-model families: the ones the window offers, the request model of
// each, the family the image client derives from a model id, and the route
// record of each family that every image client takes when it is built.
// Also the one-rule migration of the title writer's cached model list.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/credential_env.h"
#include "core/json_text.h"
#include "generation/formats/midjourney_images.h"

namespace kestrune {

// The image-model families, in their fixed order: code refers to them by
// position (0 the active route itself, 1 the sunburst model, 2 the ROZuza
// service, 3 and on the extra families).
inline constexpr std::array<std::string_view, 5> FAMILIES = {"gpt image2", "gpt image2.6", "gpt image2-2",
                                                             "gpt image2-3", "midjourney"};

inline constexpr std::string_view DEFAULT_MODEL_FAMILY = "gpt image2";
inline constexpr std::string_view MIDJOURNEY_FAMILY = "midjourney";
// The one model the Midjourney family requests.
inline constexpr std::string_view MIDJOURNEY_MODEL = midjourney::RURUZODE_MODEL;

// The size levels a route names a model for.
inline constexpr std::array<std::string_view, 3> LEVELS = {"1K", "2K", "4K"};

// The credential keys of the family routes; each selects a key-store variable
// of the route-key form (credential_env_name).
inline constexpr std::string_view ROZUZA_KEY = *family_route_credential_key(FAMILIES[2]);
inline constexpr std::string_view SUNBURST_KEY = *family_route_credential_key(FAMILIES[1]);
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> EXTRA_KEYS = {{
    {FAMILIES[3], *family_route_credential_key(FAMILIES[3])},
    {FAMILIES[4], *family_route_credential_key(FAMILIES[4])},
}};

// The family of a model id, first rule that matches: a Midjourney id (letter
// case ignored) is "midjourney"; a family name itself (exact) is that family;
// an id holding "gpt-image-2.6" (exact case) is "gpt image2.6"; anything else
// is "gpt image2".
std::string model_family_for(std::string_view model);

// The route record of a family, built from the active route record (an empty
// one when there is none): a new record that shares nothing with `route`, so a
// configuration applied later never reaches a task that already holds it.
//   "gpt image2" and names FAMILIES does not hold: the route as it is.
//   "gpt image2.6": the route overlaid with the route's `families` entry (an
//     empty entry included), else with default_sunburst; credential key
//     SUNBURST_KEY at the top and in each of the profile's level overrides.
//   "gpt image2-2": rozuza_family_profile alone, nothing of the route.
//   "gpt image2-3", "midjourney": the route overlaid with the non-empty
//     `families` entry, else default_extra_family; the family's EXTRA_KEYS key
//     at the top and in each of the profile's overrides. Midjourney also
//     moves ROZuza and public relay addresses to the direct host, asks for
//     MIDJOURNEY_MODEL and uses the "ruruzode_async" protocol throughout.
// An overlay replaces each top-level field as a whole value. The route's own
// level overrides never reach a family with a profile. A `families` map, entry,
// override map or override that is not an object counts as absent.
ojson family_route(const ojson& route, std::string_view family);

// The "gpt image2-2" profile: protocol "rozuza_image", ROZUZA_KEY,
// "gpt-image-2" at every level, and the entry's endpoints (trimmed) when it
// gives them, else ROZUZA_URL's "/edits" and "/generations".
ojson rozuza_family_profile(const ojson& route, const ojson& endpoints);

// The built-in "gpt image2.6" profile: the route's protocol (the tiered relay
// protocol becoming "ruruzode_async"; "ruruzode_async" when it has none), the
// route's endpoints (else the direct host's), SUNBURST_KEY and the sunburst
// model at every level; no level overrides.
ojson default_sunburst(const ojson& route);

// The built-in profile of "gpt image2-3" (the public relay base) or
// "midjourney" (the direct base): "ruruzode_async", the family's key, the base's
// image endpoints and the family's model at every level. Throws for any other
// family, which has no key in EXTRA_KEYS.
ojson default_extra_family(std::string_view family, const ojson& route);

// Midjourney stays a family of the image client, but the window does not
// offer it.
inline constexpr bool SHOW_MIDJOURNEY_IN_CLIENT = false;

// FAMILIES in their order, "midjourney" left out unless it is shown.
std::vector<std::string_view> client_model_families();

// The family when the window offers it (exact comparison), else the first
// family "gpt image2".
std::string normalize_client_family(std::string_view family);

// The request model of a family: "gpt-image-2.6-sunburst" for "gpt image2.6",
// the family name itself for "gpt image2-2" and "gpt image2-3",
// "mj2-midjourney" for "midjourney", "gpt-image-2" for anything else.
std::string model_for_family(std::string_view family);

// The title writer's cached model list as its loader uses it: a copy of every
// element that is an object, in order (others dropped); an entry of provider
// "openai" (exact) whose model, trimmed and lower-cased, is the retired
// "gpt-6.1-sol" becomes "gpt-5.6-sol" named "OpenAI · GPT-5.6 Sol". The
// argument is not changed; a value that is no list gives an empty list.
ojson migrate_title_models(const ojson& models);

}  // namespace kestrune
