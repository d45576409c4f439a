/*
 * Turns failures and provider replies into one-line texts and recognises kinds of failure by
 * markers in such texts. The text classifiers cut and lower-case their input through marker_text
 * before searching it; the exception overloads fetch the failure's text first, while the reset
 * check also walks the linked failures and the safety check tries the type before the text.
 * parse_response_json ties both halves together: its message holds markers of the gateway list, so
 * its wording and that list have to change together.
 */
#include "generation/client/provider_errors.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/settings_values.h"
#include "core/text.h"
#include "net/errors.h"
#include "records/generation_outcome.h"

namespace kestrune {

namespace {

// The text of a detail before it is made one line.
std::string detail_text(const ojson& detail) {
  if (detail.is_object() || detail.is_array()) {
    try {
      JsonStyle style;
      style.ensure_ascii = false;
      return dumps(detail, style);
    } catch (...) {
      // Text JSON cannot carry (broken UTF-8): the generic form, with the bad
      // bytes replaced.
      return detail.dump(-1, ' ', false, ojson::error_handler_t::replace);
    }
  }
  return json_text_form(detail);
}

std::string one_line(std::string_view text, std::size_t limit) {
  std::string flat(text);
  // A CR LF pair becomes two blanks. Trimming comes before the cut, so leading blanks use up none
  // of the limit, but the result can still end in one: "\r\n502 Bad\r\nGateway" with limit 8 gives
  // "502 Bad ".
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return text::prefix(text::strip(flat), limit);
}

// The failure's own text, cut and lower-cased for the marker search.
std::string marker_text(std::string_view text, std::size_t limit) { return text::lower(short_api_error(text, limit)); }

// `low` has to be lower case already; the markers are compared as they stand.
template <std::size_t N>
bool has_marker(std::string_view low, const std::array<std::string_view, N>& markers) {
  return std::any_of(markers.begin(), markers.end(), [&](std::string_view m) { return text::contains(low, m); });
}

// Entries must be written in lower case, hence "非json" for a message that says "非JSON". A marker
// counts wherever it occurs, also inside a longer word or number.
constexpr std::array<std::string_view, 22> kGatewayMarkers = {
    "service unavailable",
    "<!doctype html",
    "<html",
    "text/html",
    "返回空内容",
    "非json",
    "expecting value",
    "502",
    "503",
    "504",
    "bad gateway",
    "gateway timeout",
    "connectionreseterror",
    "10054",
    "远程主机强迫关闭",
    "connection broken",
    "remote disconnected",
    "read timed out",
    "timeout",
    "sslerror",
    "proxyerror",
    "temporarily unavailable",
};

// Some of these are gateway markers too, so one failure can satisfy both checks.
constexpr std::array<std::string_view, 5> kResetMarkers = {
    "10054",
    "connectionreseterror",
    "connection reset by peer",
    "远程主机强迫关闭",
    "recv failure: connection was reset",
};

constexpr std::array<std::string_view, 30> kContentSafetyMarkers = {
    "content_policy",
    "content policy",
    "content_filter",
    "content moderation",
    "safety violation",
    "safety_block",
    "safety system",
    "blocked by safety",
    "responsible_ai_policy_violation",
    "moderation_block",
    "moderation blocked",
    "output_moderation",
    "prompt blocked",
    "image blocked",
    "nsfw",
    "pornographic",
    "sexual content",
    "graphic violence",
    "unsafe",
    "色情",
    "涉黄",
    "内容审核",
    "安全策略",
    "安全政策",
    "敏感内容",
    "违规内容",
    "血腥暴力",
    "无法用于生成图像",
    "不适合进行图像生成",
    "因安全政策被拦截",
};

// Counted in characters of the trimmed one-line text; a marker past the limit, or split by it, is
// not found.
constexpr std::size_t kGatewayLimit = 2000;
constexpr std::size_t kResetLimit = 3000;
constexpr std::size_t kContentSafetyLimit = 5000;
constexpr std::size_t kQueueLimit = 3000;

bool queue_full(std::string_view low) {
  // This marker is enough alone, while 429 needs a second sign because it also answers ordinary
  // rate limiting: "429 queue is full" matches, "429 too many requests" does not.
  if (text::contains(low, "image_queue_full")) return true;
  return text::contains(low, "429") && (text::contains(low, "queue") || text::contains(low, "负载已饱和"));
}

}  // namespace

// ---- short_api_error -------------------------------------------------------

std::string short_api_error(const ojson& detail, std::size_t limit) { return one_line(detail_text(detail), limit); }

std::string short_api_error(std::string_view detail, std::size_t limit) { return one_line(detail, limit); }

std::string short_api_error(const char* detail, std::size_t limit) {
  // A null pointer must not reach one_line, whose string_view would read through it.
  return detail ? one_line(detail, limit) : short_api_error(std::nullopt, limit);
}

// Without this overload a std::string could convert to a string_view or to an ojson, and the call
// would be ambiguous.
std::string short_api_error(const std::string& detail, std::size_t limit) { return one_line(detail, limit); }

std::string short_api_error(const std::exception_ptr& detail, std::size_t limit) {
  if (!detail) return short_api_error(std::nullopt, limit);
  return one_line(failure_text(detail), limit);
}

std::string short_api_error(std::nullopt_t, std::size_t limit) { return one_line("None", limit); }

// ---- Replies ---------------------------------------------------------------

ojson ProviderResponse::json() const { return parsed ? *parsed : http.json(); }

ojson parse_response_json(const ProviderResponse& resp, std::string_view context) {
  try {
    return resp.json();
  } catch (...) {
    const std::exception_ptr decoding = std::current_exception();
    // Status 0 is written as nothing after "HTTP ".
    const std::string status = resp.http.status ? std::to_string(resp.http.status) : std::string();
    const std::string content_type = resp.http.header("Content-Type").value_or("");
    std::string snippet = short_api_error(resp.http.body, 500);
    // Also reached by a body of nothing but line breaks, since the snippet is already trimmed.
    if (snippet.empty()) snippet = "空响应";
    std::string message(context);
    message += "返回空内容或非JSON内容 HTTP ";
    message += status;
    message += "，Content-Type=";
    message += content_type;
    message += "，内容片段：";
    message += snippet;
    message += "。通常是接口网关超时、502/504、连接被重置或接口临时异常。原始解析错误：";
    message += failure_text(decoding);
    // The text names the usual causes, a time-out among them; under a status
    // that is no error nothing timed out, so the reply's own code says what
    // did happen. An error status keeps its HTTP code.
    ErrorOptions options;
    // A 200 carrying an HTML page gets this code, as does status 0; a 502 with the same page does
    // not.
    if (resp.http.status < 400) options.code = std::string(UNREADABLE_REPLY_CODE);
    // Built inside the handler: the decoding failure becomes its context.
    throw Error(std::move(message), std::move(options));
  }
}

ojson parse_response_json(const net::Response& resp, std::string_view context) {
  return parse_response_json(ProviderResponse{resp, std::nullopt}, context);
}

// ---- Classifiers -----------------------------------------------------------

bool is_retryable_gateway_error(const std::exception_ptr& failure) {
  return is_retryable_gateway_error(failure_text(failure));
}

bool is_retryable_gateway_error(std::string_view text) {
  return has_marker(marker_text(text, kGatewayLimit), kGatewayMarkers);
}

bool is_connection_reset_10054(const std::exception_ptr& failure) {
  // The explicit cause, else the failure being handled when this one was
  // raised; a loop in the links ends the walk.
  std::vector<std::exception_ptr> visited;
  // Each link's text is cut on its own, so a long outer message cannot push out the marker of an
  // inner one. The line feed between them keeps a marker from forming across two texts, such as
  // "100" followed by "54". A null failure leaves this empty and gives false.
  std::string joined;
  std::exception_ptr current = failure;
  while (current && std::find(visited.begin(), visited.end(), current) == visited.end()) {
    visited.push_back(current);
    std::exception_ptr next;
    visit_failure(current, [&](const FailureView& v) {
      if (visited.size() > 1) joined += '\n';
      joined += marker_text(v.text, kResetLimit);
      // Only one link is followed per failure: a context is ignored where a cause is set.
      next = v.cause ? v.cause : v.context;
    });
    current = next;
  }
  return has_marker(joined, kResetMarkers);
}

// Sees just the given text; linked failures are searched by the exception overload alone.
bool is_connection_reset_10054(std::string_view text) {
  return has_marker(marker_text(text, kResetLimit), kResetMarkers);
}

bool is_content_safety_error(const std::exception_ptr& failure) {
  // Rethrowing a null pointer is undefined, so null is answered first, through a text that holds
  // no marker.
  if (!failure) return is_content_safety_error(std::string_view("None"));
  try {
    // The type behind an exception_ptr shows only when it is rethrown; other types fall through
    // the empty handler to the text search.
    std::rethrow_exception(failure);
  } catch (const ContentSafetyRejected&) {
    return true;
  } catch (...) {
  }
  return is_content_safety_error(failure_text(failure));
}

bool is_content_safety_error(std::string_view text) {
  return has_marker(marker_text(text, kContentSafetyLimit), kContentSafetyMarkers);
}

bool is_image_queue_full_error(const std::exception_ptr& failure) {
  return is_image_queue_full_error(failure_text(failure));
}

bool is_image_queue_full_error(std::string_view text) { return queue_full(marker_text(text, kQueueLimit)); }

}  // namespace kestrune
