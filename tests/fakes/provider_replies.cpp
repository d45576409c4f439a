/*
 * Builds canned JSON replies in Gemini and Ark shapes and inspects recorded requests against the
 * forms those services take. The reply builders are layered: small ones assemble parts or data
 * items and hand them to one that adds the outer envelope and calls ProviderReply::json. The three
 * fault checkers run the common header checks, then parse the body and append findings to one
 * local list, returning early where deeper lookups would lack the members they need. Two
 * extractors parse the same body to give back the decoded images. Nothing is kept between calls,
 * so the functions can be used in any order.
 */
#include "fakes/provider_replies.h"

#include <optional>
#include <set>

#include "core/base64_decode.h"

namespace kestrune::testing {

namespace {

using json = nlohmann::ordered_json;

// Shared by the Gemini part check and the Ark data URL check, so a type added here is accepted by
// both.
const std::set<std::string> kInlineTypes = {"image/png", "image/jpeg", "image/webp"};
// Matched as exact text: "2:1" is accepted, while the equal ratio "4:2" is not.
const std::set<std::string> kAspectRatios = {"1:1", "5:4",  "4:3", "3:2", "16:9", "2:1", "21:9", "3:1",
                                             "4:5", "3:4", "2:3", "9:16", "1:2", "9:21", "1:3"};
const std::set<std::string> kImageSizes = {"1K", "2K", "4K"};
// Inclusive upper bound of an image array; the lower bound of two stands in the check itself.
constexpr std::size_t kArkReferenceLimit = 14;

// Gives the keys in the order sent, because ordered_json keeps insertion order. Comparing the
// result with a list therefore checks missing, extra and misplaced members at once. The argument
// must be an object, since key() throws on array iterators; callers test is_object() first.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

// Faults of the request line and headers every endpoint here shares.
void check_common(const ProviderRequest& request, std::vector<std::string>& faults) {
  if (request.method != "POST") faults.push_back("method " + request.method);
  if (!request.query.empty()) faults.push_back("query parameters sent");
  // A missing header becomes empty text, which fails the prefix test below and is reported like a
  // wrong type.
  const std::string type = request.header("Content-Type").value_or("");
  // A prefix test, so "application/json; charset=utf-8" passes too.
  if (type.rfind("application/json", 0) != 0) faults.push_back("Content-Type " + type);
}

void check_google_key(const ProviderRequest& request, const std::string& key, std::vector<std::string>& faults) {
  // An absent header compares unequal to the key, so one test covers both missing and wrong.
  if (request.header("x-goog-api-key") != key) faults.push_back("x-goog-api-key missing or wrong");
  if (request.header("Authorization")) faults.push_back("Authorization header sent");
  // The query needs no search for the key here, because check_common reports any query parameter.
  // The key must not be empty: an empty string is found in every path.
  if (request.path.find(key) != std::string::npos) faults.push_back("key in the path");
}

std::optional<std::string> data_url_bytes(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos || text.rfind("data:image/", 0) != 0) return std::nullopt;
  const std::string head = text.substr(0, comma);
  // For "data:image/png;base64,AAAA" the comma is at 21 and the semicolon at 14, so the type is
  // the 9 characters from 5, "image/png", and the rest of the head is ";base64".
  const std::string mime = head.substr(5, head.find(';') - 5);
  if (!kInlineTypes.count(mime) || head.substr(head.find(';')) != ";base64") return std::nullopt;
  return base64_decode(std::string_view(text).substr(comma + 1));
}

}  // namespace

std::string gemini_generate_path(std::string_view model) {
  return std::string(GEMINI_ROOT) + "/models/" + std::string(model) + ":generateContent";
}

json gemini_candidate(const json& parts) {
  return json{{"content", {{"parts", parts}, {"role", "model"}}}, {"finishReason", "STOP"}, {"index", 0}};
}

// The candidates go out unchanged, so a test can pass an empty or odd list. The token counts are
// fixed and do not follow the content.
ProviderReply gemini_candidates_reply(const json& candidates) {
  return ProviderReply::json(json{{"candidates", candidates},
                                  {"usageMetadata", {{"promptTokenCount", 12}, {"totalTokenCount", 1302}}},
                                  {"modelVersion", "gemini-3.1-flash-image"}});
}

