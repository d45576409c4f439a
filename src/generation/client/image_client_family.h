#pragma once
// The image-model families as the image client derives them from a model id,
// and the hook through which it obtains the route record of a family.
#include <array>
#include <functional>
#include <string>
#include <string_view>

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

}  // namespace kestrune
