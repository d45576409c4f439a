// Reading a vision model's reply and wording a failed photo. Models wrap their
// JSON in code fences and chatter; the reader tolerates both, and every
// failure ends in one short sentence a seller understands.
#include <array>
#include <utility>

#include <unicode/uchar.h>

#include "core/failure_is.h"
#include "core/json_read.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "core/utf8_char.h"
#include "core/url_mask.h"
#include "net/errors.h"
#include "records/client_messages.h"
#include "titles/engine/title_writer.h"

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
    return read_json(text);
  } catch (const ojson::exception& e) {
    throw TitleReplySyntaxError(e.what());
  }
}

// The white space a fence may carry around it: Unicode's White_Space.
bool is_fence_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// The length of "json" at `i`, in any case ("ſ" folds to "s"); 0 when none.
std::size_t json_word_at(std::string_view s, std::size_t i) {
  const std::size_t start = i;
  for (const char want : std::string_view("json")) {
    if (i < s.size() && (s[i] | 0x20) == want) {
      ++i;
    } else if (want == 's' && s.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return 0;
    }
  }
  return i - start;
}

}  // namespace

std::string strip_code_fences(std::string_view reply) {
  const std::string stripped = text::strip(reply);
  const std::string_view s = stripped;
  std::size_t begin = 0;
  if (s.starts_with("```")) {
    begin = 3;
    begin += json_word_at(s, begin);
    while (begin < s.size()) {
      const text::Utf8Char c = text::utf8_at(s, begin);
      if (!is_fence_space(c.code_point)) break;
      begin += c.length;
    }
  }
  std::size_t end = s.size();
  if (s.size() >= begin + 3 && s.ends_with("```")) {
    end -= 3;
    while (end > begin) {
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      const text::Utf8Char c = text::utf8_at(s, start);
      if (c.length != end - start || !is_fence_space(c.code_point)) break;
      end = start;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

ojson extract_json(std::string_view text) {
  const std::string cleaned = strip_code_fences(text);
  ojson value;
  if (auto parsed = parse_json(cleaned)) {
    value = std::move(*parsed);
  } else {
    // From the first "{" to the last "}": two searches, however many braces.
    const std::size_t open = cleaned.find('{');
    const std::size_t close = cleaned.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close < open) throw Error(NO_JSON);
    value = parse_reply_json(std::string_view(cleaned).substr(open, close - open + 1));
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
  // A reply that came but cannot be used is no failure of the connection.
  if (failure_is<net::InvalidJsonReply>(failure) || failure_is<net::ContentTooLarge>(failure))
    return std::string(UNUSABLE_REPLY_REASON);
  if (is_retryable_connection_error(failure)) return "接口连接失败";
  // Worded from the failure itself, whose kind (a refused file, an error
  // status) gives the code its text alone would not.
  const std::string shown = text::prefix(public_message(failure), REASON_MAX_CHARS);
  return shown.empty() ? "接口处理失败" : shown;
}

}  // namespace kestrune::titles