ProviderReply gemini_content_reply(const std::string& base64, const std::string& inline_member) {
  // The type key follows the spelling of the member: "inlineData" goes with "mimeType", any other
  // name with "mime_type".
  const json image_key = inline_member == "inlineData" ? "mimeType" : "mime_type";
  // The text part comes first, so a client that looks for the image in the first part alone will
  // miss it.
  json parts = json::array({json{{"text", "这是生成的图片。"}},
                            json{{inline_member, {{image_key.get<std::string>(), "image/png"}, {"data", base64}}}}});
  return gemini_candidates_reply(json::array({gemini_candidate(parts)}));
}

ProviderReply interactions_image_reply(const std::string& base64) {
  return ProviderReply::json(json{{"id", "v1_interaction_01"},
                                  {"status", "completed"},
                                  {"outputs", json::array({json{{"type", "text"}, {"text", "已生成。"}},
                                                           json{{"type", "image"},
                                                                {"mime_type", "image/png"},
                                                                {"data", base64}}})},
                                  {"usage", {{"total_tokens", 1290}}}});
}

// The usage block says one image whatever `data` holds, so tests should not read a count from it.
ProviderReply ark_reply(const json& data) {
  return ProviderReply::json(json{{"model", "doubao-seedream-5-0-260128"},
                                  {"created", 1767225600},
                                  {"data", data},
                                  {"usage", {{"generated_images", 1}, {"output_tokens", 16384}}}});
}

ProviderReply ark_b64_reply(const std::string& base64) {
  return ark_reply(json::array({json{{"b64_json", base64}, {"size", "2048x2048"}}}));
}

ProviderReply ark_url_reply(const std::string& url) {
  return ark_reply(json::array({json{{"url", url}, {"size", "2048x2048"}}}));
}

std::vector<std::string> gemini_generate_content_faults(const ProviderRequest& request, const std::string& key) {
  std::vector<std::string> faults;
  check_common(request, faults);
  check_google_key(request, key, faults);
  const json body = request.json();
  // A body that is not JSON parses as null and is reported as "null". The return is needed because
  // operator[] on a const object requires the key to exist.
  if (!body.is_object() || keys_of(body) != std::vector<std::string>{"contents"}) {
    faults.push_back("body members " + (body.is_object() ? joined(keys_of(body)) : body.dump()));
    return faults;
  }
  const json& contents = body["contents"];
  // The order of these tests matters: each one makes the lookup in the next valid, ending with a
  // non-empty list so that parts[0] exists.
  if (!contents.is_array() || contents.size() != 1 || !contents[0].is_object() ||
      keys_of(contents[0]) != std::vector<std::string>{"parts"} || !contents[0]["parts"].is_array() ||
      contents[0]["parts"].empty()) {
    faults.push_back("contents is not one content with parts");
    return faults;
  }
  const json& parts = contents[0]["parts"];
  if (!parts[0].is_object() || keys_of(parts[0]) != std::vector<std::string>{"text"} || !parts[0]["text"].is_string())
    faults.push_back("first part is not the text part");
  // Starts after the text part; a prompt without images skips the loop and is accepted. The index
  // in the message counts all parts, so "part 1" is the first image.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const json& part = parts[i];
    const std::string where = "part " + std::to_string(i) + ": ";
    if (!part.is_object() || keys_of(part) != std::vector<std::string>{"inline_data"}) {
      faults.push_back(where + "not an inline_data part");
      // Skips just this part, so faults in later parts are still reported.
      continue;
    }
    const json& inline_data = part["inline_data"];
    if (!inline_data.is_object() || keys_of(inline_data) != std::vector<std::string>{"mime_type", "data"}) {
      faults.push_back(where + "inline_data members");
      continue;
    }
    // The is_string() test must come first, since get<std::string>() throws on other types.
    if (!inline_data["mime_type"].is_string() || !kInlineTypes.count(inline_data["mime_type"].get<std::string>()))
      faults.push_back(where + "mime_type " + inline_data["mime_type"].dump());
    if (!inline_data["data"].is_string() || !base64_decode(inline_data["data"].get<std::string>()))
      faults.push_back(where + "data is not base64");
  }
  return faults;
}

