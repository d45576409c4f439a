#pragma once
// How the loopback provider of the table-runner tests tells the two requests
// of a design apart, and the image reply it gives each.
#include <string>

#include "fakes/provider_fake.h"
#include "imaging/image_bytes_urls.h"

namespace kestrune::testing {

// A plain field of a multipart request, empty when it has none.
inline std::string form_field(const ProviderRequest& request, const std::string& name) {
  for (const auto& f : request.fields)
    if (f.name == name && !f.is_file()) return f.data;
  return {};
}

// The half extraction carries the size line; the text layer does not.
inline bool is_runner_extraction(const ProviderRequest& request) {
  return form_field(request, "prompt").find("最终必须输出竖版半幅") != std::string::npos;
}

// A finished image given inline, as an OpenAI-kind edit answers.
inline ProviderReply runner_image_reply(const std::string& bytes) {
  return ProviderReply::json(
      {{"created", 1}, {"data", nlohmann::ordered_json::array({{{"b64_json", base64_encode(bytes)}}})}});
}

}  // namespace kestrune::testing
