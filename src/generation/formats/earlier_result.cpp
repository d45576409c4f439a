// The result of a task that was already submitted, fetched without submitting
// it again: read back from the reply its journal holds, or queried by GET from
// the address its task was created at. The journal comes from disk, so its
// addresses and credential are checked against the active routes before the
// call's key goes anywhere.
#include <string>
#include <utility>

#include "core/error.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/recovery/client_recovery_route.h"
#include "generation/client/image_client.h"
#include "generation/recovery/image_client_recovery.h"
#include "generation/formats/openai_call.h"
#include "records/generation_outcome.h"
#include "records/result_recovery.h"

namespace kestrune {

namespace {

std::string text_member(const ojson& record, std::string_view key) {
  const ojson* value = settings_value(record, key);
  return value ? json_text_or_empty(*value) : std::string();
}

// A synchronous reply is the whole result: the record holds all there is.
bool reply_only(const ojson& record) {
  return text_member(record, "retrieval_mode") == "response_only" ||
         text::lower(text_member(record, "model")) == "midjourney-全系列";
}

[[noreturn]] void missing_key(std::string_view key) {
  throw Error("原任务恢复记录缺少" + std::string(key) + "，无法查询原任务结果，禁止重新提交生成");
}

}  // namespace

std::string earlier_submission_result(OpenAiCall& call) {
  MultiProviderImageClient& client = call.client;
  ImageRequestContext& context = client.request_context();
  const ojson record = checked_recovery_record(context.recovery, client_recovery_route(client));
  context.recovery = record;
  restore_request_context(client, record);
  call.request_protocol = context.protocol;
  if (std::string base_url = text::strip(text_member(record, "base_url")); !base_url.empty())
    call.route_base_url = std::move(base_url);

  if (reply_only(record)) {
    const ojson* payload = settings_value(record, "payload");
    std::optional<std::string> image = extract_any_image(call, payload ? *payload : ojson());
    if (image && !image->empty()) return std::move(*image);
    throw SubmittedTaskError(
        "E-MJ-PENDING：同步请求未取得完整结果；原记录已保留，请在平台图片记录核对，禁止自动重新生成。");
  }

  const ojson* payload = settings_value(record, "payload");
  if (!payload || payload->is_null()) missing_key("payload");
  const std::string create_url = text::strip(text_member(record, "create_url"));
  if (create_url.empty()) {
    // Without the task's address nothing can be queried; a stored reply that
    // already holds the finished image needs no query.
    std::optional<std::string> image = extract_any_image(call, *payload);
    if (image && !image->empty()) return std::move(*image);
    missing_key("create_url");
  }
  const net::Headers headers{{"Authorization", "Bearer " + call.request_api_key}};
  return poll_async_task(call, *payload, create_url, "原任务恢复", headers);
}

}  // namespace kestrune
