#include "fakes/chat_completions_fake.h"

#include <utility>

#include "core/builtin_service.h"

namespace kestrune::testing {

namespace {

using ojson = nlohmann::ordered_json;

ProviderReply with_body(const ojson& body, int status = 200) { return ProviderReply::json(body, status); }

ojson choice_with(const ojson& message) {
  return ojson::array({ojson{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}});
}

ojson completion_head() {
  return ojson{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", 1767225600}, {"model", "gpt-5.6-sol"}};
}

}  // namespace

ChatCompletionsFake::ChatCompletionsFake() { fake_.set_standing(CHAT_COMPLETIONS_PATH, reply("ok")); }

ChatCompletionsFake::ChatCompletionsFake(const TlsIdentity& identity) : fake_(identity) {
  fake_.set_standing(CHAT_COMPLETIONS_PATH, reply("ok"));
}

void ChatCompletionsFake::script(std::vector<ProviderReply> replies) {
  fake_.script(CHAT_COMPLETIONS_PATH, std::move(replies));
}

void ChatCompletionsFake::set_standing(ProviderReply reply) { fake_.set_standing(CHAT_COMPLETIONS_PATH, std::move(reply)); }

void ChatCompletionsFake::respond(ProviderFake::Responder responder) {
  fake_.set_responder(CHAT_COMPLETIONS_PATH, std::move(responder));
}

std::vector<ProviderRequest> ChatCompletionsFake::requests() const { return fake_.received(); }

std::vector<ojson> ChatCompletionsFake::bodies() const {
  std::vector<ojson> out;
  for (const ProviderRequest& r : requests()) out.push_back(r.json());
  return out;
}

std::size_t ChatCompletionsFake::request_count() const { return fake_.post_count() + fake_.get_count(); }

ProviderReply ChatCompletionsFake::completion(const ojson& content, const ojson& usage) {
  ojson body = completion_head();
  body["choices"] = choice_with(ojson{{"role", "assistant"}, {"content", content}});
  if (!usage.is_null()) body["usage"] = usage;
  return with_body(body);
}

ProviderReply ChatCompletionsFake::reply(const std::string& content) {
  return completion(content, ojson{{"prompt_tokens", 120}, {"completion_tokens", 45}, {"total_tokens", 165}});
}

ProviderReply ChatCompletionsFake::reply_without_usage(const std::string& content) { return completion(content, nullptr); }

ProviderReply ChatCompletionsFake::parts(const std::vector<std::string>& texts) {
  ojson list = ojson::array();
  for (const std::string& t : texts) list.push_back(ojson{{"type", "text"}, {"text", t}});
  return completion(list, ojson{{"input_tokens", 7}, {"output_tokens", 9}});
}

ProviderReply ChatCompletionsFake::missing_content() {
  ojson body = completion_head();
  body["choices"] = choice_with(ojson{{"role", "assistant"}});
  return with_body(body);
}

ProviderReply ChatCompletionsFake::no_choices() {
  ojson body = completion_head();
  body["usage"] = ojson{{"prompt_tokens", 1}, {"completion_tokens", 0}};
  return with_body(body);
}

ProviderReply ChatCompletionsFake::error(int status, const std::string& message, const std::string& code) {
  ojson error{{"message", message}, {"type", "invalid_request_error"}};
  error["code"] = code.empty() ? ojson() : ojson(code);
  return with_body(ojson{{"error", error}}, status);
}

ProviderReply ChatCompletionsFake::unauthorized(const std::string& message) { return error(401, message); }

ProviderReply ChatCompletionsFake::html_ok() { return ProviderReply::html_page(200); }

ProviderReply ChatCompletionsFake::slow(ProviderReply reply, std::chrono::milliseconds delay) {
  reply.delay = delay;
  return reply;
}

BuiltinChatRoute::BuiltinChatRoute(const ChatCompletionsFake& fake, const std::string& chat_api_key)
    : saved_(builtin_service()) {
  BuiltinServiceValues values = *saved_;
  values.chat_url = fake.chat_url();
  values.chat_api_key = chat_api_key;
  replace_builtin_service(std::move(values));
}

BuiltinChatRoute::~BuiltinChatRoute() { replace_builtin_service(*saved_); }

}  // namespace kestrune::testing
