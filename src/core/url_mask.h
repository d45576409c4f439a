#pragma once
// Addresses that are written to a file or a log never carry a secret in the
// clear: the values of the query parameters "key", "api_key" and "token" are
// replaced by "***".
#include <string>
#include <string_view>

namespace kestrune {

// The address with those query values masked (parameter names compared without
// regard to case); everything else, the fragment included, stays as written.
std::string mask_url_secrets(std::string_view url);

}  // namespace kestrune
