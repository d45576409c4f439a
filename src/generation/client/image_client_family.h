#pragma once
// The image-model families: the ones the window offers, the request model of
// each, the family the image client derives from a model id, and the route
// record of a family that a run hands the client.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace kestrune {

// The image-model families, in their fixed order.
inline constexpr std::array<std::string_view, 5> FAMILIES = {"gpt image2", "gpt image2.6", "gpt image2-2",
                                                             "gpt image2-3", "midjourney"};
// Lower-case model ids that mean the Midjourney family.
inline constexpr std::array<std::string_view, 4> LEGACY_MODELS = {"midjourney", "gpt-image-mj", "midjourney-全系列",
                                                                  "mj2-midjourney"};

inline constexpr std::string_view DEFAULT_MODEL_FAMILY = "gpt image2";
inline constexpr std::string_view MIDJOURNEY_FAMILY = "midjourney";

// The family of a model id, first rule that matches: a Midjourney id (letter
// case ignored) is "midjourney"; a family name itself (exact) is that family;
// an id holding "gpt-image-2.6" (exact case) is "gpt image2.6"; anything else
// is "gpt image2".
std::string model_family_for(std::string_view model);

// Builds the route record of a family from the active route record; returns a
// new record and never changes its argument.
using FamilyRouteBuilder = std::function<ojson(const ojson& route, std::string_view family)>;

// A copy of the route whatever the family: the record of "gpt image2", and what
// a client gets when no builder is given.
ojson unchanged_family_route(const ojson& route, std::string_view family);

// The builder every run hands its image client: a copy of the route; for every
// family but "gpt image2" the family's own credential key replaces the route's,
// at the top and in each entry of `level_overrides`. A family that FAMILIES
// does not hold gets the plain copy, like "gpt image2". A route that is no
// object counts as an empty one.
ojson family_route(const ojson& route, std::string_view family);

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

}  // namespace kestrune
