#pragma once
// The program's one loopback chat-completions service ("/v1/chat/completions"),
// for every client that asks the built-in or a title chat model: the video
// prompt writer and its review rewrite, the product-title writer, the table
// runner's centre text, the product ratio. Extend this fake; do not build
// another.
//
// It runs on the ProviderFake (and so on the LoopbackServer of loopback.h),
// records every request it gets (method, headers, raw body, the body as JSON)
// and answers each POST, in this order of precedence:
//   1. a responder set with respond(): sees the whole request and may answer
//      from it (by the image link, the instruction, the model), or pass;
//   2. the replies scripted for the photo the request names (script_for():
//      the file name on the prompt's "文件名：" line), in order;
//   3. the scripted replies given to script(), one per request, in order;
//   4. the standing reply (reply("ok") until set_standing() changes it).
// Every request is read whole before it is answered (so a reset "before the
// body" comes after it here); set_delay() holds every answer a while longer,
// and max_in_flight() tells how many were being answered at once.
//
// Replies are ProviderReply values, so every misbehaviour of the provider
// fake is at hand without touching this class: a status with any body, an
// HTML page with 200, a reply slower than the client's read time-out
// (slow()), a reply that never comes, a reset before or after the request is
// read, a body cut short (ProviderReply::failing / with_fault). The builders
// below make the chat shapes: content as text, as a list of parts, null,
// blank or missing; with or without `usage`; no `choices`. A new shape is one
// more static builder returning a ProviderReply.
//
// A BuiltinChatRoute makes the built-in chat endpoint setting (and the
// built-in chat key) this fake while it lives, so a test reaches the fake
// exactly the way a user's run reaches the relay.
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes/provider_fake.h"

namespace kestrune {
struct BuiltinServiceValues;
}

namespace kestrune::testing {

inline constexpr const char* CHAT_COMPLETIONS_PATH = "/v1/chat/completions";

class ChatCompletionsFake {
 public:
  ChatCompletionsFake();
  explicit ChatCompletionsFake(const TlsIdentity& identity);  // https

  // "http://127.0.0.1:<port>/v1/chat/completions" (https with a TLS identity).
  std::string chat_url() const { return fake_.url(CHAT_COMPLETIONS_PATH); }

  // Replies to the next requests, in order, before the standing reply.
  void script(std::vector<ProviderReply> replies);
  // The reply of every request once the script is used up.
  void set_standing(ProviderReply reply);
  // Answers from the request itself; returning nullopt passes to the script.
  void respond(ProviderFake::Responder responder);
  // Replies to the next requests for the photo `file_name`, in order, before
  // the general script.
  void script_for(const std::string& file_name, std::vector<ProviderReply> replies);
  // Every reply, whichever answers, waits this much longer (after reading the
  // request, before the first byte of the reply).
  void set_delay(std::chrono::milliseconds delay);
  // The most requests that were being answered at the same time.
  std::size_t max_in_flight() const;
  // The photo a title request names: the file name on the "文件名：" line of
  // its first text part; "" when there is none.
  static std::string photo_name(const ProviderRequest& request);

  // Requests in the order they arrived, and their bodies parsed (null for a
  // body that is not JSON).
  std::vector<ProviderRequest> requests() const;
  std::vector<nlohmann::ordered_json> bodies() const;
  std::size_t request_count() const;

  // ---- Replies -------------------------------------------------------------
  // A completion whose first choice's message content is `content` (any JSON
  // value: a text, a list of parts, null), with `usage` when it is not null.
  static ProviderReply completion(const nlohmann::ordered_json& content, const nlohmann::ordered_json& usage);
  // Content as text with {"prompt_tokens": 120, "completion_tokens": 45}.
  static ProviderReply reply(const std::string& content);
  // Content as text and no `usage` member.
  static ProviderReply reply_without_usage(const std::string& content);
  // Content as a list of {"type": "text", "text": ...} parts.
  static ProviderReply parts(const std::vector<std::string>& texts);
  // A message without `content`.
  static ProviderReply missing_content();
  // A reply object without `choices`.
  static ProviderReply no_choices();
  // {"error": {"message", "type", "code"}} with the status (401: "invalid token").
  static ProviderReply error(int status, const std::string& message, const std::string& code = {});
  static ProviderReply unauthorized(const std::string& message = "Invalid token (request id: fake)");
  // An HTML page with status 200, as a gateway in front of the relay sends.
  static ProviderReply html_ok();
  // `reply`, answered only after `delay`: a slow first byte.
  static ProviderReply slow(ProviderReply reply, std::chrono::milliseconds delay);
  // A reply object whose `choices` is an empty list.
  static ProviderReply empty_choices();
  // A message whose `content` is JSON null.
  static ProviderReply null_content();
  // Content as the JSON text of `object` inside a ```json fence, with chatter
  // around it when `chatter` is set.
  static ProviderReply fenced(const nlohmann::ordered_json& object, bool chatter = false);
  // A title model's answer: {"title", "risk"} and the `extra` members.
  static ProviderReply title(const std::string& title, const std::string& risk,
                             const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
  // A status 200 whose body is plain text, no JSON.
  static ProviderReply not_json();
  // Headers and half of `reply`'s body, then nothing more on an open connection.
  static ProviderReply stall_inside_body(ProviderReply reply);
  // The whole request read, then the connection reset without a reply.
  static ProviderReply reset_after_accepting();

  ProviderFake& provider() { return fake_; }

 private:
  struct State;
  void install();
  ProviderFake fake_;
  std::shared_ptr<State> state_;
};

// Points the built-in chat endpoint setting and key at `fake` until the guard
// ends; the other built-in values stay.
class BuiltinChatRoute {
 public:
  BuiltinChatRoute(const ChatCompletionsFake& fake, const std::string& chat_api_key);
  ~BuiltinChatRoute();
  BuiltinChatRoute(const BuiltinChatRoute&) = delete;
  BuiltinChatRoute& operator=(const BuiltinChatRoute&) = delete;

 private:
  std::shared_ptr<const BuiltinServiceValues> saved_;
};

}  // namespace kestrune::testing
