// Reading a vision model's reply and wording a failed photo. Models wrap their
// JSON in code fences and chatter; the reader tolerates both, and every
// failure ends in one short sentence a seller understands.
#include <array>

#include "core/failure_is.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/uregex.h"
#include "core/url_mask.h"
#include "net/errors.h"
#include "records/client_messages.h"
#include "titles/title_writer.h"

namespace kestrune::titles {

namespace {

constexpr std::size_t REPLY_SHOWN_CHARS = 300;
constexpr std::size_t REASON_MAX_CHARS = 160;

constexpr std::array<std::string_view, 8> POLICY_WORDS = {
    "policy", "safety", "moderation", "content_filter", "content policy", "审核", "敏感", "违规"};

const char* const NO_JSON = "模型没有返回可识别的 JSON 标题结果。";
const char* const NOT_AN_OBJECT = "模型返回格式不正确。";
const char* const NO_CHOICES = "接口未返回标题内容：";
const char* const REPLY_SHAPE = "接口返回的标题内容格式不正确。";

// A reply value as text: texts as they are, null as nothing, the rest in
// JSON form.
std::string value_text(const ojson& value) { return value.is_null() ? std::string() : json_text_form(value); }

ojson parse_reply_json(std::string_view text) {
  if (!json_nesting_within(text)) throw TitleReplySyntaxError("JSON nesting deeper than " + std::to_string(MAX_JSON_NESTING));
  try {
    return ojson::parse(text);
  } catch (const ojson::exception& e) {
    throw TitleReplySyntaxError(e.what());
  }
}

}  // namespace

ojson extract_json(std::string_view text) {
  static const Regex fences("^```(?:json)?\\s*|\\s*```$", Regex::icase | Regex::dotall);
  static const Regex braces("\\{.*\\}", Regex::dotall);
  const std::string cleaned = fences.remove_all(text::strip(text));
  ojson value;
  if (auto parsed = parse_json(cleaned)) {
    value = std::move(*parsed);
  } else {
    const auto stretch = braces.find(cleaned);
    if (!stretch) throw Error(NO_JSON);
    value = parse_reply_json(stretch->str());
  }
  if (!value.is_object()) throw Error(NOT_AN_OBJECT);
  return value;
}

std::string response_text(const ojson& payload) {
  if (!payload.is_object()) throw Error(REPLY_SHAPE, {.kinds = kinds_of(Kind::wrong_type)});
  const ojson* choices = settings_value(payload, "choices");
  if (!choices || !json_truthy(*choices)) {
    // A provider may echo the caller's key back; it never reaches a message.
    const std::string reply = mask_keys(dumps(payload, {.ensure_ascii = false}), secret_keys());
    throw Error(NO_CHOICES + text::prefix(reply, REPLY_SHOWN_CHARS));
  }
  if (!choices->is_array() || !choices->front().is_object())
    throw Error(REPLY_SHAPE, {.kinds = kinds_of(Kind::wrong_type)});
  const ojson* message = settings_value(choices->front(), "message");
  if (!message || !json_truthy(*message)) return "";
  if (!message->is_object()) throw Error(REPLY_SHAPE, {.kinds = kinds_of(Kind::wrong_type)});
  const ojson* content = settings_value(*message, "content");
  if (!content) return "";
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::vector<std::string> pieces;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const ojson* piece = settings_value(part, "text");
      pieces.push_back(piece ? value_text(*piece) : std::string());
    }
    return text::join(pieces, "\n");
  }
  return json_truthy(*content) ? value_text(*content) : std::string();
}

bool is_retryable_connection_error(const std::exception_ptr& failure) {
  // An error status came with an answer of the provider: it is no failure
  // of the exchange, and a second request would be paid again.
  if (failure_is<net::HttpStatusError>(failure)) return false;
  return failure_is<net::RequestException>(failure) || failure_is<net::InvalidJsonReply>(failure);
}

std::string friendly_title_error(const std::exception_ptr& failure) {
  const std::string reason = text::strip(failure_text(failure));
  const std::string lowered = text::lower(reason);
  for (std::string_view word : POLICY_WORDS)
    if (text::contains(lowered, word)) return "违反平台政策";
  if (is_retryable_connection_error(failure)) return "接口连接失败";
  // Worded from the failure itself, whose kind (a refused file, an error
  // status) gives the code its text alone would not.
  const std::string shown = text::prefix(public_message(failure), REASON_MAX_CHARS);
  return shown.empty() ? "接口处理失败" : shown;
}

}  // namespace kestrune::titles
