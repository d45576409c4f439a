#pragma once
// The host of an address, read the way RFC 3986 splits a URI reference.
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The host of the authority of `reference` (surrounding white space ignored):
// an optional scheme, then "//" and the authority up to the first "/", "?" or
// "#". User information and port are dropped, brackets of an IP literal
// removed, the rest lower-cased. nullopt when there is no authority or its
// host is empty: "api.example.com/v1" has none, "//api.example.com/v1" has one.
std::optional<std::string> uri_host(std::string_view reference);

}  // namespace kestrune
