// The ROZuza relay's image route: every request becomes an asynchronous task,
// an edit as a multipart form with "image[]" files, a text-to-image request as
// JSON. Tasks of both kinds are queried at the generation entry.
#include "core/error.h"
#include "generation/client/image_client.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/request_parts.h"

namespace kestrune {

namespace {

ojson rozuza_fields(const OpenAiCall& call) {
  ojson fields = ojson::object();
  fields["model"] = call.request_model;
  fields["prompt"] = call.prompt;
  fields["n"] = 1;
  fields["size"] = call.normalized_size;
  fields["quality"] = "auto";
  fields["output_format"] = request_output_format(call.api_format);
  fields["moderation"] = "auto";
  fields["async"] = true;
  for (const auto& [name, value] : call.gif_fields) fields[name] = value;
  return fields;
}

std::string rozuza_edit(OpenAiCall& call, const ojson& fields) {
  // Closed when this function ends, after the task has been followed.
  OpenedReferences opened(call.image_paths, "image[]");

  net::Request request;
  request.url = call.edit_url;
  request.headers = call.headers;
  request.form = form_text_parts(fields);
  request.form.insert(request.form.end(), opened.parts().begin(), opened.parts().end());
  request.timeout = client_request_timeouts(call.client);

  const ojson body = post_for_reply(call.client, std::move(request), "ROZuza图片编辑失败", "ROZuza图片编辑");
  return poll_async_task(call, body, call.edit_url, "图生图", call.headers, call.gen_url);
}

std::string rozuza_text(OpenAiCall& call, const ojson& fields) {
  net::Request request;
  request.url = call.gen_url;
  request.headers = call.json_headers();
  request.json(fields);
  request.timeout = client_request_timeouts(call.client);

  const ojson body = post_for_reply(call.client, std::move(request), "ROZuza文生图失败", "ROZuza文生图");
  return poll_async_task(call, body, call.gen_url, "文生图", call.headers, call.gen_url);
}

}  // namespace

std::string rozuza_image_request(OpenAiCall& call) {
  const ojson fields = rozuza_fields(call);
  call.client.log_route("诊断：异步提交已启用；取得任务ID后查询原任务结果，本项只提交一次。");
  return call.image_paths.empty() ? rozuza_text(call, fields) : rozuza_edit(call, fields);
}

}  // namespace kestrune
