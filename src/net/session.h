#pragma once
// The session of one request to an AI provider.
//
// A provider request never takes anything from the process environment (no
// proxy, no certificate bundle other than the program's own), travels on a new
// connection that is closed when the exchange ends, and never lets a key leave
// the machine where it could be read on the way or land at a host that does not
// own it:
// - a request that carries a credential header goes only to https, or to http
//   on exactly 127.0.0.1, ::1 or localhost;
// - when the session names the origins (scheme, host, port) of the route that
//   owns the key, a credential header goes to one of them only.
// A refused request fails before a byte is sent, with CredentialRefused, which
// counts as an invalid address (so the submission rules know it never left).
//
// Redirects follow net/http.h: none for POST, at most five for GET with every
// credential header dropped on another origin.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/errors.h"
#include "net/http.h"
#include "net/url.h"

namespace kestrune::net {

// A credential header on its way to an address it may not go to.
KESTRUNE_ERROR_CLASS(CredentialRefused, InvalidURL);

// The explicit error code a CredentialRefused carries.
inline constexpr std::string_view CREDENTIAL_REFUSED_CODE = "E-KEY-ADDRESS";

// Whether the credential headers of a request may go to `url`: https or exact
// loopback, and, when `owners` is not empty, one of those origins.
bool credential_destination_allowed(std::string_view url, const std::vector<UrlOrigin>& owners);

// Throws CredentialRefused when `request` carries a credential header and
// credential_destination_allowed is false for its address.
void check_credential_destination(const Request& request, const std::vector<UrlOrigin>& owners);

// The origins of the addresses that have one, each once, in order.
std::vector<UrlOrigin> origins_of(const std::vector<std::string>& urls);

class Session {
 public:
  // Keys may go to any https or loopback address.
  Session() = default;
  // Keys may go only to these origins (those of the route that owns them).
  explicit Session(std::vector<UrlOrigin> credential_owners) : owners_(std::move(credential_owners)) {}

  // Sends with the session's rules applied over whatever the request asks:
  // trust_env off, a fresh connection, closed afterwards.
  Response send(Request request) const;
  // download_to_file with the same rules.
  Response download_to_file(Request request, const std::filesystem::path& target) const;

  const std::vector<UrlOrigin>& credential_owners() const { return owners_; }

 private:
  Request prepared(Request request) const;

  std::vector<UrlOrigin> owners_;
};

}  // namespace kestrune::net
