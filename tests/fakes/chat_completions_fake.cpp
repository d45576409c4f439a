/*
 * Plays a chat completions endpoint for tests, picking each reply from several ranked sources held
 * in one State. install() registers a single responder on the path, which asks State for a reply
 * and then adds the common delay. The setters change State under its mutex while the server's
 * threads read it, and the static builders produce the replies a test hands to them.
 * BuiltinChatRoute points the program's built-in service values at such a fake for as long as it
 * lives.
 */
#include "fakes/chat_completions_fake.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/builtin_service.h"

namespace kestrune::testing {

namespace {

using ojson = nlohmann::ordered_json;

ProviderReply with_body(const ojson& body, int status = 200) { return ProviderReply::json(body, status); }

// The explicit array() keeps the single choice inside a list.
ojson choice_with(const ojson& message) {
  return ojson::array({ojson{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}});
}

// Leaves out "choices" and "usage", so each builder decides whether they are absent, empty or
// filled.
ojson completion_head() {
  return ojson{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", 1767225600}, {"model", "gpt-5.6-sol"}};
}

}  // namespace

// Everything that chooses a reply; the fake's one responder reads it on the
// server's threads.
struct ChatCompletionsFake::State {
  // Guards every other member of State.
  std::mutex mutex;
  ProviderFake::Responder responder;
  // Keyed by the file name exactly as photo_name() reads it from the prompt.
  std::map<std::string, std::deque<ProviderReply>> by_photo;
  std::deque<ProviderReply> script;
  // Lets a fake that was never configured answer with a valid completion.
  ProviderReply standing = reply("ok");
  std::chrono::milliseconds delay{0};

  // Tries the sources in order: the test's own responder, the queue for the photo, the general
  // script, then the standing reply. A used-up queue falls through to the next source.
  ProviderReply choose(const ProviderRequest& request) {
    ProviderFake::Responder own;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The responder is copied under the lock and called outside it. std::mutex is not recursive,
      // so a responder that called a setter of this fake would otherwise deadlock, and a slow one
      // would hold up the other requests.
      own = responder;
    }
    if (own) {
      // An empty optional means the responder declines this request, and the choice goes on below.
      if (std::optional<ProviderReply> answer = own(request)) return *answer;
    }
    const std::string photo = photo_name(request);
    std::lock_guard<std::mutex> lock(mutex);
    // A request without a recognisable photo name skips this step, even if a queue was stored
    // under an empty name.
    if (auto queue = by_photo.find(photo); !photo.empty() && queue != by_photo.end() && !queue->second.empty()) {
      ProviderReply answer = std::move(queue->second.front());
      queue->second.pop_front();
      return answer;
    }
    if (!script.empty()) {
      ProviderReply answer = std::move(script.front());
      script.pop_front();
      return answer;
    }
    // Returned as a copy, so it can serve any number of requests.
    return standing;
  }

  std::chrono::milliseconds extra_delay() {
    std::lock_guard<std::mutex> lock(mutex);
    return delay;
  }
};

ChatCompletionsFake::ChatCompletionsFake() : state_(std::make_shared<State>()) { install(); }

ChatCompletionsFake::ChatCompletionsFake(const TlsIdentity& identity)
    : fake_(identity), state_(std::make_shared<State>()) {
  install();
}

void ChatCompletionsFake::install() {
  // Captures the shared state rather than `this`, so State stays alive for as long as the
  // responder is held.
  fake_.set_responder(CHAT_COMPLETIONS_PATH, [state = state_](const ProviderRequest& request) {
    ProviderReply answer = state->choose(request);
    // Added to the reply's own delay, not put in its place: slow() with 200 ms under set_delay()
    // of 50 ms waits 250 ms.
    answer.delay += state->extra_delay();
    return std::optional<ProviderReply>(std::move(answer));
  });
}

void ChatCompletionsFake::script(std::vector<ProviderReply> replies) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (ProviderReply& r : replies) state_->script.push_back(std::move(r));
}

// Reached only when the responder, the photo's queue and the script have nothing to give.
void ChatCompletionsFake::set_standing(ProviderReply reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->standing = std::move(reply);
}

// Passing an empty responder switches this source off again, since choose() tests it before
// calling.
void ChatCompletionsFake::respond(ProviderFake::Responder responder) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->responder = std::move(responder);
}

// Queues for different photos are independent, so replies stay matched to their photos even when
// requests arrive in parallel and in no fixed order.
void ChatCompletionsFake::script_for(const std::string& file_name, std::vector<ProviderReply> replies) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto& queue = state_->by_photo[file_name];
  for (ProviderReply& r : replies) queue.push_back(std::move(r));
}

void ChatCompletionsFake::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->delay = delay;
}

std::size_t ChatCompletionsFake::max_in_flight() const { return fake_.max_in_flight(CHAT_COMPLETIONS_PATH); }

