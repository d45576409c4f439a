#include "generation/client/image_client_family.h"

#include <algorithm>

#include "core/credential_env.h"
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

ojson family_route(const ojson& route, std::string_view family) {
  ojson record = route.is_object() ? route : ojson::object();
  const auto key = family_route_credential_key(family);
  if (!key) return record;
  record["credential_key"] = std::string(*key);
  auto overrides = record.find("level_overrides");
  if (overrides != record.end() && overrides->is_object()) {
    for (auto& entry : *overrides)
      if (entry.is_object()) entry["credential_key"] = std::string(*key);
  }
  return record;
}

std::vector<std::string_view> client_model_families() {
  std::vector<std::string_view> out;
  for (auto family : FAMILIES)
    if (SHOW_MIDJOURNEY_IN_CLIENT || family != MIDJOURNEY_FAMILY) out.push_back(family);
  return out;
}

std::string normalize_client_family(std::string_view family) {
  const auto offered = client_model_families();
  if (std::find(offered.begin(), offered.end(), family) != offered.end()) return std::string(family);
  return std::string(DEFAULT_MODEL_FAMILY);
}

std::string model_for_family(std::string_view family) {
  if (family == FAMILIES[1]) return "gpt-image-2.6-sunburst";
  if (family == FAMILIES[2] || family == FAMILIES[3]) return std::string(family);
  if (family == MIDJOURNEY_FAMILY) return "mj2-midjourney";
  return "gpt-image-2";
}

}  // namespace kestrune
