/*
 * Picks the function that sends a new task and the address its queries start from.
 * route_request_of returns a plain function pointer, so the steps that prepare the size are
 * wrapped together with the request they precede.
 */
#include "generation/formats/route_protocols.h"

#include "core/text.h"
#include "generation/client/image_client_family.h"
#include "generation/formats/image_client_endpoints.h"
#include "generation/formats/openai_call.h"

namespace kestrune {

namespace {

std::string sized_rozuza_request(OpenAiCall& call) {
  // Must come first: the ROZuza fields read call.normalized_size.
  prepare_openai_attempt_size(call);
  return rozuza_image_request(call);
}

std::string sized_openai_kind_request(OpenAiCall& call) {
  prepare_openai_attempt_size(call);
  if (call.is_image_model) return native_image_request(call);
  return compatibility_chain(call);
}

}  // namespace

RouteRequest route_request_of(const RouteProtocol& protocol, std::string_view model_family) {
  // Tested before the switch, so for this family the relay flag overrides whatever request kind
  // the record names.
  if (protocol.midjourney_relay_task && model_family == MIDJOURNEY_FAMILY) return midjourney_relay_task;
  switch (protocol.request) {
    case RouteRequestKind::midjourney_sync:
      return midjourney_sync_request;
    case RouteRequestKind::rozuza:
      return sized_rozuza_request;
    case RouteRequestKind::openai_kind:
      break;
  }
  return sized_openai_kind_request;
}

std::string task_query_root(const RouteProtocol& protocol, std::string_view model_family,
                            const std::string& create_url, std::string poll_root) {
  if (model_family != MIDJOURNEY_FAMILY && protocol.poll == RoutePollRule::edits_under_generations) {
    // With the slash trimmed, ".../images/edits/" matches too; dropping the five letters of
    // "edits" and appending gives ".../images/generations", replacing any poll_root passed in.
    const std::string trimmed = without_trailing_slashes(create_url);
    // Edit tasks of these relays are queried under the sibling generations entry.
    if (text::ends_with(trimmed, "/images/edits")) poll_root = trimmed.substr(0, trimmed.size() - 5) + "generations";
  }
  return poll_root.empty() ? create_url : poll_root;
}

}  // namespace kestrune
