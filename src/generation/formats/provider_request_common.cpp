/*
 * Renders provider replies as failure text and decodes inline images; a body that parses is
 * written out again compactly, so its original spacing is lost.
 */
#include "generation/formats/provider_request_common.h"

#include <optional>
#include <utility>

#include "core/base64_lenient.h"
#include "core/error.h"

namespace kestrune {

std::string reply_text(const ojson& reply) { return dumps(reply, compact_style()); }

std::string http_error_detail(const net::Response& http) {
  if (std::optional<ojson> parsed = parse_json(http.body)) return reply_text(*parsed);
  return http.body;
}

std::string decode_inline_image(std::string_view text, std::string_view source) {
  std::optional<std::string> bytes = base64_decode_lenient(text);
  // Only a missing result throws; a decode that yields zero bytes is returned as an empty string.
  if (!bytes) throw Error(std::string(source) + "返回的图片数据不是有效的base64文本");
  return std::move(*bytes);
}

}  // namespace kestrune
