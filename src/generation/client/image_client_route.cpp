// The route call: one OpenAI-kind task over the client's one route. It never
// switches routes and never repeats a request; the run owns every retry. Around
// the one call it picks the level's route values, finds the route's key, and
// keeps the count of consecutive failures with which a client stops its 1K work.
#include <fmt/format.h>

#include <utility>

#include "core/credential_env.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/recovery/client_recovery_route.h"
#include "generation/client/image_client.h"
#include "generation/recovery/image_client_recovery.h"
#include "generation/formats/openai_call.h"
#include "platform/keystore.h"
#include "platform/secret_store.h"
#include "records/generation_outcome.h"

namespace kestrune {

namespace {

// The member as text when it is set (not absent, null or an empty text).
std::string given_text(const ojson& record, std::string_view key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Numbers, booleans and containers are turned into text, so they count as given: false or 0 in
  // the settings does not fall through to the next source.
  return json_text_form(*it);
}

// The order of the list is the order of precedence. The values are all computed before the call,
// so a later one is evaluated even when an earlier one wins.
std::string first_given(std::initializer_list<std::string> values) {
  for (const std::string& value : values)
    if (!value.empty()) return value;
  return {};
}

std::string route_key_for(const std::string& credential_key) {
  return platform::KeyStore::instance().get(credential_env_name(credential_key));
}

// Empties the request's protocol and generation address however the call ends.
struct RequestRouteReset {
  // The destructor also runs while an exception unwinds. The credential key, model and base
  // address stay in the context.
  ImageRequestContext& context;
  ~RequestRouteReset() {
    context.protocol.clear();
    context.generation_url.clear();
  }
};

}  // namespace

std::string MultiProviderImageClient::call_openai_with_failover(const std::vector<std::filesystem::path>& image_paths,
                                                                const std::string& prompt) {
  const std::string level = request_level();
  ojson level_settings = ojson::object();
  // The overrides are looked up by the request's level; a missing or malformed entry leaves an
  // empty object, and each value below then falls back to the client's own.
  if (auto overrides = route_config_.find("level_overrides");
      overrides != route_config_.end() && overrides->is_object()) {
    if (auto entry = overrides->find(level); entry != overrides->end() && entry->is_object()) level_settings = *entry;
  }
  const std::string request_model = first_given({given_text(level_settings, "model"), model_for_size()});
  const std::string request_base_url = first_given({given_text(level_settings, "edit_url"), base_url_});
  // The level's entry wins over the route's, and "image" is the last resort, so the name is never
  // empty.
  const std::string credential_key = first_given(
      {given_text(level_settings, "credential_key"), given_text(route_config_, "credential_key"), "image"});
  const std::string protocol = first_given({given_text(level_settings, "protocol"), route_protocol_});
  const std::string generation_url =
      first_given({given_text(level_settings, "generation_url"), given_text(route_config_, "generation_url")});
  // Looked up here but checked only after the recovery branch: resuming a task depends on the key
  // it was sent with, not on the current route having one.
  const std::string route_key = route_key_for(credential_key);

  ImageRequestContext& context = request_context();
  context.credential_key = credential_key;
  context.protocol = protocol;
  context.generation_url = generation_url;

  // A recovery returns or throws inside this block, so it neither meets the 1K stop nor changes
  // the failure count.
  if (json_truthy(context.recovery)) {
    // The checked record replaces the one in the context before its credential, model and address
    // are read.
    context.recovery = checked_recovery_record(context.recovery, client_recovery_route(*this));
    const ojson& record = context.recovery;
    const std::string recovery_credential = first_given({given_text(record, "credential_key"), "image"});
    const std::string key = route_key_for(recovery_credential);
    if (key.empty()) throw Error("原任务所用的图片凭证未配置。");
    // The record's model and address go first, so the call stays with the task's own route even if
    // the settings have changed since; the current values only fill gaps.
    return call_openai_on_route(image_paths, prompt, key, first_given({given_text(record, "model"), request_model}),
                                first_given({given_text(record, "base_url"), request_base_url}));
  }

  // Refused before a byte leaves: the task was never sent, whatever the run.
  if (route_key.empty()) throw_not_submitted(platform::missing_key_sentence());
  {
    std::lock_guard<std::mutex> guard(route_lock_);
    // Only 1K requests are stopped; other sizes go on after the limit is reached. The lock is let
    // go before the call, so tasks can run side by side.
    if (is_1k_request() && primary_failure_limit_reached_) {
      throw PrimaryRouteFailureLimitReached(
          fmt::format("1K主线路已连续失败 {} 次，已停止本批测试。", route_failure_threshold_));
    }
  }

  RequestRouteReset reset{context};
  std::exception_ptr caught;
  try {
    std::string result = call_openai_on_route(image_paths, prompt, route_key, request_model, request_base_url);
    std::lock_guard<std::mutex> guard(route_lock_);
    // A success at any size ends the run of failures. With a threshold of 3, the sequence fail,
    // fail, success, fail leaves the count at 1.
    consecutive_failures_ = 0;
    return result;
  } catch (const CompletedResultPending&) {
    // Neither of these two exceptions is counted as a new failure, and neither resets the count.
    throw;
  } catch (const PrimaryRouteFailureLimitReached&) {
    throw;
  } catch (...) {
    // The exception is kept so that it can be sorted outside the handler and attached as the cause
    // of whatever is thrown instead.
    caught = std::current_exception();
  }

  const std::string diagnostic = context.diagnostic_error;
  // Content and quota refusals leave before the counter below, so they never bring a 1K batch
  // closer to its stop.
  if (diagnostic == "E-CONTENT") throw ContentSafetyRejected("E-CONTENT", {.cause = caught});
  if (diagnostic == "E-SERVICE-QUOTA") throw Error("E-SERVICE-QUOTA", {.cause = caught});
  if (is_content_safety_error(caught)) throw ContentSafetyRejected(failure_text(caught), {.cause = caught});
  {
    std::lock_guard<std::mutex> guard(route_lock_);
    ++consecutive_failures_;
    // Failures of every size add to the count, but only a 1K request trips the stop. With a
    // threshold of 3, two failures at another size followed by one at 1K reach it. The flag then
    // turns away later 1K requests before they are sent.
    if (is_1k_request() && consecutive_failures_ >= route_failure_threshold_) {
      primary_failure_limit_reached_ = true;
      throw PrimaryRouteFailureLimitReached(fmt::format("1K服务连续失败 {} 次，已停止本批。{}", route_failure_threshold_,
                                                        error_summary(caught)),
                                            {.cause = caught});
    }
  }
  // Below the limit the caller gets the original exception, type and all, and decides about a
  // retry itself.
  std::rethrow_exception(caught);
}

std::string MultiProviderImageClient::call_openai_on_route(const std::vector<std::filesystem::path>& image_paths,
                                                           const std::string& prompt, const std::string& api_key,
                                                           const std::string& model, const std::string& base_url) {
  ImageRequestContext& context = request_context();
  // The context holds the trimmed, lower-case name, " GPT-Image-2 " as "gpt-image-2", while
  // call_openai is given the model as configured.
  context.model = text::lower(text::strip(model));
  // call_openai has no parameter for the address, so it has to be in the context before that call.
  // An empty one falls back to the client's own.
  context.base_url = text::strip(base_url.empty() ? base_url_ : base_url);
  return call_openai(image_paths, prompt, api_key, model);
}

std::string MultiProviderImageClient::call_openai(const std::vector<std::filesystem::path>& image_paths,
                                                  const std::string& prompt, std::optional<std::string> api_key,
                                                  std::optional<std::string> model) {
  return run_openai_call(*this, image_paths, prompt, std::move(api_key), std::move(model));
}

}  // namespace kestrune
