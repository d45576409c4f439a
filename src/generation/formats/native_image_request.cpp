// Native requests of an image model ("gpt-image…", "dall-e…"): an edit as a
// multipart form with the reference files, or a JSON generation without them.
// The reply never gives the image here: it goes to the task polling, which
// takes an image the reply already carries or follows the relay's task.
#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/request_parts.h"
#include "generation/formats/route_protocols.h"

namespace kestrune {

namespace {

// The tier the tiered relay expects for the request's level: the route's entry
// for it, else the level itself in lower case.
std::string tier_text(const OpenAiCall& call) {
  const ojson& tiers = call.client.route_tiers();
  if (tiers.is_object()) {
    auto entry = tiers.find(call.level);
    if (entry != tiers.end() && json_truthy(*entry)) return json_text_form(*entry);
  }
  return text::lower(call.level);
}

// The request's values with their JSON types, in the order the endpoint takes
// them. The form and the JSON body differ only in where "n" goes (third in
// the form, fifth in the body) and in how values are written.
ojson native_fields(const OpenAiCall& call, bool form) {
  const MultiProviderImageClient& client = call.client;
  ojson fields = ojson::object();
  fields["model"] = call.request_model;
  fields["prompt"] = call.prompt;
  if (form) fields["n"] = 1;
  fields["quality"] = client.quality();
  fields["background"] = client.background();
  if (!form) fields["n"] = 1;
  const RouteProtocol& protocol = route_protocol_or_fallback(call.request_protocol);
  if (protocol.names_output_format) {
    fields["output_format"] = request_output_format(call.api_format);
  } else {
    fields["response_format"] = "url";
    fields["async"] = true;
  }
  if (protocol.tiered) fields["tier"] = tier_text(call);
  if (call.api_format == "gif") {
    // Replaces the format in place on the direct route, adds it on the relays.
    fields["output_format"] = "gif";
    for (const auto& [name, value] : call.gif_fields) fields[name] = value;
  }
  fields["size"] = call.normalized_size;
  return fields;
}

std::string native_edit(OpenAiCall& call) {
  // Opened before anything is built, closed when this function ends: the
  // files stay open while the task is followed.
  OpenedReferences opened(call.image_paths, "image");

  net::Request request;
  request.url = call.edit_url;
  request.headers = call.headers;
  request.form = form_text_parts(native_fields(call, true));
  request.form.insert(request.form.end(), opened.parts().begin(), opened.parts().end());
  request.timeout = client_request_timeouts(call.client);

  const ojson body = post_for_reply(call.client, std::move(request), "原生图片编辑失败", "原生图片编辑");
  const bool relay =
      route_protocol_or_fallback(call.request_protocol).poll == RoutePollRule::edits_under_generations;
  return poll_async_task(call, body, call.edit_url, "图生图", call.headers, relay ? call.gen_url : std::string());
}

std::string native_generation(OpenAiCall& call) {
  net::Request request;
  request.url = call.gen_url;
  request.headers = call.json_headers();
  request.json(native_fields(call, false));
  request.timeout = client_request_timeouts(call.client);

  const ojson body = post_for_reply(call.client, std::move(request), "原生文生图失败", "原生文生图");
  return poll_async_task(call, body, call.gen_url, "文生图", call.headers);
}

}  // namespace

std::string native_image_request(OpenAiCall& call) {
  return call.image_paths.empty() ? native_generation(call) : native_edit(call);
}

}  // namespace kestrune
