/*
 * Narrows the family list to what the window offers, and turns any other name into the default
 * family.
 */
#include "mainwindow/model_family_choices.h"

#include <algorithm>

#include "generation/client/image_client_family.h"

namespace kestrune {

std::vector<std::string_view> client_model_families() {
  std::vector<std::string_view> out;
  for (auto family : FAMILIES)
    if (SHOW_MIDJOURNEY_IN_CLIENT || family != MIDJOURNEY_FAMILY) out.push_back(family);
  return out;
}

std::string normalize_client_family(std::string_view family) {
  const auto offered = client_model_families();
  // Searches the filtered list, so while Midjourney is hidden its name also falls back to the
  // default.
  if (std::find(offered.begin(), offered.end(), family) != offered.end()) return std::string(family);
  return std::string(DEFAULT_MODEL_FAMILY);
}

}  // namespace kestrune
