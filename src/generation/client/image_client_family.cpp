#include "generation/client/image_client_family.h"

#include <algorithm>

#include "core/text.h"

namespace kestrune {

std::string model_family_for(std::string_view model) {
  const std::string low = text::lower(model);
  if (std::find(LEGACY_MODELS.begin(), LEGACY_MODELS.end(), low) != LEGACY_MODELS.end())
    return std::string(MIDJOURNEY_FAMILY);
  if (std::find(FAMILIES.begin(), FAMILIES.end(), model) != FAMILIES.end()) return std::string(model);
  if (text::contains(model, "gpt-image-2.6")) return "gpt image2.6";
  return std::string(DEFAULT_MODEL_FAMILY);
}

ojson unchanged_family_route(const ojson& route, std::string_view) { return route; }

}  // namespace kestrune
