// The spine of an OpenAI-kind call: the values fixed for the call and for its
// one attempt, the choice of the one request format, and what a failure that
// leaves the attempt becomes.
#include "generation/formats/openai_call.h"

#include <algorithm>

#include "core/error.h"
#include "core/failure_is.h"
#include "core/image_tables.h"
#include "core/json_truth.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "generation/formats/image_client_endpoints.h"
#include "generation/formats/route_protocols.h"
#include "generation/sizes/image_client_sizes.h"
#include "records/failures.h"

namespace kestrune {

// The Lumo relay (route 5) serves images only through its image endpoints; a
// request to its "/responses" path reaches a chat model that bills and returns
// no picture, so the compatibility chain must not try it there.
const std::string_view RESPONSES_EXCLUDED_HOST = "api.lumorelay.com";

namespace {

constexpr long long kMinGifFrames = GIF_MIN_FRAMES;
constexpr long long kMaxGifFrames = GIF_MAX_FRAMES;
constexpr long long kMinGifFrameMs = 20;
constexpr long long kMaxGifFrameMs = 2000;

}  // namespace

net::Headers OpenAiCall::json_headers() const {
  net::Headers out = headers;
  out.emplace_back("Content-Type", "application/json");
  return out;
}

OpenAiCall prepare_openai_call(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& image_paths,
                               const std::string& prompt, std::optional<std::string> api_key,
                               std::optional<std::string> model) {
  OpenAiCall call{.client = client, .image_paths = image_paths, .prompt = prompt};

  call.api_format = ui_format_to_api_and_ext(client.output_format()).first;
  if (call.api_format == "gif") {
    // The client holds whole numbers already, so only the clamps apply here.
    if (const std::optional<long long> frames = client.gif_frame_count())
      call.gif_fields.emplace_back("frame_count", std::clamp(*frames, kMinGifFrames, kMaxGifFrames));
    if (const std::optional<long long> duration = client.gif_frame_duration_ms())
      call.gif_fields.emplace_back("frame_duration_ms", std::clamp(*duration, kMinGifFrameMs, kMaxGifFrameMs));
  }

  // An empty key given by the caller is the caller's choice, not a gap to fill.
  call.request_api_key = text::strip(api_key ? *api_key : client.api_key());
  call.request_model = text::strip(model ? *model : client.model());
  call.route_base_url = client.route_base_url();
  const std::string& context_protocol = client.request_context().protocol;
  call.request_protocol = context_protocol.empty() ? client.route_protocol() : context_protocol;

  // A call that resumes an earlier submission reads no catalogue: its base
  // address may come from a journal on disk that only the recovery branch
  // checks, and the catalogue request would carry the key there first. The
  // retrieval never sends the model anyway.
  if (route_protocol_or_fallback(call.request_protocol).reads_model_catalogue &&
      !json_truthy(client.request_context().recovery))
    call.request_model = client.discover_openai_image_model(call.route_base_url, call.request_api_key,
                                                            call.request_model);
  call.attempt_notes.clear();
  return call;
}

void prepare_openai_attempt(OpenAiCall& call) {
  call.headers = {{"Authorization", "Bearer " + call.request_api_key}};
  call.edit_url = choose_openai_edit_endpoint(call.route_base_url);
  const std::string& generation_url = call.client.request_context().generation_url;
  call.gen_url = generation_url.empty() ? choose_openai_generation_endpoint(call.route_base_url) : generation_url;
  call.resp_url = choose_openai_responses_endpoint(call.route_base_url);
  call.media_url = choose_openai_media_generate_endpoint(call.route_base_url);
}

void prepare_openai_attempt_size(OpenAiCall& call) {
  MultiProviderImageClient& client = call.client;
  call.model_lower = text::lower(call.request_model);
  call.level = client.request_level();
  const std::string size = client.size();
  switch (route_protocol_or_fallback(call.request_protocol).size) {
    case RouteSizeRule::rozuza_levels:
      call.normalized_size = normalize_rozuza_size(size, call.level);
      break;
    case RouteSizeRule::openai_sizes:
      call.normalized_size = normalize_openai_image_size(size);
      break;
    case RouteSizeRule::by_model:
      call.normalized_size = text::starts_with(call.model_lower, "gpt-image")
                                 ? normalize_gpt_image_fixed_size(size, call.request_model)
                                 : normalize_openai_image_size(size);
      break;
  }
  call.base_lower = text::lower(text::strip(call.route_base_url));
  call.is_image_model = text::starts_with(call.model_lower, "gpt-image") || text::starts_with(call.model_lower, "dall-e");
  call.allow_responses = !call.is_image_model && !text::contains(call.base_lower, RESPONSES_EXCLUDED_HOST);
  call.allow_media_generate = text::contains(call.base_lower, "/media/generate");
}

std::string route_hint(std::string_view request_protocol) {
  return std::string(route_protocol_or_fallback(request_protocol).hint);
}

void finish_failed_attempt(OpenAiCall& call, std::exception_ptr failure) {
  if (failure) {
    // A finished image waiting for its download, and anything that happened
    // once a request may have reached the provider, keep their own text: the
    // caller must see that the task exists and never submit it again.
    if (failure_is<CompletedResultPending>(failure)) std::rethrow_exception(failure);
    if (call.client.submission_terminal()) std::rethrow_exception(failure);
  }
  throw Error("OpenAI兼容模式全部尝试失败：" + failure_text(failure) + "；" + route_hint(call.request_protocol),
              {.cause = failure});
}

std::string run_openai_call(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& image_paths,
                            const std::string& prompt, std::optional<std::string> api_key,
                            std::optional<std::string> model) {
  const JournalSettledAtExit settle_at_end{client.request_context()};
  OpenAiCall call = prepare_openai_call(client, image_paths, prompt, std::move(api_key), std::move(model));
  if (json_truthy(client.request_context().recovery)) return earlier_submission_result(call);

  // The one attempt: exactly one request format runs, and what it raises is
  // sorted by finish_failed_attempt.
  try {
    prepare_openai_attempt(call);
    return route_request_of(route_protocol_or_fallback(call.request_protocol), client.model_family())(call);
  } catch (...) {
    finish_failed_attempt(call, std::current_exception());
  }
}

}  // namespace kestrune
