#pragma once
// What the Gemini and Volcengine Ark request formats share: the text form of a
// reply inside failure texts, the decoding of an inline image, and the rule
// that a failure after the send ends the call.
#include <exception>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "generation/client/image_client.h"
#include "generation/formats/image_client_endpoints.h"
#include "generation/client/provider_errors.h"
#include "generation/formats/request_parts.h"
#include "net/http.h"

namespace kestrune {

// A parsed reply as failure texts carry it: whole, on one line, non-ASCII kept.
std::string reply_text(const ojson& reply);

// The detail of an error reply: its JSON in text form when the body parses,
// else the body text as it came.
std::string http_error_detail(const net::Response& http);

// The bytes of a provider's inline image text. Characters outside the base64
// alphabet are skipped; padding that is wrong or missing is not repaired and
// fails with "<source>返回的图片数据不是有效的base64文本".
std::string decode_inline_image(std::string_view text, std::string_view source);

// Runs one request of a provider format. A pending result passes at once; any
// other failure passes unchanged after the client has been asked whether the
// task's request already went out (which logs the one-submission line when it
// did), so nothing is ever sent twice.
template <class Call>
std::string run_single_request(MultiProviderImageClient& client, Call&& call) {
  try {
    return call();
  } catch (const CompletedResultPending&) {
    throw;
  } catch (...) {
    client.submission_terminal();
    throw;
  }
}

}  // namespace kestrune
