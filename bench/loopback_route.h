#pragma once
// The active image route of a benchmark: one "openai_image" route on the
// loopback provider fake of the same process.
#include <utility>

#include "core/builtin_service.h"
#include "core/json_text.h"
#include "fakes/provider_fake.h"

namespace kestrune::bench {

inline void use_loopback_route(const kestrune::testing::ProviderFake& fake) {
  kestrune::BuiltinServiceValues values = *kestrune::builtin_service();
  const ojson route{{"name", "基准线路"},
                    {"protocol", "openai_image"},
                    {"credential_key", "image"},
                    {"edit_url", fake.edit_url()},
                    {"generation_url", fake.generation_url()},
                    {"models", {{"1K", "gpt-image-2"}, {"2K", "gpt-image-2-2k"}, {"4K", "gpt-image-2-4k"}}}};
  values.image_cfg = ojson{{"active_route", "bench"}, {"routes", {{"bench", route}}}};
  values.route.cfg = route;
  values.image_protocol = "openai_image";
  values.image_models = route["models"];
  kestrune::replace_builtin_service(std::move(values));
}

}  // namespace kestrune::bench
