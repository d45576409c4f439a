/*
 * Sends a chat request and turns the reply, or its failure, into text. Messages, built with
 * vision_message when there is a picture, go through post_chat, directly or by way of
 * post_builtin_chat; the JSON that comes back is read by chat_reply_text and chat_usage_counts,
 * and a caught exception by chat_failure_line or chat_failure_words. The timing is the state
 * shared between threads, and it is copied in and out under one mutex.
 */
#include "generation/video/builtin_chat.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "core/builtin_service.h"
#include "core/error.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/url_mask.h"
#include "generation/client/provider_errors.h"
#include "imaging/image_bytes_urls.h"
#include "net/session.h"
#include "records/client_messages.h"
#include "records/generation_outcome.h"

namespace kestrune {

namespace {

std::mutex& chat_timing_mutex() {
  static std::mutex m;
  return m;
}

BuiltinChatTiming& chat_timing_slot() {
  static BuiltinChatTiming timing;
  return timing;
}

// A member that is there and not null.
const ojson* present_chat_value(const ojson& object, std::string_view key) {
  const ojson* value = settings_value(object, key);
  return value && !value->is_null() ? value : nullptr;
}

// A null under the first name does not end the search: a null prompt_tokens beside input_tokens 12
// gives "12". A count of 0 is present and is not replaced by "-".
std::string count_text(const ojson& usage, std::string_view first, std::string_view second) {
  for (std::string_view key : {first, second})
    if (const ojson* value = present_chat_value(usage, key)) return json_text_form(*value);
  return "-";
}

}  // namespace

void BuiltinChatTiming::wait(ClientClock::duration length) const {
  // Left empty: wait has no stop condition to hand to either kind of pause.
  const std::function<bool()> never;
  if (pause) {
    pause(length, never);
  } else {
    interruptible_pause(length, never);
  }
}

BuiltinChatTiming builtin_chat_timing() {
  std::lock_guard<std::mutex> lock(chat_timing_mutex());
  // The copy is made before the lock is released, so a caller keeps a consistent set of values
  // even if another thread replaces them right after.
  return chat_timing_slot();
}

void set_builtin_chat_timing(BuiltinChatTiming timing) {
  std::lock_guard<std::mutex> lock(chat_timing_mutex());
  chat_timing_slot() = std::move(timing);
}

ojson post_chat(const ChatTarget& target, const ojson& messages, const BuiltinChatCall& call) {
  const std::vector<std::string> keys = secret_keys({target.key});

  ojson body = ojson::object();
  body["model"] = target.model;
  body["messages"] = messages;

  net::Request request;
  request.method = "POST";
  request.url = target.url;
  request.headers = {{"Authorization", "Bearer " + target.key}};
  request.json(body);
  request.timeout = call.timeouts;
  request.body_limit = net::JSON_BODY_LIMIT;
  // The key may go to the chat endpoint's own origin and nowhere else.
  net::Response response = net::Session(net::origins_of({target.url})).send(std::move(request));
  // Has to come before the status check, because both the error text and the parsed JSON are taken
  // from this body.
  mask_keys_in_place(response.body, keys);
  if (response.status >= 400) {
    throw Error(fmt::format("{} HTTP {}: {}", call.status_label, response.status, short_api_error(response.body)));
  }
  return parse_response_json(response, call.parse_context);
}

ojson post_builtin_chat(const ojson& messages, const BuiltinChatCall& call) {
  const auto service = builtin_service();
  return post_chat({service->chat_url, service->chat_api_key, std::string(BUILTIN_PROMPT_MODEL)}, messages, call);
}

ojson vision_message(const std::string& text, std::string_view jpeg) {
  ojson image_url = ojson::object();
  image_url["url"] = "data:image/jpeg;base64," + base64_encode(jpeg);
  image_url["detail"] = "high";
  ojson text_part = ojson::object();
  text_part["type"] = "text";
  text_part["text"] = text;
  ojson image_part = ojson::object();
  image_part["type"] = "image_url";
  image_part["image_url"] = std::move(image_url);
  ojson message = ojson::object();
  message["role"] = "user";
  message["content"] = ojson::array({std::move(text_part), std::move(image_part)});
  return message;
}

std::string chat_reply_text(const ojson& reply) {
  // The reply may be any JSON value, so its shape is checked at each step, and a mismatch ends in
  // empty text, not an exception.
  const ojson* choices = reply.is_object() ? present_chat_value(reply, "choices") : nullptr;
  ojson message = ojson::object();
  if (choices && choices->is_array() && !choices->empty()) {
    if (const ojson* first = settings_value(choices->front(), "message")) message = *first;
  }
  if (!message.is_object()) return {};
  const ojson* content = settings_value(message, "content");
  if (!content) return {};
  if (content->is_array()) {
    std::vector<std::string> texts;
    for (const ojson& part : *content) {
      if (!part.is_object()) continue;
      const ojson* piece = settings_value(part, "text");
      // An object part without text still adds an empty entry, so "a", a picture part and "b" give
      // "a", a blank line and "b". Parts that are not objects add nothing.
      texts.push_back(piece ? json_text_or_empty(*piece) : std::string());
    }
    return text::strip(text::join(texts, "\n"));
  }
  return text::strip(json_text_or_empty(*content));
}

std::pair<std::string, std::string> chat_usage_counts(const ojson& reply) {
  const ojson* usage = reply.is_object() ? settings_value(reply, "usage") : nullptr;
  if (!usage || !usage->is_object()) return {"-", "-"};
  return {count_text(*usage, "prompt_tokens", "input_tokens"), count_text(*usage, "completion_tokens", "output_tokens")};
}

namespace {

// post_chat masks only the reply body, while a failure's text can come from elsewhere, so the
// built-in key is masked again here.
std::string chat_failure_masked(const std::exception_ptr& failure) {
  return mask_keys(failure_text(failure), secret_keys({builtin_service()->chat_api_key}));
}

}  // namespace

std::string chat_failure_line(const std::exception_ptr& failure) {
  // Masked before the cut, so that no piece of a key is left at the end.
  return short_api_error(chat_failure_masked(failure));
}

std::string chat_failure_words(const std::exception_ptr& failure) {
  const std::string masked = chat_failure_masked(failure);
  // A refusal from outside keeps the provider's own reason beside its code.
  if (std::string reason = outside_failure_reason(masked, error_code(failure)); !reason.empty()) return reason;
  return SellerLine().outside(short_api_error(masked)).text();
}

}  // namespace kestrune
