// Midjourney jobs: a task at the relay, polled for its result, or one
// synchronous request whose reply carries the images and is journaled whole,
// so that an interrupted task is read back from that reply instead of being
// generated again.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/local_iso_time.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "generation/client/image_client_post.h"
#include "generation/formats/midjourney_images.h"
#include "generation/formats/openai_call.h"
#include "generation/client/provider_errors.h"
#include "generation/formats/request_parts.h"
#include "records/generation_outcome.h"

namespace kestrune {

namespace {

constexpr std::string_view PENDING_MARK = "generation_pending";

net::Timeouts midjourney_timeouts(const MultiProviderImageClient& client, long long least_read_seconds) {
  return net::Timeouts{30, static_cast<double>(std::max(least_read_seconds, client.timeout()))};
}

bool pending_mark(const ojson* value) { return value && text::lower(json_text_form(*value)) == PENDING_MARK; }

// Whether a synchronous reply says the service is still making the image:
// "generation_pending" as its status, its code, its error or its error's code.
bool reply_pending(const ojson& reply) {
  if (!reply.is_object()) return false;
  const ojson* error_info = settings_value(reply, "error");
  return pending_mark(settings_value(reply, "status")) || pending_mark(settings_value(reply, "code")) ||
         pending_mark(error_info) || (error_info && pending_mark(settings_value(*error_info, "code")));
}

}  // namespace

std::string midjourney_relay_task(OpenAiCall& call) {
  MultiProviderImageClient& client = call.client;
  const ojson common = midjourney::submit_ruruzode_payload(call.image_paths, call.prompt, client.size());
  const bool with_references = !call.image_paths.empty();
  const std::string create_url = with_references ? call.edit_url : call.gen_url;

  net::Request request;
  request.method = "POST";
  request.url = create_url;
  request.headers = call.json_headers();
  request.timeout = midjourney_timeouts(client, 180);
  request.json(common);
  const ProviderResponse resp = client.post_stable(std::move(request));
  if (resp.http.status >= 400) throw Error(fmt::format("HTTP-{}", resp.http.status));
  const ojson body = parse_response_json(resp, "图片任务");
  return poll_async_task(call, body, create_url, with_references ? "图生图" : "文生图", call.headers);
}

std::string midjourney_sync_request(OpenAiCall& call) {
  MultiProviderImageClient& client = call.client;
  const ojson common = midjourney::submit_payload(call.image_paths, call.prompt, client.size(), call.request_model);

  // From here the request's result can only come from its reply: the
  // transport journals that reply whole, for a later reading without a second
  // submission.
  ImageRequestContext& context = client.request_context();
  context.mj_sync = true;
  context.mj_requested_at = local_iso_now();

  const bool with_references = !call.image_paths.empty();
  const std::string url = with_references ? call.edit_url : call.gen_url;
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.timeout = midjourney_timeouts(client, 1000);
  std::optional<ProviderResponse> resp;
  if (with_references) {
    OpenedReferences opened(call.image_paths, "image[]");
    request.headers = call.headers;
    request.form = form_text_parts(common);
    for (const net::FormPart& part : opened.parts()) request.form.push_back(part);
    resp = client.post_stable(std::move(request));
  } else {
    request.headers = call.json_headers();
    request.json(common);
    resp = client.post_stable(std::move(request));
  }

  const ojson body = parse_response_json(*resp, "图片生成");
  capture_response_metadata(client, resp->http, &body);
  client.checkpoint_submission("response", url, body);
  // Journaled before judged: a pending reply is reported as pending whatever
  // its status, and its record stays for a later reading.
  if (reply_pending(body)) {
    throw SubmittedTaskError("E-MJ-PENDING：服务端仍在处理，已保留原记录；请在平台图片记录查看，禁止自动重发。");
  }
  if (resp->http.status >= 400) throw Error(fmt::format("HTTP-{} {}", resp->http.status, short_api_error(body)));
  std::optional<std::string> image = extract_any_image(call, body);
  if (image && !image->empty()) return std::move(*image);
  throw Error("同步请求未返回图片，保留原任务记录，禁止自动重发");
}

}  // namespace kestrune
