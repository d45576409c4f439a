#pragma once
// The image client's shared vocabulary of failure: one-line error texts, the
// reading of a provider reply's JSON body with a readable failure, the four
// classifiers that recognise a kind of failure by the markers in its text, and
// the five failure classes the runs act on (declared with the other records in
// records/failures.h and brought in here, so `#include "generation/client/provider_errors.h"`
// is all a request format needs).
//
// Every function is pure and may run on any thread.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_text.h"
#include "net/http.h"
#include "records/failures.h"

namespace kestrune {

inline constexpr std::size_t SHORT_API_ERROR_LIMIT = 1200;

// One line of at most `limit` characters (code points) describing `detail`.
// Objects and arrays are written as JSON (", " and ": ", non-ASCII kept, keys in
// their stored order); other JSON values by their text form (a text as itself,
// null as "None"); a failure by its message. Carriage returns and line feeds
// each become one blank, then the text is trimmed, then cut.
std::string short_api_error(const ojson& detail, std::size_t limit = SHORT_API_ERROR_LIMIT);
std::string short_api_error(std::string_view detail, std::size_t limit = SHORT_API_ERROR_LIMIT);
std::string short_api_error(const char* detail, std::size_t limit = SHORT_API_ERROR_LIMIT);
std::string short_api_error(const std::string& detail, std::size_t limit = SHORT_API_ERROR_LIMIT);
std::string short_api_error(const std::exception_ptr& detail, std::size_t limit = SHORT_API_ERROR_LIMIT);
std::string short_api_error(std::nullopt_t, std::size_t limit = SHORT_API_ERROR_LIMIT);  // "None"

// A provider reply as the request formats read it: the HTTP reply and, once
// the single-submission transport has parsed the body, the JSON value that
// stands for it (possibly with members merged in from the reply headers).
struct ProviderResponse {
  net::Response http;
  std::optional<ojson> parsed;

  // `parsed` when set, else the body parsed now (net::InvalidJsonReply when it
  // is not JSON).
  ojson json() const;
};

// The JSON value of the reply's body. A body that is empty or not JSON raises
// a plain Error, raised while the decoding failure is handled (so that failure
// is its context), whose message names `context`, the status, the content type
// and the first 500 characters of the body ("空响应" when empty), and always
// holds "返回空内容" and "非JSON": the gateway classifier counts it as
// retryable.
ojson parse_response_json(const ProviderResponse& resp, std::string_view context = "接口");
ojson parse_response_json(const net::Response& resp, std::string_view context = "接口");

// Gateway trouble worth another attempt: an HTML page, an empty or non-JSON
// body, 502/503/504, resets, time-outs, TLS and proxy failures. Reads the
// failure's own text (first 2000 characters).
bool is_retryable_gateway_error(const std::exception_ptr& failure);
bool is_retryable_gateway_error(std::string_view text);

// A connection reset (socket error 10054) anywhere in the failure's chain
// (cause, else context); other network failures give false.
bool is_connection_reset_10054(const std::exception_ptr& failure);
bool is_connection_reset_10054(std::string_view text);

// A refusal over the content-safety policy: a ContentSafetyRejected whatever
// its text, or a failure whose text (first 5000 characters) holds a policy marker.
bool is_content_safety_error(const std::exception_ptr& failure);
bool is_content_safety_error(std::string_view text);

// A saturated upstream image queue, which wants a long cool-down: the text
// (first 3000 characters) holds "image_queue_full", or "429" with "queue" or
// "负载已饱和".
bool is_image_queue_full_error(const std::exception_ptr& failure);
bool is_image_queue_full_error(std::string_view text);

}  // namespace kestrune
