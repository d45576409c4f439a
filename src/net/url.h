#pragma once
// Address helpers shared by the HTTP client and its callers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::net {

// Scheme, host and port of an absolute http(s) address, as libcurl reads it:
// scheme and host lower-cased, IPv6 hosts without brackets, the port filled in
// from the scheme when the address gives none.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const UrlOrigin&) const = default;
};

// nullopt for text that is not an absolute address with a host.
std::optional<UrlOrigin> url_origin(std::string_view url);

// The host of `url_origin`, surrounding white space ignored (the program trims
// an address before it sends to it): the one reader of which host an address
// names, for every check that lets a key or a link follow a host.
std::optional<std::string> url_host(std::string_view url);

// Whether an address that libcurl reads carries a user name or password
// ("https://name@host/"); false for one it does not read.
bool url_has_user_information(std::string_view url);

// 127.0.0.1, ::1 and localhost, exactly (no other loopback spelling).
bool is_loopback_host(std::string_view host);

// True when `url` is https, or http to an exact loopback host: the addresses to
// which a key or a credential request may go.
bool is_secure_or_loopback_url(std::string_view url);

// `reference` resolved against the absolute address `base` as libcurl resolves
// it, and in libcurl's spelling of the result (scheme lower-cased, "/" for an
// empty path, "." and ".." segments removed): a full address stands as it is,
// one beginning with "//" keeps only the base's scheme, one beginning with "/"
// replaces the base's path, "?q" only its query, "#f" only its fragment, an
// empty one is the base, and any other relative path is merged with the base's
// path up to its last "/". A reference libcurl cannot read ("g:h", "http:g"),
// or one against a base it cannot read that is not itself a full address,
// comes back as it is, and the callers' http(s) checks refuse it.
std::string resolve_reference(std::string_view base, std::string_view reference);

// Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~")
// as "%XX" in upper-case hex: a text that may stand as one path segment or
// query value without "/", "?" or "#" moving the request elsewhere. Encoding,
// not parsing, so it stays here: libcurl's own encoder writes "+" for a blank
// and lower-case hex in queries, which would change the bytes sent.
std::string percent_encode(std::string_view text);

// `url` with the parameters percent-encoded and appended ("?" or "&") before
// its fragment, where libcurl reads the query and fragment to end; every
// other byte of `url` stays as written.
std::string append_query(std::string_view url, const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace kestrune::net
