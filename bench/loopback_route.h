#pragma once
// The active image route of a benchmark: one "openai_image" route on a
// loopback provider, the fake of the same process or one at `server`
// (scheme, host and port).
#include <string>
#include <utility>

#include "core/builtin_service.h"
#include "core/json_text.h"
#include "fakes/provider_fake.h"

namespace kestrune::bench {

inline void use_loopback_route(const std::string& server) {
  kestrune::BuiltinServiceValues values = *kestrune::builtin_service();
  const ojson route{{"name", "基准线路"},
                    {"protocol", "openai_image"},
                    {"credential_key", "image"},
                    {"edit_url", server + kestrune::testing::PROVIDER_EDITS_PATH},
                    {"generation_url", server + kestrune::testing::PROVIDER_GENERATIONS_PATH},
                    {"models", {{"1K", "gpt-image-2"}, {"2K", "gpt-image-2-2k"}, {"4K", "gpt-image-2-4k"}}}};
  values.image_cfg = ojson{{"active_route", "bench"}, {"routes", {{"bench", route}}}};
  values.route.cfg = route;
  values.image_protocol = "openai_image";
  values.image_models = route["models"];
  kestrune::replace_builtin_service(std::move(values));
}

inline void use_loopback_route(const kestrune::testing::ProviderFake& fake) { use_loopback_route(fake.url("")); }

}  // namespace kestrune::bench
