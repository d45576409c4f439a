#pragma once
// The endpoint addresses of an OpenAI-kind route. A route may name its base
// address as a bare host, as an API root ending in "/v1", or as a complete
// endpoint (most often the edit endpoint); each function keeps an address that
// already is the wanted endpoint (trimmed) and otherwise puts the endpoint's
// path after the API root. All tests are case-sensitive; white space around the
// address never reaches a result. Pure functions; never fail.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The address without any trailing "/".
std::string without_trailing_slashes(std::string_view address);

// The public OpenAI API root, used when a route names no address at all.
inline constexpr std::string_view DEFAULT_OPENAI_API_ROOT = "https://api.openai.com/v1";

// The API root, always ending in "/v1": a trailing image endpoint path
// ("/images/edits", "/images/generations" or "/images/variations") is dropped;
// an address ending in "/v1" is the root; one holding "/v1/" is cut after its
// first "/v1"; any other gets "/v1" appended. Also the root of the batch jobs.
std::string openai_batch_root(std::optional<std::string_view> base_url);

std::string choose_openai_edit_endpoint(std::optional<std::string_view> base_url);        // "/images/edits"
std::string choose_openai_generation_endpoint(std::optional<std::string_view> base_url);  // "/images/generations"
std::string choose_openai_responses_endpoint(std::optional<std::string_view> base_url);   // "/responses"
// "/media/generate"; trailing "/" are dropped before the endpoint test.
std::string choose_openai_media_generate_endpoint(std::optional<std::string_view> base_url);

}  // namespace kestrune