// Returns the text between the marker and the end of its line, taken from the first text part
// found in the messages. That part decides alone: if it lacks the marker the result is empty and
// later parts are not searched.
std::string ChatCompletionsFake::photo_name(const ProviderRequest& request) {
  static const std::string marker = "文件名：";
  const ojson body = request.json();
  // operator[] on a const JSON object requires the key to exist, so each lookup here is preceded
  // by contains() and a type check.
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
  for (const ojson& message : body["messages"]) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
    for (const ojson& part : message["content"]) {
      if (!part.is_object() || part.value("type", "") != "text" || !part.contains("text") || !part["text"].is_string())
        continue;
      const std::string& text = part["text"].get_ref<const std::string&>();
      const std::size_t at = text.find(marker);
      if (at == std::string::npos) return {};
      const std::size_t start = at + marker.size();
      // Offsets are in bytes: the marker takes 12 in UTF-8, so "文件名：a.jpg\n" has start 12 and the
      // line break at 17, giving 5 bytes, "a.jpg". Without a line break, npos minus start is still
      // larger than what remains, and substr stops at the end of the text.
      return text.substr(start, text.find('\n', start) - start);
    }
  }
  return {};
}

std::vector<ProviderRequest> ChatCompletionsFake::requests() const { return fake_.received(); }

std::vector<ojson> ChatCompletionsFake::bodies() const {
  std::vector<ojson> out;
  for (const ProviderRequest& r : requests()) out.push_back(r.json());
  return out;
}

std::size_t ChatCompletionsFake::request_count() const { return fake_.post_count() + fake_.get_count(); }

// Content is JSON so that it can be a string, a list of parts or null. A null usage leaves the
// member out altogether.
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

// Reports usage as input_tokens and output_tokens, without a total, where reply() uses the
// prompt_tokens and completion_tokens spelling.
ProviderReply ChatCompletionsFake::parts(const std::vector<std::string>& texts) {
  ojson list = ojson::array();
  for (const std::string& t : texts) list.push_back(ojson{{"type", "text"}, {"text", t}});
  return completion(list, ojson{{"input_tokens", 7}, {"output_tokens", 9}});
}

// The message has no "content" key at all, whereas null_content() sends the key with a null value.
ProviderReply ChatCompletionsFake::missing_content() {
  ojson body = completion_head();
  body["choices"] = choice_with(ojson{{"role", "assistant"}});
  return with_body(body);
}

// Omits the "choices" key; empty_choices() sends it as an empty list.
ProviderReply ChatCompletionsFake::no_choices() {
  ojson body = completion_head();
  body["usage"] = ojson{{"prompt_tokens", 1}, {"completion_tokens", 0}};
  return with_body(body);
}

ProviderReply ChatCompletionsFake::error(int status, const std::string& message, const std::string& code) {
  ojson error{{"message", message}, {"type", "invalid_request_error"}};
  // An empty code is sent as null rather than as an empty string.
  error["code"] = code.empty() ? ojson() : ojson(code);
  return with_body(ojson{{"error", error}}, status);
}

ProviderReply ChatCompletionsFake::unauthorized(const std::string& message) { return error(401, message); }

ProviderReply ChatCompletionsFake::html_ok() { return ProviderReply::html_page(200); }

ProviderReply ChatCompletionsFake::slow(ProviderReply reply, std::chrono::milliseconds delay) {
  // Overwrites a delay the reply already had.
  reply.delay = delay;
  return reply;
}

ProviderReply ChatCompletionsFake::empty_choices() {
  ojson body = completion_head();
  body["choices"] = ojson::array();
  return with_body(body);
}

ProviderReply ChatCompletionsFake::null_content() { return completion(nullptr, nullptr); }

ProviderReply ChatCompletionsFake::fenced(const ojson& object, bool chatter) {
  // dump(2) spreads the object over several lines, so the reader has to cope with line breaks
  // inside the fence, and with text on both sides of it when `chatter` is set.
  const std::string fence = "```json\n" + object.dump(2) + "\n```";
  return reply_without_usage(chatter ? "好的，结果如下：\n" + fence + "\n希望对你有帮助。" : fence);
}

// The object travels as a string inside the message content, so the client parses JSON twice.
// `extra` is applied last and can replace the title or the risk.
ProviderReply ChatCompletionsFake::title(const std::string& title, const std::string& risk, const ojson& extra) {
  ojson object{{"title", title}, {"risk", risk}};
  for (const auto& [name, value] : extra.items()) object[name] = value;
  return reply(object.dump());
}

ProviderReply ChatCompletionsFake::not_json() {
  ProviderReply answer;
  answer.body = "upstream busy, try later";
  answer.content_type = "text/plain";
  return answer;
}

ProviderReply ChatCompletionsFake::stall_inside_body(ProviderReply reply) {
  reply.fault = ProviderFault::stall_inside_body;
  return reply;
}

ProviderReply ChatCompletionsFake::reset_after_accepting() {
  return ProviderReply::failing(ProviderFault::reset_after_request);
}

BuiltinChatRoute::BuiltinChatRoute(const ChatCompletionsFake& fake, const std::string& chat_api_key)
    : saved_(builtin_service()) {
  // Starts from a copy of the current values, so only the chat address and key change. The fake
  // has to outlive this route, as the address points at its server.
  BuiltinServiceValues values = *saved_;
  values.chat_url = fake.chat_url();
  values.chat_api_key = chat_api_key;
  replace_builtin_service(std::move(values));
}

// Puts back what was in force at construction. Nested routes must therefore end in reverse order,
// or an earlier route's values would come back.
BuiltinChatRoute::~BuiltinChatRoute() { replace_builtin_service(*saved_); }

}  // namespace kestrune::testing
