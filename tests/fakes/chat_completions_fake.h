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
//   2. the scripted replies given to script(), one per request, in order;
//   3. the standing reply (reply("ok") until set_standing() changes it).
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
  // `reply`, answered only after `delay`.
  static ProviderReply slow(ProviderReply reply, std::chrono::milliseconds delay);

  ProviderFake& provider() { return fake_; }

 private:
  ProviderFake fake_;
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
