#pragma once
// Secrets never reach a file, a log or a failure text in the clear:
// - addresses have the values of the query parameters "key", "api_key" and
//   "token" replaced by "***";
// - any text (a provider's reply, a failure, a log line) has every provider
//   key the program holds replaced by "***", since a provider may echo the
//   caller's key back ("Incorrect API key provided: <key>").
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// The address with those query values masked (parameter names compared without
// regard to case); everything else, the fragment included, stays as written.
std::string mask_url_secrets(std::string_view url);

// Keys shorter than this are never masked inside other texts: they would
// match ordinary words of a reply.
inline constexpr std::size_t MIN_MASKED_KEY_LENGTH = 8;

// The keys a text must not show: every key of the key store and each of `held`
// (keys the caller holds outside the store: a user's own provider key, the key
// a request carries), each once, the longest first, those shorter than
// MIN_MASKED_KEY_LENGTH left out.
std::vector<std::string> secret_keys(const std::vector<std::string>& held = {});

// `text` with every occurrence of each of `keys` (as secret_keys gives them)
// replaced by "***". Sub-linear on texts without a key, so a reply of many
// megabytes of image data costs little.
std::string mask_keys(std::string_view text, const std::vector<std::string>& keys);
// Masks in place; true when anything was masked.
bool mask_keys_in_place(std::string& text, const std::vector<std::string>& keys);

}  // namespace kestrune
