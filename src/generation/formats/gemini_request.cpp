// Gemini: generateContent of a model for image-to-image, and the Interactions
// endpoint for text-to-image. The key travels in the "x-goog-api-key" header
// only, so no address that the client journals or logs ever holds it.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/json_truth.h"
#include "core/settings_values.h"
#include "core/text.h"
#include "generation/client/image_client.h"
#include "generation/formats/openai_call.h"
#include "generation/formats/provider_request_common.h"
#include "generation/formats/reply_nesting.h"
#include "generation/sizes/size_model.h"
#include "imaging/image_bytes_urls.h"

namespace kestrune {

namespace {

// These two labels tell the reply parser and the image decoder which route is speaking: the first
// goes with generateContent, the second with Interactions.
constexpr std::string_view kGemini = "Gemini";
constexpr std::string_view kGeminiText = "Gemini文生图";
// Kept as a string, not a char, because the dot takes two bytes in UTF-8.
constexpr std::string_view kMiddleDot = "\u00b7";

net::Headers gemini_headers(const MultiProviderImageClient& client) {
  return {{"x-goog-api-key", client.api_key()}, {"Content-Type", "application/json"}};
}

// ---- generateContent ----------------------------------------------------------

std::string generate_content_url(const MultiProviderImageClient& client) {
  return without_trailing_slashes(client.base_url()) + "/models/" + client.model() + ":generateContent";
}

// The text part, then each reference inline, in the caller's order. Every file
// is read here, so an unreadable one fails before anything is sent.
ojson generate_content_body(const std::vector<std::filesystem::path>& image_paths, const std::string& prompt) {
  ojson parts = ojson::array();
  parts.push_back(ojson{{"text", prompt}});
  for (const std::filesystem::path& path : image_paths) {
    parts.push_back(
        ojson{{"inline_data", ojson{{"mime_type", get_mime_type(path)}, {"data", image_to_base64(path)}}}});
  }
  // One entry of "contents" holds everything, so a prompt with two references becomes a single
  // "parts" array of three elements.
  return ojson{{"contents", ojson::array({ojson{{"parts", std::move(parts)}}})}};
}

// The elements of an array member; anything else reads as none.
const ojson& array_member(const ojson& object, std::string_view name) {
  // Static because a reference is returned: an empty array local to the call would be gone before
  // the caller's loop read it.
  static const ojson empty = ojson::array();
  const ojson* value = settings_value(object, name);
  return value && value->is_array() ? *value : empty;
}

// The first inline image of the candidates' parts, in order; the camel-case
// member wins over the snake-case one when it holds anything.
std::optional<std::string> first_inline_image(const ojson& reply) {
  for (const ojson& candidate : array_member(reply, "candidates")) {
    const ojson* content = settings_value(candidate, "content");
    if (!content) continue;
    for (const ojson& part : array_member(*content, "parts")) {
      const ojson* inline_object = settings_value(part, "inlineData");
      if (!inline_object || !json_truthy(*inline_object)) inline_object = settings_value(part, "inline_data");
      if (!inline_object || !json_truthy(*inline_object)) continue;
      const ojson* data = settings_value(*inline_object, "data");
      // An empty "data" counts as no image and the search moves to the next part, while a
      // non-empty value that is not a string ends the whole search with an error.
      if (!data || !json_truthy(*data)) continue;
      if (!data->is_string()) throw Error("Gemini返回的图片数据不是有效的base64文本");
      return decode_inline_image(data->get<std::string>(), kGemini);
    }
  }
  return std::nullopt;
}

// ---- Interactions -----------------------------------------------------------------

std::string interactions_url(const MultiProviderImageClient& client) {
  const std::string base = without_trailing_slashes(client.base_url());
  if (text::ends_with(base, "/interactions")) return base;
  if (text::ends_with(base, "/v1beta")) return base + "/interactions";
  return base + "/v1beta/interactions";
}

// "1:1 · 方" -> "1:1".
std::string aspect_ratio_of(const std::string& ratio_name) {
  const std::size_t dot = ratio_name.find(kMiddleDot);
  // A name without the dot leaves the position at npos, and the substring is then the whole name.
  // Stripping removes the space that stood before the dot.
  return text::strip(std::string_view(ratio_name).substr(0, dot));
}

ojson interactions_body(MultiProviderImageClient& client, const std::string& prompt) {
  // Ratio and level come from one selection, so the two size members of the request cannot
  // disagree about the size they were inferred from.
  const SizeSelection selection = infer_image_size_selection(client.size());
  return ojson{{"model", client.model()},
               {"input", ojson::array({ojson{{"type", "text"}, {"text", prompt}}})},
               {"response_format", ojson{{"type", "image"},
                                         {"aspect_ratio", aspect_ratio_of(selection.ratio_name)},
                                         {"image_size", selection.level}}}};
}

// Takes a pointer so that the result of a member lookup can be passed straight in; an absent
// member, a non-object or a "data" that is not a string all read as no image.
std::optional<std::string> image_data_of(const ojson* holder) {
  if (!holder || !holder->is_object()) return std::nullopt;
  const ojson* data = settings_value(*holder, "data");
  if (!data || !data->is_string()) return std::nullopt;
  return decode_inline_image(data->get<std::string>(), kGeminiText);
}

// Treats empty bytes like no image, which lets the search go on to the next member or element
// instead of stopping at a blank one.
bool found(const std::optional<std::string>& bytes) { return bytes && !bytes->empty(); }

// The first image member, searched depth first in member order; the first one
// selected decides, a decode failure included.
std::optional<std::string> extract_image(const ojson& reply, int depth = 0) {
  // Only containers are refused, because a scalar ends the recursion by itself. The check bounds
  // the stack that a deeply nested reply could use.
  if ((reply.is_object() || reply.is_array()) && depth > REPLY_NESTING_LIMIT) {
    throw ReplyNestingTooDeep(fmt::format("接口返回的数据层级过深（超过{}层），无法读取结果", REPLY_NESTING_LIMIT));
  }
  if (reply.is_object()) {
    if (const ojson* type = settings_value(reply, "type");
        type && type->is_string() && type->get<std::string>() == "image") {
      // Returns without looking at the object's other members. If the decoded bytes are empty, the
      // caller's found() test passes over this object and tries its siblings. An image object
      // whose "data" is not a string falls through to the searches below.
      if (const ojson* data = settings_value(reply, "data"); data && data->is_string())
        return decode_inline_image(data->get<std::string>(), kGeminiText);
    }
    // The snake-case member is preferred; a null or empty one gives way to the camel-case
    // spelling.
    const ojson* output = settings_value(reply, "output_image");
    if (!output || !json_truthy(*output)) output = settings_value(reply, "outputImage");
    if (std::optional<std::string> bytes = image_data_of(output)) return bytes;
    // The output member is walked again here along with the others, so an image nested deeper
    // inside it is still reached.
    for (const auto& item : reply.items()) {
      if (std::optional<std::string> bytes = extract_image(item.value(), depth + 1); found(bytes)) return bytes;
    }
  } else if (reply.is_array()) {
    for (const ojson& element : reply) {
      if (std::optional<std::string> bytes = extract_image(element, depth + 1); found(bytes)) return bytes;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string call_gemini(MultiProviderImageClient& client, const std::vector<std::filesystem::path>& image_paths,
                        const std::string& prompt) {
  // The request is built inside the callable, so each run reads the reference files and assembles
  // the body afresh.
  return run_single_request(client, [&]() -> std::string {
    net::Request request;
    request.url = generate_content_url(client);
    request.headers = gemini_headers(client);
    request.timeout = client_request_timeouts(client);
    request.json(generate_content_body(image_paths, prompt));

    const ProviderResponse reply = client.post_stable(std::move(request));
    // The status is tested before the body is parsed, so an error page that is not JSON is still
    // reported with its HTTP status.
    if (reply.http.status >= 400)
      throw Error(fmt::format("Gemini接口错误 HTTP {}: {}", reply.http.status, http_error_detail(reply.http)));
    const ojson parsed = parse_response_json(reply, kGemini);
    if (std::optional<std::string> bytes = first_inline_image(parsed)) return std::move(*bytes);
    // The reply's own text goes into the message, which helps when the model answered in words
    // instead of a picture.
    throw Error("Gemini返回中没有图片数据: " + reply_text(parsed));
  });
}

std::string call_gemini_text(MultiProviderImageClient& client, const std::string& prompt) {
  // Size inference and the address are worked out before anything can be sent.
  net::Request request;
  request.url = interactions_url(client);
  request.headers = gemini_headers(client);
  request.timeout = client_request_timeouts(client);
  request.json(interactions_body(client, prompt));

  return run_single_request(client, [&]() -> std::string {
    // The request is captured by reference and moved out here, so this callable can serve a single
    // run only; call_gemini, which builds its request inside, has no such limit.
    const ProviderResponse reply = client.post_stable(std::move(request));
    if (reply.http.status >= 400) {
      throw Error(fmt::format("Gemini文生图接口错误 HTTP {}: {}", reply.http.status, short_api_error(reply.http.body)));
    }
    const ojson parsed = parse_response_json(reply, kGeminiText);
    if (std::optional<std::string> bytes = extract_image(parsed); found(bytes)) return std::move(*bytes);
    throw Error("Gemini文生图返回中没有图片数据: " + short_api_error(parsed));
  });
}

}  // namespace kestrune
