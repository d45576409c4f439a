#pragma once
// Gemini and Volcengine Ark on the loopback provider: the paths those services
// answer, replies in the shapes they send, and the checks a real endpoint
// makes on a request before it takes it (headers, where the key travels, the
// body's members and their order). A check gives the faults it found, one
// line each, so a test can show every one at once; an empty list means the
// service would take the request.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/provider_fake.h"

namespace kestrune::testing {

// Gemini API root path (a client's base address is the fake's url(GEMINI_ROOT)).
inline constexpr const char* GEMINI_ROOT = "/v1beta";
inline constexpr const char* GEMINI_INTERACTIONS_PATH = "/v1beta/interactions";
// The Ark image generation endpoint (posted to exactly as configured).
inline constexpr const char* ARK_GENERATIONS_PATH = "/api/v3/images/generations";

// "/v1beta/models/<model>:generateContent".
std::string gemini_generate_path(std::string_view model);

// ---- Replies -----------------------------------------------------------------
// generateContent: one candidate whose parts are a text part and an image
// under `inline_member` ("inlineData" as the service writes it, or
// "inline_data").
ProviderReply gemini_content_reply(const std::string& base64 = TINY_PNG_BASE64,
                                   const std::string& inline_member = "inlineData");
// generateContent with these candidates and the usage block the service adds.
ProviderReply gemini_candidates_reply(const nlohmann::ordered_json& candidates);
// A candidate holding these parts.
nlohmann::ordered_json gemini_candidate(const nlohmann::ordered_json& parts);
// Interactions: a completed interaction whose outputs are a text and an image.
ProviderReply interactions_image_reply(const std::string& base64 = TINY_PNG_BASE64);
// Ark: {"model", "created", "data": data, "usage"}.
ProviderReply ark_reply(const nlohmann::ordered_json& data);
// Ark with one image as base64.
ProviderReply ark_b64_reply(const std::string& base64 = TINY_PNG_BASE64);
// Ark with one image as a link.
ProviderReply ark_url_reply(const std::string& url);

// ---- Request checks ------------------------------------------------------------
// generateContent: POST, the key in "x-goog-api-key" and nowhere else (no
// query, no Authorization), a JSON body of one content whose parts are one
// text part and then inline parts {"inline_data": {"mime_type", "data"}} with
// decodable base64 and a supported type.
std::vector<std::string> gemini_generate_content_faults(const ProviderRequest& request, const std::string& key);
// Interactions: POST, the key as above, a body of exactly "model", "input"
// (one text input) and "response_format" ("type" "image", a supported
// "aspect_ratio" and "image_size"), in that order.
std::vector<std::string> gemini_interactions_faults(const ProviderRequest& request, const std::string& key);
// Ark: POST, "Authorization: Bearer <key>" and no other credential, nothing in
// the query, a body of "model", "prompt", optionally "image", then "size",
// "response_format" ("b64_json"), "n" (1) and "quality", in that order; an
// "image" is one data URL or an array of two to fourteen of them.
std::vector<std::string> ark_generation_faults(const ProviderRequest& request, const std::string& key);

// The images of a request body's data URLs or inline parts, decoded, in order.
std::vector<std::string> gemini_inline_images(const ProviderRequest& request);
std::vector<std::string> ark_reference_images(const ProviderRequest& request);

}  // namespace kestrune::testing