std::vector<std::string> gemini_interactions_faults(const ProviderRequest& request, const std::string& key) {
  std::vector<std::string> faults;
  check_common(request, faults);
  check_google_key(request, key, faults);
  const json body = request.json();
  if (!body.is_object() || keys_of(body) != std::vector<std::string>{"model", "input", "response_format"}) {
    faults.push_back("body members " + (body.is_object() ? joined(keys_of(body)) : body.dump()));
    return faults;
  }
  if (!body["model"].is_string() || body["model"].get<std::string>().empty()) faults.push_back("model");
  const json& input = body["input"];
  // No return follows a fault here, because the checks below read response_format alone.
  if (!input.is_array() || input.size() != 1 || !input[0].is_object() ||
      keys_of(input[0]) != std::vector<std::string>{"type", "text"} || input[0]["type"] != "text" ||
      !input[0]["text"].is_string())
    faults.push_back("input is not one text input");
  const json& format = body["response_format"];
  // With the member list proven, the three lookups below cannot meet a missing key.
  if (!format.is_object() || keys_of(format) != std::vector<std::string>{"type", "aspect_ratio", "image_size"}) {
    faults.push_back("response_format members");
    return faults;
  }
  if (format["type"] != "image") faults.push_back("response_format type " + format["type"].dump());
  if (!format["aspect_ratio"].is_string() || !kAspectRatios.count(format["aspect_ratio"].get<std::string>()))
    faults.push_back("aspect_ratio " + format["aspect_ratio"].dump());
  if (!format["image_size"].is_string() || !kImageSizes.count(format["image_size"].get<std::string>()))
    faults.push_back("image_size " + format["image_size"].dump());
  return faults;
}

std::vector<std::string> ark_generation_faults(const ProviderRequest& request, const std::string& key) {
  std::vector<std::string> faults;
  check_common(request, faults);
  if (request.header("Authorization") != "Bearer " + key) faults.push_back("Authorization missing or wrong");
  if (request.header("x-goog-api-key") || request.header("X-Api-Key")) faults.push_back("another credential header");
  const json body = request.json();
  if (!body.is_object()) {
    faults.push_back("body is not an object");
    return faults;
  }
  std::vector<std::string> expected = {"model", "prompt", "size", "response_format", "n", "quality"};
  // Inserting at index 2 puts "image" between "prompt" and "size", the place it must have when
  // sent.
  if (body.contains("image")) expected.insert(expected.begin() + 2, "image");
  if (keys_of(body) != expected) faults.push_back("body members " + joined(keys_of(body)));
  // A wrong member list does not end this check, so members may be absent here. value() then
  // yields null in place of a failed lookup: a body without "n" gives both the "body members" and
  // the "n" fault.
  if (body.value("response_format", json()) != "b64_json") faults.push_back("response_format");
  if (body.value("n", json()) != 1) faults.push_back("n");
  for (const char* name : {"model", "prompt", "size", "quality"}) {
    if (!body.value(name, json()).is_string()) faults.push_back(std::string(name) + " is not text");
  }
  if (auto image = body.find("image"); image != body.end()) {
    if (image->is_array()) {
      // A single reference must be sent as a bare string, so an array of one is a fault, as are 0
      // and 15. The entries are still checked when the count is wrong.
      if (image->size() < 2 || image->size() > kArkReferenceLimit) faults.push_back("image array of " + std::to_string(image->size()));
      for (const json& entry : *image)
        if (!data_url_bytes(entry)) faults.push_back("image entry is not a data URL");
    } else if (!data_url_bytes(*image)) {
      faults.push_back("image is not a data URL");
    }
  }
  return faults;
}

// Results are numbered by image, not by part: for a text part followed by two images, entry 0 is
// part 1. Other parts leave no gap, and a body without "contents" gives an empty list.
std::vector<std::string> gemini_inline_images(const ProviderRequest& request) {
  std::vector<std::string> out;
  const json body = request.json();
  if (!body.is_object() || !body.contains("contents")) return out;
  for (const json& content : body["contents"]) {
    if (!content.is_object() || !content.contains("parts")) continue;
    for (const json& part : content["parts"]) {
      if (!part.is_object() || !part.contains("inline_data")) continue;
      // Data that does not decode becomes an empty string, which keeps the later images at their
      // positions.
      out.push_back(base64_decode(part["inline_data"].value("data", "")).value_or(""));
    }
  }
  return out;
}

// A bare string and an array both end up as a list, so a test can compare either form the same
// way. An entry that data_url_bytes turns down stays in place as an empty string.
std::vector<std::string> ark_reference_images(const ProviderRequest& request) {
  std::vector<std::string> out;
  const json body = request.json();
  if (!body.is_object() || !body.contains("image")) return out;
  const json& image = body["image"];
  if (image.is_array()) {
    for (const json& entry : image) out.push_back(data_url_bytes(entry).value_or(""));
  } else {
    out.push_back(data_url_bytes(image).value_or(""));
  }
  return out;
}

}  // namespace kestrune::testing
